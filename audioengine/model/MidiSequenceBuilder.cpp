// The default builder of what a MIDI clip plays.
#include "audioengine/model/Edit.h"
#include "audioengine/model/MidiClip.h"
#include "audioengine/model/MidiList.h"
#include "audioengine/model/TempoSequence.h"

#include <algorithm>

namespace audioengine
{
namespace
{
struct TimedMessage
{
    // An edit beat, or a plain list beat under beatsRaw; seconds appear only in build().
    double time;
    int priority;   // note-offs first at equal times, so a repeated pitch re-triggers
    // std::sort is not stable, so the insertion number settles ties of time and priority.
    int order;
    juce::MidiMessage message;
};

// Gathers messages in beats, cut to the clip, then sorts and converts them once in build(). The
// clip's placement is read at construction, so the clip must not move in between.
class SequenceCollector
{
public:
    SequenceCollector (MidiClip& c, MidiList::TimeBase tb)
        : clip (c), tempo (c.getTempoSequence()), timeBase (tb),
          clipStart (c.getStartBeat().inBeats()), clipEnd (c.getEndBeat().inBeats()),
          offset (c.getOffsetInBeats().inBeats())
    {}

    // b is a list beat under the non-looped rule.
    void addNote (int channel, int pitch, int velocity, double b, double length)
    {
        auto start = toEditBeat (b);
        auto end = start + std::max (0.0, length);

        if (timeBase != MidiList::TimeBase::beatsRaw)
        {
            // The clip is half open: a note that starts at the clip's end, or ends exactly at its
            // start, is left out.
            if (start >= clipEnd || end <= clipStart)
                return;

            // Overlapping notes are cut, not dropped: in a clip over beats 8 to 12, a note from 7
            // to 9 sounds from 8.
            start = std::max (start, clipStart);
            end = std::min (end, clipEnd);
        }

        // Velocity is kept at 1 or more because a MIDI note-on with velocity 0 means note-off.
        add (start, 1, juce::MidiMessage::noteOn (channel, pitch, (juce::uint8) juce::jlimit (1, 127, velocity)));
        add (end, 0, juce::MidiMessage::noteOff (channel, pitch));
    }

    void addEvent (double b, const juce::MidiMessage& m)
    {
        auto at = toEditBeat (b);

        // An event has no length to cut, so one before the clip's start is dropped and not carried
        // to the start.
        if (timeBase != MidiList::TimeBase::beatsRaw && (at < clipStart || at >= clipEnd))
            return;

        add (at, 1, m);
    }

    juce::MidiMessageSequence build()
    {
        std::sort (messages.begin(), messages.end(), [] (const TimedMessage& a, const TimedMessage& b)
        {
            if (a.time != b.time) return a.time < b.time;
            if (a.priority != b.priority) return a.priority < b.priority;
            return a.order < b.order;
        });

        juce::MidiMessageSequence seq;

        for (auto& m : messages)
        {
            // addEvent adds t to the message's own timestamp, which is 0 for the notes made above.
            // Events of equal time keep the order they are added in, so the sorted order survives.
            auto t = timeBase == MidiList::TimeBase::seconds ? tempo.toTime (BeatPosition::fromBeats (m.time)).inSeconds() : m.time;
            seq.addEvent (m.message, t);
        }

        seq.updateMatchedPairs();
        return seq;
    }

private:
    MidiClip& clip;
    TempoSequence& tempo;
    MidiList::TimeBase timeBase;
    double clipStart, clipEnd, offset;
    std::vector<TimedMessage> messages;

    double toEditBeat (double listBeat) const
    {
        // The offset is the content beat heard at the clip's start: with the clip at beat 8 and
        // offset 2, list beat 3 lands on edit beat 9.
        return timeBase == MidiList::TimeBase::beatsRaw ? listBeat : clipStart + listBeat - offset;
    }

    void add (double t, int priority, const juce::MidiMessage& m)
    {
        messages.push_back ({ t, priority, (int) messages.size(), m });
    }
};

void addListContent (SequenceCollector& out, const MidiList& list, int channel, bool looped, const MidiClip& clip)
{
    auto loopLength = clip.getLoopLengthBeats().inBeats();

    // A loop too short to be meant would make an endless repetition.
    if (! looped || loopLength < 1.0e-6)
    {
        for (auto* n : list.getNotes())
            if (! n->isMute())
                out.addNote (channel, n->getNoteNumber(), n->getVelocity(), n->getStartBeat().inBeats(), n->getLengthBeats().inBeats());

        for (auto* c : list.getControllerEvents())
            out.addEvent (c->getBeatPosition().inBeats(), c->createMidiMessage (channel));

        // Two bytes are just the F0 and F7 framing; such an empty sysex is not sent.
        for (auto* s : list.getSysexEvents())
            if (s->getMessage().isSysEx() && s->getMessage().getRawDataSize() > 2)
                out.addEvent (s->getBeatPosition().inBeats(), s->getMessage());

        return;
    }

    auto loopStart = clip.getLoopStartBeats().inBeats();
    auto loopEnd = loopStart + loopLength;
    auto offset = clip.getOffsetInBeats().inBeats();
    auto lastContentBeat = (clip.getEndBeat() - clip.getStartBeat()).inBeats() + offset;
    auto firstCycle = std::max (0, (int) std::floor (offset / loopLength));
    // With offset 2, loop length 4 and a clip of 8 beats, content runs from 2 to 10, so cycles 0,
    // 1 and 2 are visited. The cap is applied in double, before the cast, so a tiny loop length
    // does not push the quotient past the int range.
    auto endCycle = (int) std::min ((double) firstCycle + 100000.0, std::ceil (lastContentBeat / loopLength));

    for (int k = firstCycle; k < endCycle; ++k)
    {
        // Moves loopStart to the start of cycle k. With loopStart 4 and length 4, a note at beat 5
        // goes to 1, 5 and 9 in cycles 0 to 2; the collector then takes off the offset and cuts
        // what falls outside the clip.
        auto shift = k * loopLength - loopStart;

        for (auto* n : list.getNotes())
        {
            auto b = n->getStartBeat().inBeats();

            // Each cycle's notes end at the loop end at the latest.
            if (! n->isMute() && b >= loopStart && b < loopEnd)
                out.addNote (channel, n->getNoteNumber(), n->getVelocity(), b + shift,
                             std::min (n->getLengthBeats().inBeats(), loopEnd - b));
        }

        for (auto* c : list.getControllerEvents())
        {
            auto b = c->getBeatPosition().inBeats();

            if (b >= loopStart && b < loopEnd)
                out.addEvent (b + shift, c->createMidiMessage (channel));
        }

        for (auto* s : list.getSysexEvents())
        {
            auto b = s->getBeatPosition().inBeats();

            if (b >= loopStart && b < loopEnd && s->getMessage().getRawDataSize() > 2)
                out.addEvent (b + shift, s->getMessage());
        }
    }
}
} // namespace

juce::MidiMessageSequence MidiList::createDefaultPlaybackMidiSequence (const MidiList& list, MidiClip& clip,
                                                                       TimeBase timeBase, bool)
{
    SequenceCollector collector (clip, timeBase);

    // An installed playback list plays instead of the takes, already unrolled
    // over the loop, on the current take's channel.
    if (auto* playback = clip.getPlaybackSequenceLooped())
    {
        addListContent (collector, *playback, clip.getSequence().getMidiChannel(), false, clip);
        return collector.build();
    }

    // beatsRaw asks for the list's own beats, so the loop is not unrolled and each unmuted note
    // comes out once, uncut.
    addListContent (collector, list, list.getMidiChannel(),
                    clip.isLooping() && timeBase != TimeBase::beatsRaw, clip);
    return collector.build();
}
} // namespace audioengine
