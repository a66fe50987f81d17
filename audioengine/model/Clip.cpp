/*
 * Reads and writes a clip's name, colour, mute and position straight from its tree, so only the id
 * and the owning track are held in the object. The position setters read the whole position,
 * change their part and pass it to setPosition, which alone writes the three time properties. Beat
 * values are worked out from seconds through the edit's tempo sequence on each call. Moving and
 * removing a clip act on the tree.
 */
#include "audioengine/model/Clip.h"
#include "audioengine/core/Identifiers.h"
#include "audioengine/model/AudioTrack.h"
#include "audioengine/model/Edit.h"
#include "audioengine/model/TempoSequence.h"
#include <juce_graphics/juce_graphics.h>

namespace audioengine
{
namespace
{
// A new id is written back at once, so the tree and the clip's const itemID agree from
// construction on.
EditItemID readOrAssignClipID (juce::ValueTree& v)
{
    auto id = EditItemID::fromID (v);

    if (id.isInvalid())
    {
        id = EditItemID::allocate();
        id.writeID (v, nullptr);
    }

    return id;
}

double finiteSeconds (const juce::var& v)
{
    auto d = (double) v;
    return std::isfinite (d) ? d : 0.0;
}
} // namespace

// itemID is read through state, which works because the class declares state before itemID.
Clip::Clip (const juce::ValueTree& v, ClipTrack& t)
    : edit (t.edit), state (v), itemID (readOrAssignClipID (state)), track (&t)
{
}

Clip::~Clip() = default;

// Edit::repairItemIDs finds clips through this test, so a type left out here would keep missing or
// duplicate ids.
bool Clip::isClipState (const juce::ValueTree& v)
{
    return v.hasType (IDs::AUDIOCLIP) || v.hasType (IDs::MIDICLIP) || v.hasType (IDs::STEPCLIP)
        || v.hasType (IDs::MARKERCLIP) || v.hasType (IDs::CHORDCLIP) || v.hasType (IDs::ARRANGERCLIP)
        || v.hasType (IDs::EDITCLIP) || v.hasType (IDs::CONTAINERCLIP);
}

juce::String Clip::getName() const { return state.getProperty (IDs::name).toString(); }

// A missing name reads as empty, so the second test lets an empty name be stored the first time.
void Clip::setName (const juce::String& name)
{
    if (name != getName() || ! state.hasProperty (IDs::name))
        state.setProperty (IDs::name, name, nullptr);
}

juce::Colour Clip::getColour() const
{
    auto text = state.getProperty (IDs::colour).toString();
    return text.isEmpty() ? juce::Colour() : juce::Colour ((juce::uint32) text.getHexValue64());
}

// Any fully transparent colour is stored as no property at all, which getColour reads back as the
// default Colour.
void Clip::setColour (juce::Colour c)
{
    if (c.getAlpha() == 0)
        state.removeProperty (IDs::colour, nullptr);
    else
        state.setProperty (IDs::colour, c.toString(), nullptr);
}

bool Clip::isMuted() const { return (bool) state.getProperty (IDs::mute, false); }

void Clip::setMuted (bool m)
{
    if (m != isMuted())
        state.setProperty (IDs::mute, m, nullptr);
}

ClipPosition Clip::getPosition() const
{
    auto start = TimePosition::fromSeconds (finiteSeconds (state.getProperty (IDs::start)));
    auto length = std::max (0.0, finiteSeconds (state.getProperty (IDs::length)));
    return { TimeRange (start, TimeDuration::fromSeconds (length)),
             TimeDuration::fromSeconds (finiteSeconds (state.getProperty (IDs::offset))) };
}

void Clip::setPosition (ClipPosition pos)
{
    auto start = pos.time.getStart().inSeconds();
    auto length = pos.time.getLength().inSeconds();
    auto offset = pos.offset.inSeconds();

    // Non-finite input would poison every later computation; it is ignored.
    if (! std::isfinite (start) || ! std::isfinite (length) || ! std::isfinite (offset))
        return;

    auto old = getPosition();

    // Only values that differ are written, so moving a clip does not announce its length and
    // offset too. A missing property reads as 0 and is still written when 0 is asked for.
    if (old.getStart().inSeconds() != start || ! state.hasProperty (IDs::start))
        state.setProperty (IDs::start, start, nullptr);

    if (old.getLength().inSeconds() != std::max (0.0, length) || ! state.hasProperty (IDs::length))
        state.setProperty (IDs::length, std::max (0.0, length), nullptr);

    if (old.getOffset().inSeconds() != offset || ! state.hasProperty (IDs::offset))
        state.setProperty (IDs::offset, offset, nullptr);
}

// For a clip at 2 to 6 s with offset 1 s, a new start of 3 s gives 3 to 7 s with keepLength and 3
// to 6 s without. Without keepOffset the offset becomes 2 s, so the source still starts at 1 s.
void Clip::setStart (TimePosition newStart, bool keepLength, bool keepOffset)
{
    auto pos = getPosition();
    auto delta = newStart - pos.getStart();
    auto end = keepLength ? pos.getEnd() + delta : pos.getEnd();

    if (! keepOffset)
        pos.offset = pos.offset + delta;

    pos.time = TimeRange (newStart, std::max (newStart, end));
    setPosition (pos);
}

void Clip::setEnd (TimePosition newEnd, bool)
{
    auto pos = getPosition();
    pos.time = TimeRange (pos.getStart(), std::max (pos.getStart(), newEnd));
    setPosition (pos);
}

void Clip::setLength (TimeDuration newLength, bool keepOffset)
{
    setEnd (getPosition().getStart() + newLength, keepOffset);
}

void Clip::setOffset (TimeDuration newOffset)
{
    auto pos = getPosition();
    pos.offset = newOffset;
    setPosition (pos);
}

TempoSequence& Clip::getTempoSequence() const { return edit.tempoSequence; }

BeatPosition Clip::getStartBeat() const { return getTempoSequence().toBeats (getPosition().getStart()); }
BeatPosition Clip::getEndBeat() const { return getTempoSequence().toBeats (getPosition().getEnd()); }
BeatPosition Clip::getContentStartBeat() const { return getTempoSequence().toBeats (getPosition().getStartOfSource()); }
// Taken as a difference of two converted positions, because the beats in a stretch of seconds
// depend on the tempo there.
BeatDuration Clip::getOffsetInBeats() const { return getStartBeat() - getContentStartBeat(); }

bool Clip::moveTo (ClipTrack& newTrack)
{
    if (track == &newTrack)
        return true;

    // Tested before the state is taken out, so a refused move leaves the clip on its old track.
    if (! newTrack.canAddClip())
        return false;

    Ptr keep (this);
    auto v = state;
    v.getParent().removeChild (v, nullptr);
    newTrack.insertClipWithState (v);
    return true;
}

void Clip::removeFromParent()
{
    // The list lets go of this object during the removal; keep it alive.
    Ptr keep (this);
    auto v = state;
    auto parent = v.getParent();

    if (parent.isValid())
        parent.removeChild (v, nullptr);
}
} // namespace audioengine
