#include "audioengine/playback/graph/MidiClipNode.h"

namespace audioengine
{
MidiClipNode::MidiClipNode (juce::MidiMessageSequence seq) : sequence (std::move (seq)) {}

void MidiClipNode::addEvents (MidiMessageArray& out, TimeRange editTime) noexcept
{
    auto t0 = editTime.getStart().inSeconds();
    auto t1 = editTime.getEnd().inSeconds();
    auto num = sequence.getNumEvents();

    // Continuing blocks resume where the last one stopped; a jump searches.
    if (std::abs (t0 - lastEnd) > 1.0e-9)
    {
        int lo = 0, hi = num;

        while (lo < hi)
        {
            auto mid = (lo + hi) / 2;

            if (sequence.getEventPointer (mid)->message.getTimeStamp() < t0 - 1.0e-9)
                lo = mid + 1;
            else
                hi = mid;
        }

        nextIndex = lo;
    }

    while (nextIndex < num)
    {
        auto& m = sequence.getEventPointer (nextIndex)->message;
        auto t = m.getTimeStamp();

        if (t >= t1 - 1.0e-9)
            break;

        auto bit = (size_t) ((m.getChannel() - 1) * 128 + m.getNoteNumber());

        if (m.isNoteOn())
            sounding.set (bit);
        else if (m.isNoteOff())
            sounding.reset (bit);

        out.add (m, std::max (0.0, t - t0));
        ++nextIndex;
    }

    lastEnd = t1;
}

void MidiClipNode::endSoundingNotes (MidiMessageArray& out, double when) noexcept
{
    if (sounding.none())
        return;

    for (size_t bit = 0; bit < sounding.size(); ++bit)
        if (sounding.test (bit))
            out.add (juce::MidiMessage::noteOff ((int) bit / 128 + 1, (int) bit % 128), when);

    sounding.reset();
    lastEnd = -1.0e300;
}
} // namespace audioengine
