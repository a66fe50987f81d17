/*
 * Renders one clip into audio blocks. Edit time is mapped to a position in the source, frames come
 * from a read-ahead, shared WAV frames or the clip's own reader, and gain and fades are applied as
 * they are added to the destination. addTo first tries a direct path for blocks that match file
 * frames one to one; otherwise it works out a position per sample and passes rising runs to
 * readRun. Crossfades must be laid before streamThroughReadAhead, which uses the range they widen.
 * scratch, positions and gains are working buffers shared by addTo calls, so these must not
 * overlap on one node.
 */
#include "audioengine/playback/graph/ClipAudioNode.h"
#include "audioengine/model/WaveAudioClip.h"

#include <cmath>
#include <limits>

namespace audioengine
{
namespace
{
// With blocks of 512 samples scratch holds 512 * 8 + 16 = 4112 frames. A higher ratio doesn't
// overflow it, since addTo then splits the block into several runs.
constexpr int maxRatio = 8;   // file rate at most 8x the graph rate; faster files are read sparsely
constexpr int margin = 4;
} // namespace

ClipAudioNode::ClipAudioNode (const WaveAudioClip& clip, std::unique_ptr<juce::AudioFormatReader> r, int maxBlockSize,
                              std::shared_ptr<const WavFileSource> shared)
    : reader (std::move (r))
{
    auto pos = clip.getPosition();
    clipRange = pos.time;
    clipStart = clipRange.getStart().inSeconds();
    clipEnd = clipRange.getEnd().inSeconds();
    offset = pos.getOffset().inSeconds();
    gain = clip.getGain();
    fadeIn = clip.getFadeIn().inSeconds();
    fadeOut = clip.getFadeOut().inSeconds();
    muted = clip.isMuted();

    if (clip.isLooping())
    {
        loopStart = clip.getLoopRange().getStart().inSeconds();
        loopLength = clip.getLoopRange().getLength().inSeconds();
    }

    // Fades longer than the clip together are scaled to fit.
    auto length = clipRange.getLength().inSeconds();

    if (fadeIn + fadeOut > length && fadeIn + fadeOut > 0)
    {
        auto scale = length / (fadeIn + fadeOut);
        fadeIn *= scale;
        fadeOut *= scale;
    }

    fadeInStart = clipStart;
    fadeOutEnd = clipRange.getEnd().inSeconds();

    scratch.setSize (2, maxBlockSize * maxRatio + 2 * margin + 8);

    if (shared != nullptr)
    {
        reader.reset();
        fileRate = shared->getSampleRate();
        sourceLength = (double) shared->getLength() / fileRate;
        numChannels = shared->getNumChannels() == 1 ? 1 : 2;
        fileFrames = WavBlockReader (std::move (shared), scratch.getNumSamples());
    }
    else if (reader != nullptr && reader->sampleRate > 0 && reader->lengthInSamples > 0)
    {
        fileRate = reader->sampleRate;
        sourceLength = (double) reader->lengthInSamples / fileRate;
        numChannels = reader->numChannels == 1 ? 1 : 2;
    }
    else
    {
        // With no usable file hasReader() is false and numChannels stays 0. addTo returns early on
        // that, before numChannels - 1 could serve as a channel index.
        reader.reset();
    }

    // Needs fileRate, so it follows the choice of source. The loop is at least one frame long even
    // when its length rounds to zero.
    if (loopLength > 0 && hasReader())
        sourceMap = { (juce::int64) std::llround (loopStart * fileRate), std::max<juce::int64> (1, (juce::int64) std::llround (loopLength * fileRate)) };

    positions.resize ((size_t) maxBlockSize);
    gains.resize ((size_t) maxBlockSize);
}

// Replaces the fade-in taken from the clip. clipRange grows but clipStart stays, so the source
// mapping doesn't shift: with the clip at 10 s, offset 2 s and from at 9.5 s, the crossfade begins
// at source time 1.5 s. A start inside the clip leaves the range as it is.
void ClipAudioNode::fadeInOver (double from, double length, bool equalPower) noexcept
{
    fadeInStart = from;
    fadeIn = std::max (0.0, length);
    fadeInEqualPower = equalPower;

    if (from < clipRange.getStart().inSeconds())
        clipRange = clipRange.withStart (TimePosition::fromSeconds (from));
}

// clipEnd stays put here, so audioAfterEnd still measures from the clip's own end after the range
// has grown.
void ClipAudioNode::fadeOutOver (double until, double length, bool equalPower) noexcept
{
    fadeOutEnd = until;
    fadeOut = std::max (0.0, length);
    fadeOutEqualPower = equalPower;

    if (until > clipRange.getEnd().inSeconds())
        clipRange = clipRange.withEnd (TimePosition::fromSeconds (until));
}

// A 10 s source with offset 2 s under a 5 s clip is at 7 s when the clip ends, which leaves 3 s.
double ClipAudioNode::audioAfterEnd() const noexcept
{
    if (! hasReader())
        return 0.0;

    if (loopLength > 0)
        return std::numeric_limits<double>::max();

    return std::max (0.0, sourceLength - sourceTimeAt (clipEnd));
}

double ClipAudioNode::audioBeforeStart() const noexcept
{
    if (! hasReader())
        return 0.0;

    if (loopLength > 0)
        return std::numeric_limits<double>::max();

    return std::max (0.0, sourceTimeAt (clipStart));
}

// A loop starting at 1 s and 2 s long, with offset 1.5 s, gives at 3 s into the clip fmod (3.5, 2)
// = 1.5, so source time 2.5 s.
double ClipAudioNode::sourceTimeAt (double t) const noexcept
{
    auto sinceStart = t - clipStart;

    if (loopLength > 0)
    {
        auto x = std::fmod (offset - loopStart + sinceStart, loopLength);

        // fmod keeps the sign of its first argument, which is negative when the offset or a
        // widened start lies before the loop.
        if (x < 0)
            x += loopLength;

        return loopStart + x;
    }

    return offset + sinceStart;
}

double ClipAudioNode::streamTimeAt (double t) const noexcept
{
    // Without the fold into a looped section; the source map does that.
    return offset + (t - clipStart);
}

// Fills scratch from its first sample with count frames of the unwrapped timeline; count must not
// exceed scratch's length. A read-ahead takes precedence, since once it exists it has taken over
// the reader.
void ClipAudioNode::readSource (juce::int64 first, int count) noexcept
{
    if (readAhead != nullptr)
    {
        // After a loop wrap the other read-ahead holds the data: it becomes
        // the streaming one, and this one waits at the loop start next time.
        if (loopStartReadAhead != nullptr && ! readAhead->canRead (first, count) && loopStartReadAhead->canRead (first, count))
            std::swap (readAhead, loopStartReadAhead);

        readAhead->read (scratch, first, count);
    }
    else if (fileFrames.isValid())
    {
        // One request can cross the loop's end, so it is read in pieces, each with its own file
        // frame and its own place in scratch.
        sourceMap.forEachPiece (first, count, [this] (juce::int64 fileFrame, int destStart, int n)
        {
            fileFrames.read (scratch.getWritePointer (0, destStart), scratch.getWritePointer (1, destStart), fileFrame, n);
        });
    }
    else
        sourceMap.read (*reader, scratch, 0, first, count);
}

std::vector<std::shared_ptr<ClipReadAhead>> ClipAudioNode::streamThroughReadAhead (TimePosition primeAt,
                                                                                   std::unique_ptr<juce::AudioFormatReader> forLoopStart,
                                                                                   std::optional<TimePosition> loopStart)
{
    // A node on shared WAV frames has no reader and goes on reading those directly. A second call
    // also ends here, as the first moved the reader away.
    if (reader == nullptr)
        return {};

    auto frameAt = [this] (TimePosition time)
    {
        // A time before the clip is taken as its start. The margin covers the frame readRun reads
        // before a position: source frame 1000 is asked for from 996.
        auto t = std::max (time.inSeconds(), clipRange.getStart().inSeconds());
        return (juce::int64) std::floor (streamTimeAt (t) * fileRate) - margin;
    };

    // Only clips about to sound are decoded here, on the message thread; the
    // others are asked for and filled by the read-ahead thread.
    auto framesToDecodeNow = [this] (TimePosition time)
    {
        return clipRange.overlaps ({ time, time + TimeDuration::fromSeconds (1.0) }) ? 16384 : 0;
    };

    fileFrames = {};
    readAhead = std::make_shared<ClipReadAhead> (std::move (reader), sourceMap);
    readAhead->prime (frameAt (primeAt), framesToDecodeNow (primeAt));
    std::vector<std::shared_ptr<ClipReadAhead>> all { readAhead };

    if (forLoopStart != nullptr)
    {
        loopStartReadAhead = std::make_shared<ClipReadAhead> (std::move (forLoopStart), sourceMap);

        if (loopStart.has_value() && *loopStart < clipRange.getEnd())
            loopStartReadAhead->prime (frameAt (*loopStart), framesToDecodeNow (*loopStart));

        all.push_back (loopStartReadAhead);
    }

    return all;
}

void ClipAudioNode::prefetch (TimePosition time) noexcept
{
    auto t = time.inSeconds();

    if (readAhead == nullptr || muted || t >= clipRange.getEnd().inSeconds())
        return;

    t = std::max (t, clipRange.getStart().inSeconds());
    readAhead->prefetch ((juce::int64) std::floor (streamTimeAt (t) * fileRate) - margin);
}

// readSource may have swapped the two read-ahead objects after a wrap, so this sends whichever one
// is now waiting back to the loop start.
void ClipAudioNode::prefetchLoopStart (TimePosition time) noexcept
{
    auto t = time.inSeconds();

    if (loopStartReadAhead == nullptr || muted || t >= clipRange.getEnd().inSeconds())
        return;

    t = std::max (t, clipRange.getStart().inSeconds());
    loopStartReadAhead->prefetch ((juce::int64) std::floor (streamTimeAt (t) * fileRate) - margin);
}

// Both fades multiply the clip's gain. Halfway through, a linear ramp gives 0.5 and an equal-power
// one sin (pi / 4), about 0.707; the cap at 1 holds full level beyond the ramp.
float ClipAudioNode::gainAt (double t) const noexcept
{
    auto g = gain;

    auto ramp = [] (double x, bool equalPower)
    {
        x = std::min (1.0, x);
        return equalPower ? std::sin (juce::MathConstants<double>::halfPi * std::max (0.0, x)) : x;
    };

    if (fadeIn > 0)
        g *= (float) ramp ((t - fadeInStart) / fadeIn, fadeInEqualPower);

    if (fadeOut > 0)
        g *= (float) ramp ((fadeOutEnd - t) / fadeOut, fadeOutEqualPower);

    return g;
}

void ClipAudioNode::addTo (juce::AudioBuffer<float>& dest, int destStart, int numSamples, TimeRange editTime, bool& clearPending) noexcept
{
    // Returning before clearNow leaves clearPending as it was, so a clear still owed passes on to
    // the next clip or the caller.
    if (! hasReader() || muted || numSamples <= 0 || ! editTime.overlaps (clipRange))
        return;

    auto clearNow = [&]
    {
        if (clearPending)
            dest.clear (destStart, numSamples);

        clearPending = false;
    };

    numSamples = std::min (numSamples, (int) positions.size());
    auto t0 = editTime.getStart().inSeconds();
    auto dt = editTime.getLength().inSeconds() / numSamples;

    // The common case: the whole block inside the clip and the file, one
    // file sample per output sample, no loop. Read straight through.
    auto positionAt = [this] (double t)
    {
        auto p = sourceTimeAt (std::max (t, clipRange.getStart().inSeconds())) * fileRate;
        // Rounding error can turn frame 4410 into 4409.9999999995, which would fail the
        // whole-frame test below, so anything within a millionth of a frame is snapped.
        auto nearest = std::round (p);
        return std::abs (p - nearest) < 1.0e-6 ? nearest : p;
    };

    auto tFirst = t0, tLast = t0 + (numSamples - 1) * dt;
    auto soundStart = clipRange.getStart().inSeconds(), soundEnd = clipRange.getEnd().inSeconds();

    if (loopLength <= 0 && tFirst >= soundStart - 1.0e-9 && tLast < soundEnd - 1.0e-9)
    {
        auto first = positionAt (tFirst), last = positionAt (tLast);

        // At equal rates 512 samples from frame 1000 end on 1511, a difference of 511, and pass. A
        // 48000 Hz file in a 44100 Hz graph spans about 556 frames and goes on to interpolation.
        if (first >= 0 && last / fileRate < sourceLength && last - first == (double) (numSamples - 1)
            && first == std::floor (first) && numSamples <= scratch.getNumSamples())
        {
            bool constantGain = (fadeIn <= 0 || tFirst - fadeInStart >= fadeIn) && (fadeOut <= 0 || fadeOutEnd - tLast >= fadeOut);

            // Straight from the file's frames into dest, as the clear, the
            // read into scratch and the buffer's addFrom below would leave it:
            // the first channel copied when that clear leaves dest marked
            // clear (added onto zeros otherwise), the others added onto zeros.
            if (constantGain && gain != 0.0f && readAhead == nullptr && fileFrames.isValid()
                && (juce::int64) last < fileFrames.getLength())
            {
                using Mode = WavBlockReader::Mode;
                // Taken before getWritePointer, which resets the buffer's cleared mark. A clear
                // sets that mark just when it covers the whole buffer.
                auto markedClear = dest.hasBeenCleared() || (clearPending && destStart == 0 && numSamples == dest.getNumSamples());

                auto modeOf = [&] (int ch)
                {
                    return clearPending ? (ch == 0 && markedClear ? Mode::replace : Mode::replaceAfterClear)
                                        : (ch == 0 && markedClear ? Mode::replace : Mode::add);
                };

                if (dest.getNumChannels() == 2)
                {
                    fileFrames.convertStereo ((juce::int64) first, numSamples, dest.getWritePointer (0, destStart),
                                                dest.getWritePointer (1, destStart), gain, modeOf (0), modeOf (1));
                }
                else
                {
                    for (int ch = 0; ch < dest.getNumChannels(); ++ch)
                        fileFrames.convert (std::min (ch, numChannels - 1), (juce::int64) first, numSamples,
                                              dest.getWritePointer (ch, destStart), gain, modeOf (ch));
                }

                clearPending = false;
                return;
            }

            clearNow();
            readSource ((juce::int64) first, numSamples);

            if (! constantGain)
                for (int k = 0; k < numSamples; ++k)
                    gains[(size_t) k] = gainAt (t0 + k * dt);

            for (int ch = 0; ch < dest.getNumChannels(); ++ch)
            {
                // A mono file feeds both output channels; a mono destination gets the first file
                // channel alone, not a mix.
                auto src = std::min (ch, numChannels - 1);

                if (constantGain)
                {
                    dest.addFrom (ch, destStart, scratch, src, 0, numSamples, gain);
                }
                else
                {
                    auto* in = scratch.getReadPointer (src);
                    auto* out = dest.getWritePointer (ch, destStart);

                    for (int i = 0; i < numSamples; ++i)
                        out[i] += in[i] * gains[(size_t) i];
                }
            }

            return;
        }
    }

    // The whole range is cleared because readRun only adds, and samples marked silent below are
    // skipped without being written.
    clearNow();

    // Source positions (in file samples) and gains of every output sample;
    // -1 marks silence (outside the clip or outside the file).
    for (int k = 0; k < numSamples; ++k)
    {
        auto t = t0 + k * dt;

        // Block times are sums of sample steps; a tolerance far below one
        // sample keeps an event exactly at the clip start inside it.
        if (t < clipRange.getStart().inSeconds() - 1.0e-9 || t >= clipRange.getEnd().inSeconds() - 1.0e-9)
        {
            positions[(size_t) k] = -1;
            continue;
        }

        auto clamped = std::max (t, clipRange.getStart().inSeconds());
        // s is folded into the loop and tested against the file's length; p keeps rising across
        // wraps, so a looped block can stay one run.
        auto s = sourceTimeAt (clamped);
        auto p = streamTimeAt (clamped) * fileRate;
        auto nearest = std::round (p);

        if (std::abs (p - nearest) < 1.0e-6)
            p = nearest;

        positions[(size_t) k] = (p >= 0 && s < sourceLength) ? p : -1.0;
        gains[(size_t) k] = gainAt (t);
    }

    // Runs of rising positions are read in one go (a looped section keeps
    // rising; the source map folds it back).
    int k = 0;

    while (k < numSamples)
    {
        if (positions[(size_t) k] < 0)
        {
            ++k;
            continue;
        }

        int end = k + 1;

        // A silent sample ends a run, as -1 is below the position before it: 10, 11, -1, 12 gives
        // runs of two and one. The span limit leaves room for the extra frames readRun fetches;
        // with 512-sample blocks it is 4100 frames.
        while (end < numSamples && positions[(size_t) end] >= positions[(size_t) end - 1]
               && positions[(size_t) end] - positions[(size_t) k] < (double) (scratch.getNumSamples() - 2 * margin - 4))
            ++end;

        readRun (dest, destStart + k, positions.data() + k, gains.data() + k, end - k);
        k = end;
    }
}

// Must be changed together with addTo, or callers would take the direct route for blocks addTo
// renders differently. Blocks longer than positions are refused, not shortened, and firstFrame is
// written just when the result is true.
bool ClipAudioNode::readsStraight (TimeRange editTime, int numSamples, juce::int64& firstFrame) const noexcept
{
    // addTo's direct path, its conditions taken in the same way.
    if (! soundsIn (editTime, numSamples) || numSamples > (int) positions.size() || loopLength > 0 || gain == 0.0f
        || readAhead != nullptr || ! fileFrames.isValid())
        return false;

    auto t0 = editTime.getStart().inSeconds();
    auto dt = editTime.getLength().inSeconds() / numSamples;
    auto tFirst = t0, tLast = t0 + (numSamples - 1) * dt;
    auto soundStart = clipRange.getStart().inSeconds(), soundEnd = clipRange.getEnd().inSeconds();

    if (! (tFirst >= soundStart - 1.0e-9 && tLast < soundEnd - 1.0e-9))
        return false;

    auto positionAt = [this, soundStart] (double t)
    {
        auto p = sourceTimeAt (std::max (t, soundStart)) * fileRate;
        auto nearest = std::round (p);
        return std::abs (p - nearest) < 1.0e-6 ? nearest : p;
    };

    auto first = positionAt (tFirst), last = positionAt (tLast);

    if (! (first >= 0 && last / fileRate < sourceLength && last - first == (double) (numSamples - 1)
           && first == std::floor (first) && numSamples <= scratch.getNumSamples()))
        return false;

    bool constantGain = (fadeIn <= 0 || tFirst - fadeInStart >= fadeIn) && (fadeOut <= 0 || fadeOutEnd - tLast >= fadeOut);

    if (! constantGain || (juce::int64) last >= fileFrames.getLength())
        return false;

    firstFrame = (juce::int64) first;
    return true;
}

bool ClipAudioNode::addScaledTo (float* left, float* right, int numSamples, TimeRange editTime, float leftGain, float rightGain,
                                 WavBlockReader::Mode leftMode, WavBlockReader::Mode rightMode) noexcept
{
    return addScaledTo (left, right, numSamples, editTime, leftGain, rightGain, leftMode, rightMode, fileFrames);
}

// The parameter hides the member named reader. Reading goes through the one passed in and scratch
// isn't touched, so concurrent calls need a separate WavBlockReader each.
bool ClipAudioNode::addScaledTo (float* left, float* right, int numSamples, TimeRange editTime, float leftGain, float rightGain,
                                 WavBlockReader::Mode leftMode, WavBlockReader::Mode rightMode, WavBlockReader& reader) const noexcept
{
    juce::int64 first = 0;

    if (! readsStraight (editTime, numSamples, first))
        return false;

    addScaledFrom (first, left, right, numSamples, leftGain, rightGain, leftMode, rightMode, reader);
    return true;
}

bool ClipAudioNode::addScaledMixedTo (float* sumLeft, float* sumRight, int numSamples, TimeRange editTime, float leftGain, float rightGain,
                                      const float* weights, bool leftSumClear) noexcept
{
    juce::int64 first = 0;

    // Decided before anything is written, so on false the caller can render the block another way
    // onto the same sums.
    if (! readsStraight (editTime, numSamples, first))
        return false;

    addScaledMixedFrom (first, sumLeft, sumRight, numSamples, leftGain, rightGain, weights, leftSumClear, fileFrames);
    return true;
}

// Expects at least one position, none negative and none falling, as addTo's runs provide.
// Positions 100.25 to 103.5 read frames 99 to 105, seven in all: one before the first for
// interpolation and two after the last.
void ClipAudioNode::readRun (juce::AudioBuffer<float>& dest, int destStart, const double* pos, const float* g, int n) noexcept
{
    auto first = (juce::int64) std::floor (pos[0]) - 1;
    auto last = (juce::int64) std::floor (pos[n - 1]) + 2;
    auto count = (int) std::min<juce::int64> (last - first + 1, scratch.getNumSamples());

    readSource (first, count);

    auto destChannels = dest.getNumChannels();

    for (int ch = 0; ch < destChannels; ++ch)
    {
        auto* src = scratch.getReadPointer (std::min (ch, numChannels - 1));
        auto* out = dest.getWritePointer (ch, destStart);

        for (int i = 0; i < n; ++i)
        {
            if (pos[i] < 0)
                continue;

            // For 100.25 with first at 99, x is 1.25, so i0 is 1 and frac 0.25. Subtracting in
            // double keeps the fraction precise late in a long file, where a float position would
            // lose it.
            auto x = pos[i] - (double) first;
            auto i0 = (int) std::floor (x);
            auto frac = (float) (x - i0);
            float value;

            if (frac < 1.0e-7f)
            {
                value = src[i0];
            }
            else
            {
                // 4-point Lagrange through samples i0-1 .. i0+2.
                auto ym1 = src[std::max (0, i0 - 1)], y0 = src[i0], y1 = src[std::min (count - 1, i0 + 1)], y2 = src[std::min (count - 1, i0 + 2)];
                // The four weights sum to one, so a constant level passes unchanged; at frac 0.5
                // they are -0.0625, 0.5625, 0.5625 and -0.0625.
                auto c0 = -frac * (frac - 1.0f) * (frac - 2.0f) / 6.0f;
                auto c1 = (frac + 1.0f) * (frac - 1.0f) * (frac - 2.0f) / 2.0f;
                auto c2 = -(frac + 1.0f) * frac * (frac - 2.0f) / 2.0f;
                auto c3 = (frac + 1.0f) * frac * (frac - 1.0f) / 6.0f;
                value = c0 * ym1 + c1 * y0 + c2 * y1 + c3 * y2;
            }

            out[i] += value * g[i];
        }
    }
}
} // namespace audioengine
