// Inputs, routing and automation: what the engine session relies on. The
// routing subsystem fills in input mapping, routed sources and lanes.
#include "engine/EditProperties.h"
#include "engine/EngineManager.h"

#include "audioengine/model/EditUtilities.h"

namespace props = tarnvelle::props;

void EngineManager::syncTrackInputAssignments(bool forced)
{
    juce::ignoreUnused(forced);
    for (auto& hook : trackListChangedHooks)
        if (hook)
            hook();
}

void EngineManager::applyRoutedInputSources() {}

void EngineManager::enableAllWaveInputDevices() {}

void EngineManager::enableAllMidiInputDevices() {}

void EngineManager::applyMidiMergeToInputs() {}

void EngineManager::refreshInputDevicesAndAssignments()
{
    if (! sessionAudioOpen || edit == nullptr)
        return;

    audioDevices.handleUpdateNowIfNeeded();
    enableAllWaveInputDevices();
    enableAllMidiInputDevices();
    allocatePlaybackContextUnlessRendering();
    syncTrackInputAssignments(false);

    if (pendingDevicePosition.has_value())
    {
        edit->getTransport().setPosition(*pendingDevicePosition);
        pendingDevicePosition.reset();
    }
}

bool EngineManager::isHardwareInputWanted(bool includeMonitoring) const
{
    if (edit == nullptr)
        return false;

    for (auto* track : audioengine::getAudioTracks(*edit))
    {
        auto key = nativeKeyOf(*track);
        auto route = inputRoutes.count(key) > 0 ? inputRoutes.at(key) : juce::var();
        if (route.getProperty("type", {}).toString() != "device")
            continue;
        auto armed = armedTracks.count(key) > 0 && armedTracks.at(key);
        auto monitored = monitoredTracks.count(key) > 0 && monitoredTracks.at(key);
        if (armed || (includeMonitoring && monitored))
            return true;
    }
    return false;
}

juce::String EngineManager::noAudioInputArmRefusal(AudioTrack& track) const
{
    auto key = nativeKeyOf(track);
    auto route = inputRoutes.count(key) > 0 ? inputRoutes.at(key) : juce::var();
    if (route.getProperty("type", {}).toString() != "device")
        return {};

    auto& deviceManager = const_cast<EngineManager*>(this)->getAudioDeviceManager();
    if (deviceManager.getCurrentAudioDevice() == nullptr || deviceManager.getAudioDeviceSetup().inputDeviceName.isNotEmpty())
        return {};

    return track.getName()
           + " can't be record-enabled because Tarnvelle Pro has no audio input. Choose an input in File > Session "
             "Settings > Audio Input, then record-enable it again.";
}

void EngineManager::updateLowLatencyMonitoringState() {}

void EngineManager::panicAllInstrumentTracks()
{
    if (edit == nullptr)
        return;

    for (auto* track : audioengine::getAudioTracks(*edit))
        if (isMidiTrack(*track))
            for (int channel = 1; channel <= 16; ++channel)
                track->injectLiveMidiMessage(juce::MidiMessage::allNotesOff(channel));
}

void EngineManager::virtualMidiAllNotesOff()
{
    if (edit != nullptr)
    {
        for (auto& [key, notes] : heldKeyboardNotes)
            if (auto* track = findTrackByNativeKey(key))
                for (auto note : notes)
                    track->injectLiveMidiMessage(juce::MidiMessage::noteOff(1, note));
    }
    heldKeyboardNotes.clear();
}

void EngineManager::syncTrackMuteFlag(AudioTrack& track)
{
    if (! track.state.hasProperty(props::tvUserMuted))
        track.state.setProperty(props::tvUserMuted, track.isMuted(false), nullptr);

    auto muted = (bool) track.state.getProperty(props::tvUserMuted);
    if (track.isMuted(false) != muted)
        track.setMute(muted);
}

void EngineManager::applyLaneToCurveOnly(const juce::var& lane)
{
    juce::ignoreUnused(lane);
}

void EngineManager::syncMuteFlagsForLane(const juce::var& lane)
{
    juce::ignoreUnused(lane);
}

juce::var EngineManager::setMidiRecordSettings(const juce::var& settings)
{
    midiRecordSettings.merge = (bool) settings.getProperty("merge", false);
    midiRecordSettings.mergeReleaseMode = juce::jlimit(0, 2, (int) settings.getProperty("mergeReleaseMode", 2));
    midiRecordSettings.waitForNote = (bool) settings.getProperty("waitForNote", false);
    midiRecordSettings.inputFilterMode = juce::jlimit(0, 2, (int) settings.getProperty("inputFilterMode", 0));
    midiRecordSettings.inputFilterTypes.clear();
    if (auto* types = settings.getProperty("inputFilterTypes", {}).getArray())
        for (auto& t : *types)
            midiRecordSettings.inputFilterTypes.add((int) t);
    applyMidiMergeToInputs();

    auto* o = new juce::DynamicObject();
    o->setProperty("success", true);
    return juce::var(o);
}
