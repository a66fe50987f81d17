/*
 * Keeps a note's values in a ValueTree and mirrors them in plain fields for reading. The setters
 * write only to the tree; the fields change when updatePropertiesFromState runs, which MidiList
 * calls from its property listener. Limits are applied both on writing and on reading, so a tree
 * filled by other means still yields usable fields.
 */
#include "audioengine/model/MidiNote.h"
#include "audioengine/core/Identifiers.h"
#include "audioengine/model/MidiClip.h"
#include "audioengine/model/TempoSequence.h"
#include <juce_graphics/juce_graphics.h>

namespace audioengine
{
namespace
{
// A missing property converts to 0.0, which is finite, so the fallback replaces only NaN and
// infinities.
double finiteOr (const juce::var& v, double fallback)
{
    auto d = (double) v;
    return std::isfinite (d) ? d : fallback;
}
} // namespace

MidiNote::MidiNote (const juce::ValueTree& v) : state (v)
{
    updatePropertiesFromState();
}

juce::ValueTree MidiNote::createNoteState (int pitch, BeatPosition start, BeatDuration length, int velocity, int colour)
{
    // All properties at once: one allocation for them, not one per growth.
    return juce::ValueTree (IDs::NOTE,
                            { { IDs::p, juce::jlimit (0, 127, pitch) },
                              { IDs::b, std::isfinite (start.inBeats()) ? start.inBeats() : 0.0 },
                              { IDs::l, std::isfinite (length.inBeats()) ? std::max (0.0, length.inBeats()) : 0.0 },
                              { IDs::v, juce::jlimit (0, 127, velocity) },
                              { IDs::c, colour } });
}

void MidiNote::updatePropertiesFromState()
{
    // Limits the field, not the tree: a stored pitch of 200 reads as 127 and stays 200 in the
    // state. The default 60 applies only when the property is absent.
    pitch = juce::jlimit (0, 127, (int) state.getProperty (IDs::p, 60));
    startBeat = BeatPosition::fromBeats (finiteOr (state.getProperty (IDs::b), 0.0));
    lengthBeats = BeatDuration::fromBeats (std::max (0.0, finiteOr (state.getProperty (IDs::l), 0.0)));
    velocity = juce::jlimit (0, 127, (int) state.getProperty (IDs::v, 100));
    colour = (int) state.getProperty (IDs::c, 0);
    muted = (bool) state.getProperty (IDs::m, false);
}

TimeRange MidiNote::getEditTimeRange (const MidiClip& clip) const
{
    auto contentStart = clip.getContentStartBeat();
    auto& tempo = clip.getTempoSequence();
    // Each end goes through the tempo map separately, so a tempo change inside the note affects
    // its length in seconds. With content starting at beat 8, a note at 1.5 starts at edit beat
    // 9.5.
    return { tempo.toTime (contentStart + toDuration (startBeat)), tempo.toTime (contentStart + toDuration (getEndBeat())) };
}

void MidiNote::setNoteNumber (int newPitch, juce::UndoManager* um)
{
    state.setProperty (IDs::p, juce::jlimit (0, 127, newPitch), um);
}

void MidiNote::setStartAndLength (BeatPosition start, BeatDuration length, juce::UndoManager* um)
{
    // Start and length are checked independently: a non-finite one keeps its stored value while
    // the other is still written.
    if (std::isfinite (start.inBeats()))
        state.setProperty (IDs::b, start.inBeats(), um);

    if (std::isfinite (length.inBeats()))
        state.setProperty (IDs::l, std::max (0.0, length.inBeats()), um);
}

void MidiNote::setVelocity (int newVelocity, juce::UndoManager* um)
{
    state.setProperty (IDs::v, juce::jlimit (0, 127, newVelocity), um);
}

void MidiNote::setColour (int newColour, juce::UndoManager* um)
{
    state.setProperty (IDs::c, newColour, um);
}

void MidiNote::setMute (bool shouldMute, juce::UndoManager* um)
{
    // Unmuted is stored as no property at all, which reads back as false.
    if (shouldMute)
        state.setProperty (IDs::m, 1, um);
    else
        state.removeProperty (IDs::m, um);
}
} // namespace audioengine
