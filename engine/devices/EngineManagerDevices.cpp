// Session audio devices: what the engine session relies on. The session
// audio subsystem fills in opening, recovery and the sample-rate block.
#include "engine/EngineManager.h"

void EngineManager::closeSessionAudioDevices()
{
    audioDevices.closeDevices();
    sessionAudioOpen = false;
    dropoutNoticeGiven = false;
    inputInUse.clear();
    if (trackListChangedHooks[0])
        trackListChangedHooks[0]();
}

juce::String EngineManager::describeSampleRateBlock() const
{
    return {};
}

juce::var EngineManager::serializeSampleRateBlock() const
{
    return {};
}

void EngineManager::stopTransportForSampleRateBlock()
{
    if (edit == nullptr)
        return;

    auto& transport = edit->getTransport();
    if (! transport.isPlaying() && ! transport.isRecording())
        return;

    if (recordingStopHooks[0])
        recordingStopHooks[0]();
    if (transport.isPlaying())
        transport.stop(false, false, true);
}

int EngineManager::installAsioDefaultDeviceRule(const juce::AudioIODeviceType&, bool, int innerDefault)
{
    // No driver family on this platform needs another default than its own.
    return innerDefault;
}

void EngineManager::stopActiveMidiPreview()
{
    if (previewSynth != nullptr)
        previewSynth->stopNote();
}
