#pragma once

#include "audioengine/core/EditItemID.h"
#include "audioengine/core/Time.h"

#include <juce_data_structures/juce_data_structures.h>

// Colours are only passed through here; units that make or read them include
// the graphics module themselves.
namespace juce
{
class Colour;
}

namespace audioengine
{
class ClipTrack;
class Edit;
class TempoSequence;

// Where a clip sits: its edit-time range and the offset into its source.
struct ClipPosition
{
    TimeRange time;
    TimeDuration offset;

    TimePosition getStart() const { return time.getStart(); }
    TimePosition getEnd() const { return time.getEnd(); }
    TimeDuration getLength() const { return time.getLength(); }
    TimeDuration getOffset() const { return offset; }
    TimePosition getStartOfSource() const { return time.getStart() - offset; }

    bool operator== (const ClipPosition&) const = default;
};

// The base of audio and MIDI clips. The clip's tree is the truth; positions
// are the start, length and offset properties in seconds.
class Clip : public juce::ReferenceCountedObject
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<Clip>;
    using Array = juce::ReferenceCountedArray<Clip>;

    Clip (const juce::ValueTree&, ClipTrack&);
    ~Clip() override;

    Edit& edit;
    juce::ValueTree state;
    const EditItemID itemID;

    // Every clip type the model recognises (only audio and MIDI are created).
    static bool isClipState (const juce::ValueTree&);

    juce::String getName() const;
    void setName (const juce::String&);
    juce::Colour getColour() const;
    void setColour (juce::Colour);
    bool isMuted() const;
    void setMuted (bool);

    ClipPosition getPosition() const;
    // Taken as given, except that an end before the start is stored as zero length.
    void setPosition (ClipPosition);
    // keepLength moves the end with the start; keepOffset leaves the source
    // offset alone (otherwise the content stays where it was on the timeline).
    void setStart (TimePosition, bool keepLength, bool keepOffset);
    void setEnd (TimePosition, bool keepOffset = true);
    void setLength (TimeDuration, bool keepOffset = true);
    void setOffset (TimeDuration);

    BeatPosition getStartBeat() const;
    BeatPosition getEndBeat() const;
    // The edit beat at which the source's beat 0 plays.
    BeatPosition getContentStartBeat() const;
    BeatDuration getOffsetInBeats() const;

    TempoSequence& getTempoSequence() const;

    ClipTrack* getClipTrack() const { return track; }
    // Moves the state to another track, keeping the id. False at its limit.
    bool moveTo (ClipTrack&);
    void removeFromParent();

    virtual bool isMidi() const { return false; }
    virtual bool isAudio() const { return false; }

    // For the owning track only.
    void setTrack (ClipTrack& t) { track = &t; }

private:
    ClipTrack* track;
};
} // namespace audioengine
