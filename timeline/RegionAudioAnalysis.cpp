/*
 * Estimates the tempo and the musical key of a region's audio. analyzeRegionAudio reads the region
 * in blocks, mixes them to mono and feeds two independent consumers: the resampler with the onset
 * strengths for tempo, and KeyChromaAccumulator for key. The accumulator collects samples into
 * fixed frames, transforms each full frame and adds it to two pitch-class sums that persist
 * between frames. Its estimate is therefore asked for only after the last push. Cancellation is
 * polled between blocks and once more before the beat period is estimated.
 */
#include "timeline/RegionAudioAnalysis.h"

#include "audioengine/engine/AudioFileOpener.h"
#include "timeline/KeyClarity.h"

#include "timeline/RegionAudioIO.h"
#include "timeline/TempoDetection.h"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace tarnvelle::tempo
{
namespace
{
// Must be a power of two for the transform below, and the bit reversal in the constructor counts
// on its 14 bits (2^14 = 16384), so the two change together.
constexpr int keyFrame = 16384;
constexpr double pi = 3.14159265358979323846;

// The root names of this analysis (flats for three classes).
const char* const rootNames[12] = { "C", "C#", "D", "Eb", "E", "F", "F#", "G", "Ab", "A", "Bb", "B" };

// Rounds to the nearest semitone, with 440 Hz as note 69: 69 % 12 = 9, which is A in rootNames.
// The added 12 keeps the class in 0 to 11 for negative note numbers. The frequency must be above
// 0.
int pitchClassOf(double frequency)
{
    return ((int) std::lround(69.0 + 12.0 * std::log2(frequency / 440.0)) % 12 + 12) % 12;
}
} // namespace

KeyChromaAccumulator::KeyChromaAccumulator(double sampleRate)
    : binWidth(sampleRate / keyFrame), window(keyFrame), frame(keyFrame), re(keyFrame), im(keyFrame), bitReverse(keyFrame),
      magnitude(keyFrame / 2)
{
    // The sum of the raw Hann window scales the stored one, so that its values add up to keyFrame.
    double sum = 0.0;
    for (int k = 0; k < keyFrame; ++k)
        sum += 0.5 - 0.5 * std::cos(2.0 * pi * k / (keyFrame - 1));
    for (int k = 0; k < keyFrame; ++k)
        window[(size_t) k] = (float) ((0.5 - 0.5 * std::cos(2.0 * pi * k / (keyFrame - 1))) * keyFrame / sum);
    for (int n = 0; n < keyFrame; ++n)
    {
        // Mirrors the 14 bits of n: 1 becomes 8192 and 3 becomes 12288. The transform needs its
        // input in this order to work in place.
        int r = 0;
        for (int b = 0; b < 14; ++b)
            if (n & (1 << b))
                r |= 1 << (13 - b);
        bitReverse[(size_t) n] = r;
    }
}

// Frames follow one another without overlap, and a partly filled one waits for the next call, so
// block sizes do not affect the result. A remainder shorter than a frame is never analysed.
void KeyChromaAccumulator::push(const float* samples, int count)
{
    for (int i = 0; i < count; ++i)
    {
        frame[(size_t) filled++] = samples[i];
        if (filled == keyFrame)
        {
            analyseFrame();
            filled = 0;
        }
    }
}

void KeyChromaAccumulator::analyseFrame()
{
    for (int n = 0; n < keyFrame; ++n)
    {
        re[(size_t) bitReverse[(size_t) n]] = frame[(size_t) n] * window[(size_t) n];
        im[(size_t) bitReverse[(size_t) n]] = 0.0f;
    }
    // The radix-2 transform in place, joining pairs of half-length results until one spans the
    // frame. In the innermost loop, b is written before a, because both need the old value of a.
    for (int length = 2; length <= keyFrame; length *= 2)
    {
        const int half = length / 2;
        for (int k = 0; k < half; ++k)
        {
            const auto wr = (float) std::cos(2.0 * pi * k / length), wi = (float) -std::sin(2.0 * pi * k / length);
            for (int start = 0; start < keyFrame; start += length)
            {
                const auto a = (size_t) (start + k), b = (size_t) (start + k + half);
                const auto tr = re[b] * wr - im[b] * wi, ti = re[b] * wi + im[b] * wr;
                re[b] = re[a] - tr;
                im[b] = im[a] - ti;
                re[a] += tr;
                im[a] += ti;
            }
        }
    }
    for (int b = 1; b <= keyFrame / 2 - 1; ++b)
        magnitude[(size_t) b] = std::sqrt(re[(size_t) b] * re[(size_t) b] + im[(size_t) b] * im[(size_t) b]);
    for (int b = 1; b <= keyFrame / 2 - 1; ++b)
    {
        const auto f = b * binWidth;
        // At 48000 Hz a bin is about 2.93 Hz wide, so bins 7 (20.5 Hz) to 682 (1998 Hz) count.
        if (f < 20.0 || f > 2000.0)
            continue;
        chroma[(size_t) pitchClassOf(f)] += magnitude[(size_t) b];
    }
    addFundamentals();
}

// Adds the frame's likely played notes to fundamentals, whereas chroma takes in the overtones too.
// It reads the magnitudes analyseFrame has just computed, so it must run after them.
void KeyChromaAccumulator::addFundamentals()
{
    constexpr int lobe = 2;       // half the Hann window's main lobe, in bins
    constexpr int overtones = 8;  // partials that count as a lower note's
    // Stays lobe bins below the top so that the energy sum further down cannot read past the
    // magnitudes. The peak search likewise starts at lobe + 1 or higher, which keeps it off bin 0.
    const int last = (int) std::min((double) (keyFrame / 2 - 1 - lobe), 2000.0 / binWidth);
    float loudest = 0.0f;
    for (int b = 1; b <= last; ++b)
        loudest = std::max(loudest, magnitude[(size_t) b]);
    if (! (loudest > 0.0f))
        return;

    // The peaks, each at its frequency between bins (the parabola through
    // the log magnitudes), from the quietest that could be a note upwards.
    peaks.clear();
    for (int b = std::max(lobe + 1, (int) std::ceil(20.0 / binWidth)); b <= last; ++b)
    {
        const auto m = magnitude[(size_t) b];
        if (m < 0.01f * loudest || m < magnitude[(size_t) b - 1] || m < magnitude[(size_t) b + 1])
            continue;
        // The tiny addend keeps the logarithm finite when a neighbouring bin is 0; the peak itself
        // is above 0 after the test against the loudest.
        const auto l = std::log(magnitude[(size_t) b - 1] + 1.0e-12f), c = std::log(m),
                   r = std::log(magnitude[(size_t) b + 1] + 1.0e-12f);
        const auto bend = l - 2.0f * c + r;
        // The top of the parabola leans towards the louder neighbour: for l = 1, c = 2, r = 1.5
        // the bend is -1.5 and the shift 0.5 * -0.5 / -1.5, about +0.17 bins. Without a downward
        // bend the bin's centre is used.
        peaks.push_back({ ((double) b + (bend < 0.0f ? 0.5 * (double) (l - r) / (double) bend : 0.0)) * binWidth, b });
    }
    // A peak at a partial of a lower peak at least half as loud is that
    // note's overtone (or a note that plays one, whose own class the lower
    // note already holds often enough); the rest are the notes' fundamentals.
    for (size_t i = 0; i < peaks.size(); ++i)
    {
        const auto [f, b] = peaks[i];
        bool overtone = false;
        // Peaks were found in rising order, so those before i are the lower ones. For 660 Hz over
        // 220 Hz, h is 3 and the tolerance at 48000 Hz is 6.6 Hz, so it is an overtone if the 220
        // Hz peak is at least half as loud.
        for (size_t j = 0; j < i && ! overtone; ++j)
        {
            const auto [lower, lowerBin] = peaks[j];
            const auto h = std::lround(f / lower);
            overtone = h >= 2 && h <= overtones && std::abs(f - (double) h * lower) <= std::max(1.5 * binWidth, 0.01 * f)
                       && magnitude[(size_t) lowerBin] >= 0.5f * magnitude[(size_t) b];
        }
        if (overtone)
            continue;
        float energy = 0.0f;
        for (int d = -lobe; d <= lobe; ++d)
            energy += magnitude[(size_t) (b + d)];
        // Uses the interpolated frequency, since low semitones lie close together: E2 and F2 are
        // about 4.9 Hz apart, less than two bins at 48000 Hz.
        fundamentals[(size_t) pitchClassOf(f)] += energy;
    }
}

// Correlates the chroma with the major and minor profile at each of the 12 tonics, then lets the
// notes found correct the winner. The tonic is settled before the mode is checked, and the
// confidence is computed last, for the final pair.
juce::var KeyChromaAccumulator::estimate() const
{
    const auto* major = majorKeyProfile;
    const auto* minor = minorKeyProfile;
    float K[12], N[12], meanK = 0.0f, meanN = 0.0f, m = 0.0f;
    for (int i = 0; i < 12; ++i)
        meanK += major[i], meanN += minor[i], m += chroma[(size_t) i];
    meanK /= 12.0f, meanN /= 12.0f, m /= 12.0f;
    for (int i = 0; i < 12; ++i)
        K[i] = major[i] - meanK, N[i] = minor[i] - meanN;

    int bestTonic = 0;
    bool bestMajor = true;
    float best = -1.0f;
    for (int t = 0; t < 12; ++t)
    {
        float x[12], sumSquares = 0.0f, dotK = 0.0f, dotN = 0.0f;
        for (int i = 0; i < 12; ++i)
        {
            // Turns the chroma so that index 0 is the candidate tonic: for A (t = 9), i = 3 reads
            // class 0, C, its minor third.
            x[i] = chroma[(size_t) ((t + i) % 12)] - m;
            sumSquares += x[i] * x[i];
            dotK += x[i] * K[i];
            dotN += x[i] * N[i];
        }
        const auto underK = sumSquares * 19.146223f, underN = sumSquares * 16.007092f;
        // A flat chroma has no spread and scores 0 instead of dividing by 0. Since best starts at
        // -1 and only a higher score replaces it, C major is then the starting choice.
        const auto majorScore = underK > 0.0f ? dotK / std::sqrt(underK) : 0.0f;
        const auto minorScore = underN > 0.0f ? dotN / std::sqrt(underN) : 0.0f;
        if (majorScore > best)
            best = majorScore, bestTonic = t, bestMajor = true;
        if (minorScore > best)
            best = minorScore, bestTonic = t, bestMajor = false;
    }
    std::tie(bestTonic, bestMajor) = tonicTheNotesFit(fundamentals, bestTonic, bestMajor);
    bestMajor = isMajorByThirdAndSixth(chroma, bestTonic, bestMajor);
    return describeKey(rootNames[bestTonic], bestMajor, keyConfidence(chroma, bestTonic, bestMajor));
}

// Returns void when the file cannot be opened or read, the range is empty or the job is cancelled.
// An unknown type gives an empty object instead.
juce::var analyzeRegionAudio(const RegionManager::WaveformSourceSnapshot& source, const juce::String& type,
                             const RegionManager::CancelPredicate& cancel)
{
    const auto isCancelled = [&] { return cancel && cancel(); };
    auto formats = regionaudio::makeFormatManager();
    auto reader = audioengine::AudioFileOpener::open(*formats, source.file).reader;
    if (reader == nullptr)
        return {};

    const bool tempo = type == "tempo" || type == "both";
    const bool key = type == "key" || type == "both";
    const auto rate = reader->sampleRate;
    const auto total = reader->lengthInSamples;
    const auto start = juce::jmin((juce::int64) std::floor(source.offset * rate), total);
    const auto regionLength = juce::jmax(0.0, source.length);
    // A loop no longer than the region is analysed once rather than repeated: a 2 s loop in an 8 s
    // region reads 2 s.
    const auto span = source.loopLength > 0.0 && source.loopLength <= regionLength ? source.loopLength : regionLength;
    const auto frames = juce::jmin((juce::int64) std::ceil(span * rate), total - start);
    if (frames < 1)
        return {};
    if (! tempo && ! key)
        return juce::var(new juce::DynamicObject());

    // The key uses at most the first 30 s, and a request for the key alone reads no further.
    const auto keyFrames = key ? juce::jmin((juce::int64) (30.0 * rate), frames) : (juce::int64) 0;
    const auto toRead = tempo ? frames : keyFrames;
    const int channels = juce::jmax(1, (int) reader->numChannels);

    AnalysisResampler resampler(rate);
    OnsetStrength onsets;
    KeyChromaAccumulator chroma(rate);
    juce::AudioBuffer<float> block(channels, regionaudio::blockFrames);
    std::vector<float> mono((size_t) regionaudio::blockFrames), resampled;
    juce::int64 keyConsumed = 0;

    for (juce::int64 at = 0; at < toRead;)
    {
        if (isCancelled())
            return {};
        const int n = (int) juce::jmin((juce::int64) regionaudio::blockFrames, toRead - at);
        if (! regionaudio::readFrames(*reader, block, 0, start + at, n))
            return {};
        for (int i = 0; i < n; ++i)
        {
            float sum = 0.0f;
            for (int ch = 0; ch < channels; ++ch)
                sum += block.getSample(ch, i);
            mono[(size_t) i] = sum / (float) channels;
        }
        if (tempo)
        {
            if (resampler.isPassthrough())
                onsets.push(mono.data(), n);
            else
            {
                resampled.clear();
                resampler.append(mono.data(), n);
                resampler.emitWhile(resampled, std::numeric_limits<int64_t>::max(), false);
                onsets.push(resampled.data(), (int) resampled.size());
            }
        }
        if (key && keyConsumed < keyFrames)
        {
            const auto take = (int) juce::jmin((juce::int64) n, keyFrames - keyConsumed);
            chroma.push(mono.data(), take);
            keyConsumed += take;
        }
        at += n;
    }

    auto* result = new juce::DynamicObject();
    if (tempo)
    {
        // The last call sets the total output expected: 96000 input samples at twice analysisRate
        // make 48000. It has to precede the beat estimate, which would otherwise miss the tail.
        if (! resampler.isPassthrough())
        {
            resampled.clear();
            resampler.emitWhile(resampled,
                                (int64_t) std::llround((double) resampler.getTotal() * analysisRate / rate), true);
            onsets.push(resampled.data(), (int) resampled.size());
        }
        if (isCancelled())
        {
            // No var owns the object yet, so it is deleted by hand.
            delete result;
            return {};
        }
        const auto period = estimateBeatPeriod(onsets.totalFlux, onsets.lowFlux, onsets.midFlux, onsets.highFlux);
        // The period counts onset frames per beat, so half the period doubles the tempo. Without a
        // positive period, bpm is left out.
        if (period > 0.0)
            result->setProperty("bpm", framesPerMinute / period);
    }
    if (key)
        result->setProperty("keySignature", chroma.estimate());
    return juce::var(result);
}
} // namespace tarnvelle::tempo
