#pragma once

#include "audioengine/model/Clip.h"
#include "audioengine/model/MidiList.h"
#include "recording/midirec/MidiTakeModel.h"
#include "timeline/MidiLoopRecording.h"

#include <juce_core/juce_core.h>

#include <map>
#include <vector>

class EngineManager;

// The two sources of a MIDI loop recording as takes in timeline ticks: the
// engine's recorded clips and the on-screen keyboard's live notes, cut into
// loop passes. Message thread only.
namespace tarnvelle::looppasses
{
using ClipList = std::vector<juce::ReferenceCountedObjectPtr<audioengine::Clip>>;

// The loop of ticks T0..T1 with its start and length in seconds.
midirec::LoopRange loopRangeOf(EngineManager& engine, double startTicks, double endTicks);

// One engine MIDI list as a take: ids empty, positions moved onto the timeline.
midirec::Take timelineTakeOf(audioengine::MidiList& list, double clipStartTicks, double offsetTicks,
                             double recordStartTicks, double recordEndTicks);

// Recorded events (edit seconds) as timelineTakeOf reads them once imported
// into a fresh list whose beat 0 lies at listStart. Events of notes alone are
// read directly: a list made only to be read once costs a tree node, a
// listener round and an object per note.
midirec::Take timelineTakeOfEvents(const juce::MidiMessageSequence& events, audioengine::Edit* edit,
                                   audioengine::TimePosition listStart, double clipStartTicks, double offsetTicks,
                                   double recordStartTicks, double recordEndTicks);

// Each MIDI clip's takes (or its one list), in clip and take order.
std::vector<midirec::Take> recorderPassesOf(EngineManager& engine, const ClipList& clips, const MidiLoopRecording& recording);

// The live notes cut into passes on the first cycle of the loop; only passes
// that received a note. Notes without unlooped times are left out.
std::map<std::int32_t, midirec::Take> capturedLoopPasses(EngineManager& engine, const juce::var& liveNotes,
                                                         const midirec::LoopRange& loop);

// The trigger note of a wait-for-note take joins pass 0 at the record start.
void addTriggerNotes(std::map<std::int32_t, midirec::Take>& captured, const juce::var& liveNotes, double recordStartTicks,
                     const midirec::LoopRange& loop);
} // namespace tarnvelle::looppasses
