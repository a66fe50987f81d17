#pragma once

#include <memory>

#include "audioengine/model/MidiList.h"

#include <juce_audio_basics/juce_audio_basics.h>

namespace audioengine
{
class Clip;
class MidiClip;
class Plugin;
class WaveAudioClip;

// A crossfade into an audio clip: the clip it comes from fades out while the
// clip fades in, both sounding over its length in seconds.
struct ClipCrossfade
{
    Clip* from = nullptr;
    double seconds = 0;
};

// The most the engine inserts. Enforced where the engine inserts: beyond a
// limit the insert returns null and nothing changes.
struct EditLimits
{
    int maxNumTracks = 400;
    int maxClipsInTrack = 1500;
    int maxPluginsOnClip = 5;
    int maxPluginsOnTrack = 16;   // every plug-in of a track's list, engine ones included
    int maxNumMasterPlugins = 4;  // the master volume is not counted
};

// The application's answers to questions the engine asks.
class EngineBehaviour
{
public:
    virtual ~EngineBehaviour() = default;

    virtual juce::String getPluginScanWorkerExecutable();
    // Whether plug-ins may be scanned in a separate worker process at all.
    virtual bool canScanPluginsOutOfProcess() { return true; }
    virtual double getMinimumLoopRecordingLength() { return 2.0; }
    virtual EditLimits getEditLimits() { return {}; }

    // Builds what a MIDI clip plays. An override may call the default builder.
    virtual juce::MidiMessageSequence createPlaybackMidiSequence (const MidiList&, MidiClip&,
                                                                  MidiList::TimeBase, bool generateMPE);
    // The same, never changed once answered, for a playback graph to hold: an
    // override may hand out one it keeps instead of building a copy.
    virtual std::shared_ptr<const juce::MidiMessageSequence> sharedPlaybackMidiSequence (const MidiList&, MidiClip&,
                                                                                         MidiList::TimeBase, bool generateMPE);

    // Where takes go when an input has no file mask: private to the user.
    virtual juce::File getDefaultRecordingFolder();

    // The crossfade the application has laid into this clip from the clip
    // that ends where it starts; none by default (fades stay plain fades).
    virtual ClipCrossfade getCrossfadeInto (const WaveAudioClip&) { return {}; }

    // Plug-ins that an offline render without plug-ins still runs answer false
    // (the mixing stages); every other track plug-in answers true.
    virtual bool isTrackEffectForRendering (const Plugin&);
};
} // namespace audioengine
