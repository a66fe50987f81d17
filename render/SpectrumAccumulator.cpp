/*
 * Turns a stereo stream into one JSON description of its level, spectrum, stereo image and decay.
 * Each pushed sample pair updates the running totals and a ring of recent samples, and once the
 * ring has filled, every 4096th pair sends it through a windowed transform. That step adds to the
 * long-term spectrum and the stereo sums and appends one row per frame to several parallel lists.
 * The closing call pads the stream to its announced length, analyses the remainder, averages, and
 * reads the lists back by frame number, so list order and row width must match on both sides.
 */
#include "render/SpectrumAccumulator.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarnvelle::spectrum
{
namespace
{
constexpr double pi = juce::MathConstants<double>::pi;
constexpr int gridPoints = 218;

// Takes a power, not an amplitude, hence the factor 10. Zero and negative input go straight to the
// floor, so no logarithm of zero reaches the results; 1e-13 would be -130 dB and comes back as
// -120.
double floored(double power)
{
    return power > 0.0 ? std::max(SpectrumAccumulator::floorDb, 10.0 * std::log10(power)) : SpectrumAccumulator::floorDb;
}

// Serves as the inclusive lower and the exclusive upper edge of a band, so two bands that share an
// edge never share a bin. The 1e-9 stops a quotient that lands a hair above a whole number from
// skipping a bin. At 48 kHz bins are 5.859 Hz apart, so 20 Hz gives 3.41 and bin 4.
int binAtOrAbove(double hz, double binHz) { return (int) std::ceil(hz / binHz - 1e-9); }

// Accepts fractions, which findPeaks uses for positions between two grid points.
double gridCentre(double g) { return 30.0 * std::pow(2.0, g / 24.0); }

juce::var object(std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    auto result = std::make_unique<juce::DynamicObject>();
    for (const auto& [key, value] : properties)
        result->setProperty(key, value);
    // The var takes over the object by reference count; until then the unique_ptr owns it.
    return juce::var(result.release());
}

// An empty var is written to JSON as null, which keeps "not defined" apart from a measured 0.
juce::var numberOrNull(bool defined, double value) { return defined ? juce::var(value) : juce::var(); }
} // namespace

// Each band starts where the one before ends. The order is also the column order of frameBands,
// which finish reads back by index.
const std::array<SpectrumAccumulator::Band, SpectrumAccumulator::numBands> SpectrumAccumulator::bands { {
    { "subsonic", 0, 20 },
    { "sub", 20, 60 },
    { "bass", 60, 120 },
    { "upperBass", 120, 250 },
    { "lowMid", 250, 500 },
    { "mid", 500, 1000 },
    { "upperMid", 1000, 2000 },
    { "presence", 2000, 4000 },
    { "brilliance", 4000, 8000 },
    { "air", 8000, 16000 },
    { "ultra", 16000, -1 },
} };

SpectrumAccumulator::SpectrumAccumulator(double rate, juce::int64 frames)
    : sampleRate(rate),
      totalFrames(std::max<juce::int64>(0, frames)),
      binHz(rate / frameSize),
      window(frameSize),
      leftRing(frameSize, 0.0),
      rightRing(frameSize, 0.0),
      re(frameSize),
      im(frameSize),
      frameSpectrum(numBins, 0.0),
      summedSpectrum(numBins, 0.0),
      previousL(std::numeric_limits<double>::quiet_NaN()),
      previousR(std::numeric_limits<double>::quiet_NaN()),
      slotSize(std::max(1, (int) std::lround(rate * 0.01)))
{
    for (int j = 0; j < frameSize; ++j)
    {
        // Dividing by frameSize, not frameSize - 1, makes the window periodic. Its squares add up
        // to 3/8 of the length, 3072, the figure full frames are normalised by.
        window[(size_t) j] = 0.5 - 0.5 * std::cos(2.0 * pi * j / frameSize);
        windowPower += window[(size_t) j] * window[(size_t) j];
    }
    // Rounded up so a partial last slot has a place: 1000 frames at 48 kHz make slots of 480, 480
    // and 40. At least one slot exists even for an empty render.
    const auto slots = std::max<juce::int64>(1, (totalFrames + slotSize - 1) / slotSize);
    energySlots.assign((size_t) slots, 0.0);

    // Enough for the frames analysed while pushing and the one finish may add. 100000 samples give
    // 23 and 1, and the reserve is 27.
    const auto expectedFrames = (size_t) (totalFrames / hop + 3);
    frameTotals.reserve(expectedFrames);
    frameBands.reserve(expectedFrames * numBands);
    frameThirdOctaves.reserve(expectedFrames * numThirdOctaves);
    frameSemitones.reserve(expectedFrames * numSemitones);

    bin20 = binAtOrAbove(20.0, binHz);
    bin120 = binAtOrAbove(120.0, binHz);
}

void SpectrumAccumulator::pushFrame(double left, double right) noexcept
{
    // Also keeps the slot index below inside energySlots and the frame lists within their reserve.
    if (framesPushed >= totalFrames)
        return;

    const double e = left * left + right * right;
    energy += e;
    energySlots[(size_t) (framesPushed / slotSize)] += e;

    const double al = std::abs(left), ar = std::abs(right);
    peak = std::max({ peak, al, ar });
    // Counted per channel, so one stereo frame can add two.
    clipped += (al >= 1.0 ? 1 : 0) + (ar >= 1.0 ? 1 : 0);
    sumL += left;
    sumR += right;

    // Counts stretches where the waveform holds exactly the same value, at a quarter of full scale
    // or more, so silence does not count. The previous sample starts as NaN, which equals nothing,
    // so the first sample starts a run of 1.
    auto flatTop = [this](double sample, double previous, int& runLength) {
        if (sample == previous && std::abs(sample) >= 0.25)
        {
            // Tested for exactly 3, so a run counts once however long it lasts: 0.5 four times
            // gives lengths 1, 2, 3, 4 and one count.
            if (++runLength == 3)
                ++flatTopRuns;
        }
        else
        {
            runLength = 1;
        }
    };
    flatTop(left, previousL, runLengthL);
    flatTop(right, previousR, runLengthR);
    previousL = left;
    previousR = right;

    leftRing[(size_t) ringIndex] = left;
    rightRing[(size_t) ringIndex] = right;
    // The index now points at the oldest sample once the ring is full. processFrame counts back
    // from here, so it must run after this step.
    ringIndex = (ringIndex + 1) % frameSize;
    ++framesPushed;

    // The first analysis waits for 8192 samples; later ones come every 4096, so neighbouring
    // frames overlap by half.
    if (framesPushed >= frameSize && framesPushed % hop == 0)
    {
        processFrame(frameSize);
        // Lets finish see whether samples arrived after the last analysis.
        lastAnalysed = framesPushed;
    }
}

// In-place radix-2 forward transform of re and im, without scaling; processFrame applies the
// scale. The length must be a power of two.
void SpectrumAccumulator::fft() noexcept
{
    const int n = frameSize;
    // Puts the input in bit-reversed order, with j as the reversed i. The i < j test swaps each
    // pair once: 1 and 4096 change places at i = 1 and are left alone at i = 4096.
    for (int i = 1, j = 0; i < n; ++i)
    {
        int bit = n >> 1;
        for (; (j & bit) != 0; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
        {
            std::swap(re[(size_t) i], re[(size_t) j]);
            std::swap(im[(size_t) i], im[(size_t) j]);
        }
    }
    for (int size = 2; size <= n; size <<= 1)
    {
        const double angle = -2.0 * pi / size;
        const double stepRe = std::cos(angle), stepIm = std::sin(angle);
        const int half = size / 2;
        for (int start = 0; start < n; start += size)
        {
            double wRe = 1.0, wIm = 0.0;
            for (int k = 0; k < half; ++k)
            {
                const auto a = (size_t) (start + k), b = (size_t) (start + k + half);
                const double tRe = re[b] * wRe - im[b] * wIm;
                const double tIm = re[b] * wIm + im[b] * wRe;
                // The b half is written first because it needs the old a values, which the next
                // two lines overwrite.
                re[b] = re[a] - tRe;
                im[b] = im[a] - tIm;
                re[a] += tRe;
                im[a] += tIm;
                // The rotation is advanced by multiplication instead of a sine and cosine per
                // step. It restarts at 1 for each block, so rounding errors do not build up from
                // block to block. wIm still needs the old wRe, hence the temporary.
                const double nextRe = wRe * stepRe - wIm * stepIm;
                wIm = wRe * stepIm + wIm * stepRe;
                wRe = nextRe;
            }
        }
    }
}

// Expects validCount from 1 to frameSize. A shorter count leaves the start of the frame at zero
// and puts the samples at its end: with 1000, the first 7192 entries are zero.
void SpectrumAccumulator::processFrame(int validCount) noexcept
{
    double power = 0.0;
    for (int j = 0; j < frameSize; ++j)
    {
        // Distance back from the write position: 1 is the newest sample, frameSize the oldest.
        const int d = frameSize - j;
        if (d <= validCount)
        {
            const auto position = (size_t) ((ringIndex - d + frameSize) % frameSize);
            re[(size_t) j] = window[(size_t) j] * leftRing[position];
            im[(size_t) j] = window[(size_t) j] * rightRing[position];
            // Sums the window only where there are samples, so the zeros of a short frame do not
            // pull its level down.
            power += window[(size_t) j] * window[(size_t) j];
        }
        else
        {
            re[(size_t) j] = im[(size_t) j] = 0.0;
        }
    }
    if (validCount >= frameSize)
        power = windowPower;

    fft();

    double total = 0.0;
    for (int k = 0; k < numBins; ++k)
    {
        // Left went in as the real part and right as the imaginary part. The spectrum of a real
        // signal mirrors itself, so bin k and its mirror together separate the two channels. The
        // modulo pairs bin 0 with itself.
        const auto x = (size_t) k, y = (size_t) ((frameSize - k) % frameSize);
        const double lRe = (re[x] + re[y]) / 2, lIm = (im[x] - im[y]) / 2;
        const double rRe = (im[x] + im[y]) / 2, rIm = (re[y] - re[x]) / 2;
        // Makes the bins add up to the window-weighted mean square of the samples: a constant 1
        // gives 1, a full-scale sine about 0.5. Inner bins count double for their mirrored halves;
        // the first and last have no separate mirror.
        const double scale = power > 0.0 ? (k == 0 || k == numBins - 1 ? 1.0 : 2.0) / (power * frameSize) : 0.0;
        const double pl = (lRe * lRe + lIm * lIm) * scale, pr = (rRe * rRe + rIm * rIm) * scale;
        const double p = (pl + pr) / 2;
        frameSpectrum[x] = p;
        summedSpectrum[x] += p;
        total += p;

        if (k >= bin20)
        {
            // Real part of left times conjugated right: positive when the channels move together,
            // negative when one is inverted.
            const double c = (lRe * rRe + lIm * rIm) * scale;
            cross += c;
            powerL += pl;
            powerR += pr;
            if (k < bin120)
            {
                lowCross += c;
                lowPowerL += pl;
                lowPowerR += pr;
                // Mid and side are left unhalved; finish uses only their ratio, where the factor
                // cancels.
                const double mRe = lRe + rRe, mIm = lIm + rIm, sRe = lRe - rRe, sIm = lIm - rIm;
                lowMid += (mRe * mRe + mIm * mIm) * scale;
                lowSide += (sRe * sRe + sIm * sIm) * scale;
            }
        }
    }

    // The count and the four lists grow together, so the row of frame f starts at f times the row
    // width.
    ++frameCount;
    frameTotals.push_back(total);
    const double* spectrum = frameSpectrum.data();
    for (const auto& band : bands)
        frameBands.push_back(bandPower(spectrum, numBins, binHz, band.lowHz, band.highHz));
    for (int i = 0; i < numThirdOctaves; ++i)
    {
        // Edges of neighbouring bands meet: 1000 Hz reaches up to 1122 Hz, where the band centred
        // on 1260 Hz begins.
        const double fc = thirdOctaveCentre(i);
        frameThirdOctaves.push_back(bandPower(spectrum, numBins, binHz, fc * 0.8908987181403393, fc * 1.122462048309373));
    }
    // Semitone steps from 20 Hz, ten octaves up to 20480 Hz. findPeaks inverts this formula to
    // find its column, so both must change together.
    for (int e = 0; e < numSemitones; ++e)
        frameSemitones.push_back(
            bandPower(spectrum, numBins, binHz, 20.0 * std::pow(2.0, e / 12.0), 20.0 * std::pow(2.0, (e + 1) / 12.0)));
}

// Adds the bins from lowHz up to but not including highHz. Bin 0 joins only when lowHz is 0 or
// less, and a negative highHz means up to the last bin.
double SpectrumAccumulator::bandPower(const double* values, int count, double binHz, double lowHz, double highHz) noexcept
{
    const int first = lowHz <= 0.0 ? 0 : std::max(1, binAtOrAbove(lowHz, binHz));
    const int last = highHz < 0.0 ? count - 1 : std::min(binAtOrAbove(highHz, binHz), count) - 1;
    if (last >= first)
    {
        double sum = 0.0;
        for (int k = first; k <= last; ++k)
            sum += values[k];
        return sum;
    }
    // No bin falls inside a narrow low band, so the value is interpolated at its geometric centre.
    // At 48 kHz the semitone from 20 to 21.19 Hz sits at position 3.51, a near-even blend of bins
    // 3 and 4. The limits keep both indices in range and off bin 0.
    const double position = std::sqrt(std::max(lowHz, 1e-9) * highHz) / binHz;
    const int i = juce::jlimit(1, count - 2, (int) std::floor(position));
    const double f = juce::jlimit(0.0, 1.0, position - i);
    return (1.0 - f) * values[i] + f * values[i + 1];
}

// Sorts its own copy. The list must not be empty; callers check first.
double SpectrumAccumulator::median(std::vector<double> list)
{
    std::sort(list.begin(), list.end());
    const auto n = list.size();
    return n % 2 == 1 ? list[n / 2] : 0.5 * (list[n / 2 - 1] + list[n / 2]);
}

std::vector<SpectrumAccumulator::PickedPeak> SpectrumAccumulator::pickPeaks(const std::vector<double>& levels)
{
    const int n = (int) levels.size();
    std::vector<PickedPeak> candidates, taken;
    if (n < 3)
        return taken;
    const double loudest = *std::max_element(levels.begin(), levels.end());

    auto sideMedian = [&](int from, int to) {
        std::vector<double> values;
        for (int i = std::max(0, from); i <= std::min(n - 1, to); ++i)
            values.push_back(levels[(size_t) i]);
        // A side beyond the end of the grid gives minus infinity, so the maximum below falls to
        // the other side.
        return values.empty() ? -std::numeric_limits<double>::infinity() : median(std::move(values));
    };

    for (int g = 1; g < n - 1; ++g)
    {
        const double level = levels[(size_t) g];
        // Strict on the left only, so two equal top points give one peak, at the first.
        if (! (level > levels[(size_t) g - 1] && level >= levels[(size_t) g + 1] && level >= loudest - 45.0))
            continue;
        // Measured over the louder side, so the edge of a broad step does not pass as a peak. The
        // four nearest points on each side are left out because the peak itself raises them. At
        // -20 dB with medians of -32 and -26 the prominence is 6, enough to stay.
        const double prominence = level - std::max(sideMedian(g + 5, g + 24), sideMedian(g - 24, g - 5));
        if (prominence >= 5.0)
            candidates.push_back({ g, prominence });
    }
    // Stable, so equally prominent peaks stay in order of rising frequency.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const PickedPeak& a, const PickedPeak& b) { return a.prominence > b.prominence; });
    for (const auto& candidate : candidates)
    {
        if (taken.size() >= 5)
            break;
        // Compared with accepted peaks only, so a rejected candidate does not block its
        // neighbours.
        const bool near = std::any_of(taken.begin(), taken.end(),
                                      [&](const PickedPeak& t) { return std::abs(t.index - candidate.index) <= 7; });
        if (! near)
            taken.push_back(candidate);
    }
    return taken;
}

juce::var SpectrumAccumulator::findPeaks(const std::vector<double>& averageSpectrum, const std::vector<int>& activeFrames) const
{
    std::vector<double> levels((size_t) gridPoints);
    for (int g = 0; g < gridPoints; ++g)
    {
        const double centre = gridCentre(g);
        // Each level spans a semitone either side of its centre, two grid points each way, so
        // neighbouring levels overlap.
        levels[(size_t) g] = floored(bandPower(averageSpectrum.data(), numBins, binHz, centre * std::pow(2.0, -1.0 / 12.0),
                                               centre * std::pow(2.0, 1.0 / 12.0)));
    }

    juce::Array<juce::var> peaks;
    for (const auto& picked : pickPeaks(levels))
    {
        // Both neighbours exist, since pickPeaks returns interior points only.
        const int g = picked.index;
        const double below = levels[(size_t) g - 1], at = levels[(size_t) g], above = levels[(size_t) g + 1];
        const double den = below - 2.0 * at + above;
        // Top of the parabola through the three levels, in grid steps. Levels -26, -20, -22 give
        // -8 for den and a delta of 0.25, a quarter step upwards.
        const double delta = den == 0.0 ? 0.0 : juce::jlimit(-0.5, 0.5, 0.5 * (below - above) / den);
        const double frequency = gridCentre(g + delta);

        // Walks outwards to the points 3 dB below the top, stopping early where the level rises
        // again or the grid ends. An edge is interpolated only where the next point crosses the
        // threshold: from -21 to -25 with a threshold of -23 adds half a step.
        const double threshold = at - 3.0;
        int c = g;
        while (c + 1 <= gridPoints - 1 && levels[(size_t) c + 1] > threshold && levels[(size_t) c + 1] <= levels[(size_t) c])
            ++c;
        double upper = c;
        if (c + 1 <= gridPoints - 1 && levels[(size_t) c + 1] <= threshold)
            upper += (levels[(size_t) c] - threshold) / (levels[(size_t) c] - levels[(size_t) c + 1]);
        c = g;
        while (c - 1 >= 0 && levels[(size_t) c - 1] > threshold && levels[(size_t) c - 1] <= levels[(size_t) c])
            --c;
        double lower = c;
        if (c - 1 >= 0 && levels[(size_t) c - 1] <= threshold)
            lower -= (levels[(size_t) c] - threshold) / (levels[(size_t) c] - levels[(size_t) c - 1]);
        const double bandwidth = gridCentre(upper) - gridCentre(lower);
        const double q = bandwidth > 0.0 ? frequency / bandwidth : 0.0;

        double persistence = 0.0;
        const int s = (int) std::floor(12.0 * std::log2(frequency / 20.0));
        if (s >= 0 && s < numSemitones && ! activeFrames.empty())
        {
            int counted = 0;
            // A frame counts when the strongest of the three semitones around the peak has at
            // least twice the median power of those two to four steps away. 30 such frames among
            // 120 active ones give 25 percent.
            for (const int frame : activeFrames)
            {
                const double* semis = frameSemitones.data() + (size_t) frame * numSemitones;
                double peakValue = 0.0;
                for (int k = s - 1; k <= s + 1; ++k)
                    if (k >= 0 && k < numSemitones)
                        peakValue = std::max(peakValue, semis[k]);
                std::vector<double> background;
                for (const int offset : { -4, -3, -2, 2, 3, 4 })
                    if (s + offset >= 0 && s + offset < numSemitones)
                        background.push_back(semis[s + offset]);
                if (! background.empty() && peakValue > 0.0 && peakValue >= 2.0 * median(background))
                    ++counted;
            }
            persistence = 100.0 * counted / (double) activeFrames.size();
        }

        peaks.add(object({ { "frequencyHz", frequency },
                           { "levelDb", at },
                           { "prominenceDb", picked.prominence },
                           { "q", q },
                           { "persistencePct", persistence } }));
    }
    return peaks;
}

juce::var SpectrumAccumulator::finish(const juce::String& trackId)
{
    // Frames that never came count as silence, so levels and slots cover the announced length.
    // This can trigger ordinary analyses too.
    while (framesPushed < totalFrames)
        pushFrame(0.0, 0.0);
    // A render shorter than one frame gets a single partly filled one. Otherwise leftover samples
    // are covered by a last full frame that overlaps more than usual: 20000 samples were analysed
    // up to 16384, and the last frame spans 11808 to 19999.
    if (totalFrames > 0 && frameCount == 0)
        processFrame((int) std::min<juce::int64>(totalFrames, frameSize));
    else if (frameCount > 0 && lastAnalysed < totalFrames)
        processFrame(frameSize);

    const int frames = std::max(1, frameCount);
    std::vector<double> average((size_t) numBins);
    double total = 0.0;
    for (int k = 0; k < numBins; ++k)
        total += (average[(size_t) k] = summedSpectrum[(size_t) k] / frames);

    // Levels.
    const auto n = totalFrames;
    // The 2 averages over both channels, as the spectrum does: a constant 0.5 in both gives 0.25,
    // or -6 dB.
    const double meanSquare = n >= 1 ? energy / (2.0 * (double) n) : 0.0;
    const double rmsDb = floored(meanSquare);
    const double samplePeakDb = floored(peak * peak);
    // The channel with the larger offset decides, so opposite offsets do not cancel.
    const double dc = n >= 1 ? std::max(std::abs(sumL), std::abs(sumR)) / (double) n : 0.0;
    const double dcOffsetDb = floored(dc * dc);

    // Frames within 30 dB of the loudest.
    std::vector<int> active;
    const double loudestFrame = frameTotals.empty() ? 0.0 : *std::max_element(frameTotals.begin(), frameTotals.end());
    for (int f = 0; f < frameCount; ++f)
        if (frameTotals[(size_t) f] > 0.0 && frameTotals[(size_t) f] >= 0.001 * loudestFrame)
            active.push_back(f);

    juce::Array<juce::var> bandList;
    for (int b = 0; b < numBands; ++b)
    {
        const auto& band = bands[(size_t) b];
        const double p = bandPower(average.data(), numBins, binHz, band.lowHz, band.highHz);
        juce::var burst;
        if (! active.empty())
        {
            std::vector<double> values;
            for (const int f : active)
                values.push_back(frameBands[(size_t) f * numBands + (size_t) b]);
            std::sort(values.begin(), values.end());
            const int m = (int) values.size();
            // Nearest-rank median and 95th percentile: of 21 active frames, entries 10 and 19. If
            // the louder holds four times the power, the burst is 6 dB. A median of zero leaves it
            // null.
            const double mid = values[(size_t) juce::jlimit(0, m - 1, (int) std::round(0.5 * (m - 1)))];
            const double loud = values[(size_t) juce::jlimit(0, m - 1, (int) std::round(0.95 * (m - 1)))];
            if (mid > 0.0)
                burst = std::min(60.0, 10.0 * std::log10(loud / mid));
        }
        bandList.add(object({ { "band", band.name },
                              { "lowHz", band.lowHz },
                              { "highHz", band.highHz < 0.0 ? sampleRate / 2.0 : band.highHz },
                              { "levelDb", floored(p) },
                              { "sharePct", total > 0.0 ? 100.0 * p / total : 0.0 },
                              { "burstDb", burst } }));
    }

    juce::Array<juce::var> thirds;
    std::vector<double> q((size_t) numThirdOctaves);
    for (int i = 0; i < numThirdOctaves; ++i)
    {
        const double fc = thirdOctaveCentre(i);
        q[(size_t) i] = bandPower(average.data(), numBins, binHz, fc * 0.8908987181403393, fc * 1.122462048309373);
        thirds.add(object({ { "centerHz", fc }, { "levelDb", floored(q[(size_t) i]) } }));
    }
    juce::var topEnd;
    const double strongest = *std::max_element(q.begin(), q.end());
    // Searches from the top down for the first band within 40 dB of the strongest.
    if (strongest > 0.0)
        for (int i = numThirdOctaves - 1; i >= 0; --i)
            if (q[(size_t) i] >= 1e-4 * strongest)
            {
                topEnd = thirdOctaveCentre(i);
                break;
            }

    double weighted = 0.0, sumFrom20 = 0.0;
    for (int k = bin20; k < numBins; ++k)
    {
        weighted += k * binHz * average[(size_t) k];
        sumFrom20 += average[(size_t) k];
    }
    // The inner test is needed as well, because the quotient is worked out before numberOrNull can
    // discard it.
    const juce::var centroid = numberOrNull(total > 0.0 && sumFrom20 > 0.0, sumFrom20 > 0.0 ? weighted / sumFrom20 : 0.0);

    juce::var flatness;
    if (total > 0.0)
    {
        // Geometric over arithmetic mean of the bins from 20 Hz to 16 kHz: 1 for equal bins, near
        // 0 for a few strong ones. Powers 1 and 4 give 2 / 2.5 = 0.8.
        const int last = std::min(binAtOrAbove(16000.0, binHz), numBins) - 1;
        double logSum = 0.0, sum = 0.0;
        int count = 0;
        for (int k = bin20; k <= last; ++k, ++count)
        {
            // The lower limit keeps the logarithm finite for empty bins.
            logSum += std::log(std::max(average[(size_t) k], 1e-30));
            sum += average[(size_t) k];
        }
        if (count == 0)
            flatness = 0.0;
        else if (sum > 0.0)
            flatness = std::exp(logSum / count) / (sum / count);
    }

    const juce::var peaks = total > 0.0 ? findPeaks(average, active) : juce::var(juce::Array<juce::var>());

    juce::var correlation;
    // One silent channel gives 0, two give null. The limits absorb rounding that could carry the
    // quotient just past 1.
    if (powerL > 0.0 && powerR > 0.0)
        correlation = juce::jlimit(-1.0, 1.0, cross / std::sqrt(powerL * powerR));
    else if (powerL > 0.0 || powerR > 0.0)
        correlation = 0.0;
    juce::var lowCorrelation, sideToMid;
    // Below -80 dB between 20 and 120 Hz both low-end figures stay null. Dividing by the frame
    // count matters only here, since it cancels in the ratios.
    if (floored(((lowPowerL + lowPowerR) / 2.0) / frames) > -80.0)
    {
        lowCorrelation = lowPowerL > 0.0 && lowPowerR > 0.0 ? juce::jlimit(-1.0, 1.0, lowCross / std::sqrt(lowPowerL * lowPowerR)) : 0.0;
        if (lowMid > 0.0)
            sideToMid = juce::jlimit(-120.0, 120.0, 10.0 * std::log10(std::max(lowSide, 1e-30) / lowMid));
        else
            sideToMid = lowSide > 0.0 ? 120.0 : -120.0;
    }

    // The tail: the last slot within 20 dB of the loudest, and how long until 60 dB below it.
    juce::var lastLoud, toMinus60;
    std::vector<double> slotMeans(energySlots.size(), 0.0);
    double loudestSlot = 0.0;
    for (size_t k = 0; k < energySlots.size(); ++k)
    {
        // The last slot may be shorter and is averaged over its own length, so a partial slot does
        // not look quieter than it is.
        const auto framesInSlot = std::min<juce::int64>(slotSize, totalFrames - (juce::int64) k * slotSize);
        slotMeans[k] = framesInSlot >= 1 ? energySlots[k] / (2.0 * (double) framesInSlot) : 0.0;
        loudestSlot = std::max(loudestSlot, slotMeans[k]);
    }
    if (loudestSlot > 0.0)
    {
        size_t lastLoudSlot = 0;
        for (size_t k = slotMeans.size(); k-- > 0;)
            if (slotMeans[k] >= 0.01 * loudestSlot)
            {
                lastLoudSlot = k;
                break;
            }
        lastLoud = (double) lastLoudSlot * 0.01;
        // The 60 dB count from the level of the last loud slot, not from the loudest one. With the
        // loudest at -10 dB and the last loud slot at -25, the search is for -85. If the render
        // ends first, the value stays null.
        for (size_t a = lastLoudSlot + 1; a < slotMeans.size(); ++a)
            if (slotMeans[a] <= 1e-6 * slotMeans[lastLoudSlot])
            {
                toMinus60 = (double) (a - lastLoudSlot) * 0.01;
                break;
            }
    }

    return object({ { "trackId", trackId },
                    { "durationSeconds", sampleRate > 0.0 ? (double) totalFrames / sampleRate : 0.0 },
                    { "sampleRate", sampleRate },
                    { "rmsDb", rmsDb },
                    { "samplePeakDb", samplePeakDb },
                    { "crestDb", samplePeakDb - rmsDb },
                    { "clippedSampleCount", (double) clipped },
                    { "flatTopRunCount", (double) flatTopRuns },
                    { "dcOffsetDb", dcOffsetDb },
                    { "bands", bandList },
                    { "thirdOctave", thirds },
                    { "centroidHz", centroid },
                    { "flatness", flatness },
                    { "topEndHz", topEnd },
                    { "peaks", peaks },
                    { "stereo", object({ { "correlation", correlation },
                                         { "lowEndCorrelation", lowCorrelation },
                                         { "lowEndSideToMidDb", sideToMid } }) },
                    { "tail", object({ { "lastLoudSeconds", lastLoud }, { "toMinus60Seconds", toMinus60 } }) } });
}
} // namespace tarnvelle::spectrum
