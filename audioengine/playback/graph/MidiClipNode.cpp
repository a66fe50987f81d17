/*
 * Feeds a clip's MIDI sequence to the output one block at a time. A block that begins where the
 * last one ended carries on from the stored index; any other start searches for its place and
 * first resends the controller state in force there. Notes sent are recorded in a set shared by
 * the track's clips, from which the note-offs are made when playing breaks off. Volume and pan
 * settings are recorded in a shared atomic mask, so that they can be put back to rest later.
 */
#include "audioengine/playback/graph/MidiClipNode.h"

#include <algorithm>

namespace audioengine
{
namespace
{
// What a chase sends again: controllers below the channel-mode ones, the
// pitch wheel and channel pressure; each has one slot per channel.
constexpr int chasedKinds = 130;

// The slot number within a channel, or -1 for a message that is not chased. Controllers use their
// own number, so slots 120 to 127 stay empty.
int chasedKindOf (const juce::MidiMessage& m) noexcept
{
    if (m.isController())
        return m.getControllerNumber() < 120 ? m.getControllerNumber() : -1;
    if (m.isPitchWheel())
        return 128;
    return m.isChannelPressure() ? 129 : -1;
}

size_t bitOf (const juce::MidiMessage& m) noexcept
{
    // Channel 2, note 60 gives 128 + 60 = 188; end() reverses this with a division and a
    // remainder.
    return (size_t) ((m.getChannel() - 1) * 128 + m.getNoteNumber());
}
} // namespace

void SoundingMidiNotes::end (MidiMessageArray& out, std::bitset<16 * 128> which, double when) noexcept
{
    if (which.none())
        return;

    for (size_t bit = 0; bit < which.size(); ++bit)
        if (which.test (bit))
            out.add (juce::MidiMessage::noteOff ((int) bit / 128 + 1, (int) bit % 128), when);

    // Notes outside `which` stay recorded, as they are still sounding.
    notes &= ~which;
}

void SoundingMidiNotes::noteSent (const juce::MidiMessage& m, std::atomic<juce::uint32>& set) noexcept
{
    if (! m.isController() || m.getChannel() < 1)
        return;

    // Volume uses bits 0 to 15 and pan bits 16 to 31: channel 3 sets bit 2 or bit 18.
    if (m.getControllerNumber() == 7)
        set.fetch_or (1u << (m.getChannel() - 1));
    else if (m.getControllerNumber() == 10)
        set.fetch_or (1u << (16 + m.getChannel() - 1));
}

void SoundingMidiNotes::restVolumeAndPan (MidiMessageArray& out, std::atomic<juce::uint32>& set, double when) noexcept
{
    if (set.load (std::memory_order_relaxed) == 0)
        return;

    // Reading and clearing in one step means a bit set meanwhile from elsewhere is either handled
    // here or kept for the next call, not lost.
    auto bits = set.exchange (0);

    for (int ch = 1; ch <= 16; ++ch)
    {
        if ((bits >> (ch - 1)) & 1u)
            out.add (juce::MidiMessage::controllerEvent (ch, 7, 127), when);

        if ((bits >> (16 + ch - 1)) & 1u)
            out.add (juce::MidiMessage::controllerEvent (ch, 10, 64), when);
    }
}

MidiClipNode::MidiClipNode (std::shared_ptr<const juce::MidiMessageSequence> seq, SoundingMidiNotes& soundingOnTrack,
                            std::atomic<juce::uint32>& volumeAndPanSetOnTrack)
    : shared (seq != nullptr ? std::move (seq) : std::make_shared<const juce::MidiMessageSequence>()),
      sequence (*shared), sounding (soundingOnTrack), volumeAndPanSet (volumeAndPanSetOnTrack)
{
    for (int i = 0; i < sequence.getNumEvents(); ++i)
    {
        auto& m = sequence.getEventPointer (i)->message;

        if (m.getChannel() > 0)
            channels.set ((size_t) m.getChannel() - 1);

        // Indices are added in ascending order, which the binary search in chaseControllers()
        // depends on.
        if (chasedKindOf (m) >= 0)
            controllerIndices.push_back (i);
    }
}

bool MidiClipNode::startsAt (TimeRange editTime) const noexcept
{
    // Until a block has been played, lastEnd is hugely negative, so the first block counts as a
    // start. The tolerance of a nanosecond absorbs rounding in block times.
    return std::abs (editTime.getStart().inSeconds() - lastEnd) > 1.0e-9;
}

void MidiClipNode::chaseControllers (MidiMessageArray& out, int beforeIndex) noexcept
{
    std::bitset<16 * chasedKinds> sent;
    // The message at beforeIndex itself is left out, since addEvents() sends it as part of the
    // block.
    auto end = std::lower_bound (controllerIndices.begin(), controllerIndices.end(), beforeIndex);

    // The latest of each kind and channel wins: walked from the place back.
    for (auto i = end; i != controllerIndices.begin();)
    {
        auto& m = sequence.getEventPointer (*--i)->message;
        auto slot = (size_t) ((m.getChannel() - 1) * chasedKinds + chasedKindOf (m));

        // With volume 100 at index 4 and 80 at index 9, a start at index 12 meets 80 first and
        // sends it; the 100 finds its slot taken.
        if (! sent.test (slot))
        {
            sent.set (slot);
            out.add (m, 0.0);
            SoundingMidiNotes::noteSent (m, volumeAndPanSet);
        }
    }
}

void MidiClipNode::addEvents (MidiMessageArray& out, TimeRange editTime) noexcept
{
    auto t0 = editTime.getStart().inSeconds();
    auto t1 = editTime.getEnd().inSeconds();
    auto num = sequence.getNumEvents();

    // Continuing blocks resume where the last one stopped; a jump searches.
    if (startsAt (editTime))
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
        // Chased values go out before the block's own events, so a change right at the start still
        // has the last word.
        chaseControllers (out, lo);
    }

    while (nextIndex < num)
    {
        auto& m = sequence.getEventPointer (nextIndex)->message;
        auto t = m.getTimeStamp();

        // The same tolerance is taken off both ends of the block, so an event within a nanosecond
        // of a boundary goes to the later of two adjoining blocks and is sent once.
        if (t >= t1 - 1.0e-9)
            break;

        if (m.isNoteOn())
            sounding.notes.set (bitOf (m));
        else if (m.isNoteOff())
            sounding.notes.reset (bitOf (m));
        else
            SoundingMidiNotes::noteSent (m, volumeAndPanSet);

        // An event the tolerance let in just before t0 would otherwise get a negative time.
        out.add (m, std::max (0.0, t - t0));
        ++nextIndex;
    }

    lastEnd = t1;
}

void MidiClipNode::endSoundingNotes (MidiMessageArray& out, double when) noexcept
{
    // Whatever ends the notes also breaks the run of blocks.
    lastEnd = -1.0e300;

    // The set belongs to the track, so this also ends notes begun by its other clips.
    sounding.end (out, sounding.notes, when);
}

void MidiClipNode::addNotesOnAt (std::bitset<16 * 128>& notes, double t) const noexcept
{
    // Gathered separately and merged at the end, so that a note-off in this clip cannot clear a
    // note the caller's set already held from another one.
    std::bitset<16 * 128> on;

    for (int i = 0; i < sequence.getNumEvents(); ++i)
    {
        auto& m = sequence.getEventPointer (i)->message;

        if (m.getTimeStamp() >= t - 1.0e-9)
            break;

        if (m.isNoteOn())
            on.set (bitOf (m));
        else if (m.isNoteOff())
            on.reset (bitOf (m));
    }

    notes |= on;
}
} // namespace audioengine
