#pragma once

// The MIDI take model's notes and controllers read from and written into the
// engine's MIDI lists, shared by the writers of one-pass takes
// (MidiTakeWriters.cpp) and of loop passes (MidiLoopPassWriters.cpp). The
// comparisons a loop pass makes for every note of a list are inline.
#include "audioengine/model/MidiList.h"
#include "recording/midirec/MidiTakeModel.h"
#include "timeline/MidiContentJson.h"
#include "timeline/RegionInternals.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <vector>

namespace tarnvelle::miditakecontent
{
namespace midirec = tarnvelle::midirec;
namespace midijson = tarnvelle::midijson;
namespace props = tarnvelle::props;
inline constexpr double ticksPerBeat = 960.0;

// A take model's note and controller as the bridge writes them, and back.
juce::var bridgeNoteOf(const midirec::Note& note);
juce::var bridgeControllerOf(const midirec::Controller& c);
midirec::Controller composerControllerOf(const juce::var& json);

inline int noteChannelOf(const audioengine::MidiNote& note)
{
    return juce::jlimit(0, 15, (int) note.state.getProperty(props::tarnvelleChannel, 0));
}

inline midirec::Note modelNoteOf(const audioengine::MidiNote& note, double startShiftTicks)
{
    midirec::Note n;
    n.id = note.state.getProperty(props::tarnvelleNoteId).toString();
    n.pitch = note.getNoteNumber();
    n.startTicks = startShiftTicks + note.getStartBeat().inBeats() * ticksPerBeat;
    n.durationTicks = note.getLengthBeats().inBeats() * ticksPerBeat;
    n.velocity = note.getVelocity();
    n.channel = noteChannelOf(note);
    n.muted = note.isMute();
    n.performance = midijson::notePerformanceOf(note);
    return n;
}

// Whether a stored performance text ("start,duration,velocity,pitch", the
// ticks with six decimals) says what the record would write, read in place
// rather than formatting the record: that formatting costs more than the rest
// of the comparison.
inline bool storedPerformanceIs(const juce::var& stored, const midirec::Performance& record)
{
    if (! stored.isString())
        return false;
    const auto text = stored.toString();
    const auto micro = [](double v) { return std::llround(v * 1.0e6); };
    if (const auto plain = midijson::readPlainPerformanceText(text.getCharPointer(), text.getNumBytesAsUTF8()))
        return micro(plain->startTicks) == micro(record.startTicks) && micro(plain->durationTicks) == micro(record.durationTicks)
            && plain->velocity == record.velocity && plain->pitch == record.pitch;
    auto p = text.getCharPointer();
    double values[4] {};
    for (int i = 0; i < 4; ++i)
    {
        values[i] = juce::CharacterFunctions::readDoubleValue(p);
        if (i < 3 && p.getAndAdvance() != ',')
            return false;
    }
    return p.isEmpty() && micro(values[0]) == micro(record.startTicks) && micro(values[1]) == micro(record.durationTicks)
        && (int) values[2] == record.velocity && (int) values[3] == record.pitch;
}

// Whether a note of the list already holds exactly what writing `note` under
// the id `id` would give it (the same clamps as the note writer).
inline bool holdsNote(const audioengine::MidiNote& existing, const midirec::Note& note, const juce::String& id)
{
    const auto startBeats = std::isfinite(note.startTicks) ? note.startTicks / ticksPerBeat : 0.0;
    auto lengthBeats = note.durationTicks / ticksPerBeat;
    if (! std::isfinite(lengthBeats) || lengthBeats <= 0.0)
        lengthBeats = 0.0;
    const auto& state = existing.state;
    const auto channel = note.channel > 0 ? juce::jmin(note.channel, 15) : 0;
    const auto performance = state.getProperty(props::tarnvellePerformance);
    return state.getProperty(props::tarnvelleNoteId).toString() == id
        && existing.getNoteNumber() == juce::jlimit(0, 127, (int) note.pitch)
        && existing.getVelocity() == juce::jlimit(1, 127, (int) note.velocity)
        && existing.getStartBeat().inBeats() == startBeats && existing.getLengthBeats().inBeats() == lengthBeats
        && existing.isMute() == note.muted && (int) state.getProperty(props::tarnvelleChannel, 0) == channel
        && (note.performance.has_value() ? storedPerformanceIs(performance, *note.performance) : performance.isVoid());
}

// The notes a content write kept in place (sorted by note), those it added
// (by the index of the note asked for) and those it removed.
struct ContentWrite
{
    std::vector<std::pair<const audioengine::MidiNote*, size_t>> kept;
    std::vector<std::pair<size_t, audioengine::MidiNote*>> added;
    std::vector<audioengine::MidiNote*> gone;

    bool keeps(const audioengine::MidiNote* note) const
    {
        const auto at = std::lower_bound(kept.begin(), kept.end(), std::make_pair(note, (size_t) 0));
        return at != kept.end() && at->first == note;
    }
};

// Replaces the notes and the managed controller events of one list; system
// exclusive and other unmanaged events stay. A note that already holds what
// is asked (heldNote finds it under its claimed id) is left in place, so that
// a write changing little, such as a loop pass merged over the earlier ones,
// costs little.
// A caller that knows which notes go (every note of the list that no asked
// note holds, each held note serving one asked note) passes them as
// knownGone, which spares the walk over the list.
template <typename HeldNote>
ContentWrite applyMidiContent(audioengine::MidiList& list, const std::vector<midirec::Note>& notes,
                              const std::vector<juce::String>& ids, const std::vector<midirec::Controller>& controllers,
                              HeldNote heldNote, const std::vector<audioengine::MidiNote*>* knownGone = nullptr)
{
    ContentWrite write;
    std::vector<size_t> added;
    write.kept.reserve(notes.size());
    for (size_t i = 0; i < notes.size(); ++i)
    {
        if (auto* held = heldNote(i, ids[i]))
            write.kept.emplace_back(held, i);
        else
            added.push_back(i);
    }

    if (knownGone != nullptr)
    {
        write.gone = *knownGone;
        list.removeNotes(write.gone, nullptr);
    }
    else
    {
        // One list note serves the first note asking for it; later ones are added.
        std::sort(write.kept.begin(), write.kept.end());
        for (size_t k = 1; k < write.kept.size();)
            if (write.kept[k].first == write.kept[k - 1].first)
            {
                added.push_back(write.kept[k].second);
                write.kept.erase(write.kept.begin() + (std::ptrdiff_t) k);
            }
            else
                ++k;
        std::sort(added.begin(), added.end());

        for (auto* existing : list.getNotes())
            if (! write.keeps(existing))
                write.gone.push_back(existing);
        if (write.kept.empty())
            list.removeAllNotes(nullptr);
        else
            list.removeNotes(write.gone, nullptr);
    }

    std::vector<audioengine::MidiControllerEvent*> managed;
    for (auto* event : list.getControllerEvents())
        if (midijson::isManagedControllerType(event->getType()))
            managed.push_back(event);
    for (auto* event : managed)
        list.removeControllerEvent(*event, nullptr);

    std::vector<juce::ValueTree> states;
    states.reserve(added.size());
    for (auto i : added)
    {
        // The id was claimed above: written as it stands.
        midijson::IdSet only;
        states.push_back(midijson::midiNoteStateOf(notes[i], notes[i].startTicks / ticksPerBeat,
                                                   notes[i].durationTicks / ticksPerBeat, ids[i], only));
    }
    const auto addedNotes = list.addNotes(states, nullptr);
    for (size_t k = 0; k < added.size(); ++k)
        write.added.emplace_back(added[k], addedNotes[k]);

    midijson::IdSet usedControllers;
    for (const auto& c : controllers)
        midijson::addMidiControllerWithId(list, bridgeControllerOf(c), c.ticks / ticksPerBeat, usedControllers);
    return write;
}

// Writes a whole list's notes and managed controllers, keeping the notes that
// already hold what is asked.
void writeMidiContent(audioengine::MidiList& list, const std::vector<midirec::Note>& notes,
                      const std::vector<midirec::Controller>& controllers);

inline bool sameNoteApartFromId(const midirec::Note& a, const midirec::Note& b)
{
    return a.pitch == b.pitch && a.startTicks == b.startTicks && a.durationTicks == b.durationTicks
        && a.velocity == b.velocity && a.channel == b.channel && a.muted == b.muted && a.performance == b.performance;
}

inline bool sameNote(const midirec::Note& a, const midirec::Note& b)
{
    return sameNoteApartFromId(a, b) && a.id == b.id;
}

// Appends the list's controller events, shifted by shiftTicks, to out.
void appendControllers(audioengine::MidiList& list, double shiftTicks, std::vector<midirec::Controller>& out);

// A composer's result completed for the page: its region, track and length.
juce::var completeResult(juce::var result, const juce::String& trackAppId, double durationSec);
} // namespace tarnvelle::miditakecontent
