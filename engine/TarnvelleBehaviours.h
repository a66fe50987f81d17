/*
 * Connects the engine to the program through two overrides of its behaviour classes. The first
 * supplies recording and edit limits, the scan worker, render and crossfade decisions, and MIDI
 * sequences from a cache it owns. The second holds a single warning text behind a lock, which
 * callers can read or take.
 */
#pragma once

#include "audioengine/engine/EngineBehaviour.h"
#include "audioengine/engine/UIBehaviour.h"
#include "engine/MidiPlaybackSequenceCache.h"

// The program's answers to the engine's questions.
class TarnvelleEngineBehaviour : public audioengine::EngineBehaviour
{
public:
    juce::String getPluginScanWorkerExecutable() override;
    double getMinimumLoopRecordingLength() override { return 1.0; }
    audioengine::EditLimits getEditLimits() override { return { 400, 1500, 5, 64, 16 }; }
    juce::MidiMessageSequence createPlaybackMidiSequence(const audioengine::MidiList& list, audioengine::MidiClip& clip,
                                                         audioengine::MidiList::TimeBase timeBase, bool generateMPE) override;
    std::shared_ptr<const juce::MidiMessageSequence> sharedPlaybackMidiSequence(const audioengine::MidiList& list,
                                                                                audioengine::MidiClip& clip,
                                                                                audioengine::MidiList::TimeBase timeBase,
                                                                                bool generateMPE) override;
    bool isTrackEffectForRendering(const audioengine::Plugin&) override;
    audioengine::ClipCrossfade getCrossfadeInto(const audioengine::WaveAudioClip&) override;

    // Hands out the cache itself, not a copy, so the reference is valid only as long as this
    // object.
    tarnvelle::MidiPlaybackSequenceCache& getSequenceCache() { return sequenceCache; }

private:
    // Shared by createPlaybackMidiSequence() and sharedPlaybackMidiSequence().
    tarnvelle::MidiPlaybackSequenceCache sequenceCache;
};

// Engine warnings are kept for the page to ask about; no dialog is shown.
class TarnvelleUIBehaviour : public audioengine::UIBehaviour
{
public:
    void showWarningMessage(const juce::String& text) override;
    juce::String getLastWarning() const;
    // Answers the last warning and forgets it.
    juce::String takeLastWarning();

private:
    // Guards lastWarning in all three methods; the const getter can take it too, since locking a
    // juce::CriticalSection is a const operation.
    juce::CriticalSection lock;
    // Holds one text: a newer warning replaces one that was not yet taken.
    juce::String lastWarning;
};
