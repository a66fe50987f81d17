/*
 * Fills in the position info that a hosted plug-in reads, from the block's edit time, the
 * transport and the published tempo sections. Time, play and record state are set on each update.
 * Tempo, bar and loop fields change only when sections are published, and otherwise keep their
 * previous values. The bar number and its start are counted here across the time signatures.
 */
#include "audioengine/plugins/external/HostPlayHead.h"
#include "audioengine/model/Edit.h"
#include "audioengine/model/TempoSequence.h"
#include "audioengine/playback/TransportControl.h"

#include <cmath>

namespace audioengine
{
namespace
{
// The bar that holds a beat: its number (from 0) and where it starts, in
// quarter notes. A signature's bars start at its own start beat.
std::pair<juce::int64, double> barAt (const tempo::Sequence& sequence, double beats) noexcept
{
    auto& sigs = sequence.getTimeSigSections();
    juce::int64 barsBefore = 0;

    // With 4/4 from beat 0 and 3/4 from beat 8, beat 12 passes the first signature with 2 bars,
    // then floor (4 / 3) = 1 gives bar 3, starting at beat 11.
    for (size_t i = 0; i < sigs.size(); ++i)
    {
        auto& sig = sigs[i];
        // In quarter notes, so 6/8 gives 3; the lower limits keep the divisions from dividing by
        // zero.
        auto barLength = std::max (1.0e-6, sig.numerator * 4.0 / std::max (1, sig.denominator));
        bool last = i + 1 == sigs.size() || beats < sigs[i + 1].startBeat;

        if (last)
        {
            auto into = std::floor ((beats - sig.startBeat) / barLength);
            return { barsBefore + (juce::int64) into, sig.startBeat + into * barLength };
        }

        // A bar cut short by the next signature counts as a whole one; the small subtraction keeps
        // rounding error from adding another.
        barsBefore += (juce::int64) std::ceil ((sigs[i + 1].startBeat - sig.startBeat) / barLength - 1.0e-9);
    }

    // Reached only when there are no signatures.
    return { 0, 0.0 };
}
} // namespace

HostPlayHead::HostPlayHead (Edit& e) : edit (e)
{
    info.setBpm (120.0);
    info.setTimeSignature (TimeSignature {});
    info.setTimeInSamples (0);
    info.setTimeInSeconds (0.0);
    info.setPpqPosition (0.0);
}

void HostPlayHead::update (const PluginRenderContext& rc, double sampleRate) noexcept
{
    auto t = rc.editTime.getStart().inSeconds();
    info.setTimeInSeconds (t);
    info.setTimeInSamples ((juce::int64) std::llround (t * sampleRate));
    info.setIsPlaying (rc.isPlaying);

    auto& transport = edit.getTransport();
    info.setIsRecording (! rc.isRendering && transport.isRecording());

    if (auto* sequence = edit.getTempoSequence().getPublishedSections())
    {
        auto time = TimePosition::fromSeconds (t);
        auto beats = sequence->toBeats (time).inBeats();
        auto sig = sequence->getTimeSignatureAt (time);
        auto [bar, barStart] = barAt (*sequence, beats);

        info.setBpm (sequence->getBpmAt (time));
        info.setTimeSignature (TimeSignature { sig.numerator, sig.denominator });
        info.setPpqPosition (beats);
        info.setPpqPositionOfLastBarStart (barStart);
        info.setBarCount (bar);

        // An offline render plays straight through, whatever the transport loops.
        bool looping = ! rc.isRendering && transport.isLoopingForAudio();
        info.setIsLooping (looping);

        if (looping)
        {
            auto loop = transport.getLoopRangeForAudio();
            info.setLoopPoints (LoopPoints { sequence->toBeats (loop.getStart()).inBeats(),
                                             sequence->toBeats (loop.getEnd()).inBeats() });
        }
        else
        {
            // Clears the previous loop's points, since info persists between updates.
            info.setLoopPoints ({});
        }
    }
}
} // namespace audioengine
