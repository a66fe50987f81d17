// Session audio devices: what the engine session relies on. The session
// audio subsystem fills in opening, recovery and the sample-rate block.
#include "engine/EngineManager.h"

#include "audioengine/devices/DeviceManager.h"

#include <iostream>

namespace
{
void logSessionAudio(const juce::String& line)
{
    std::cout << line << std::endl;
    juce::Logger::writeToLog(line);
}
} // namespace

void EngineManager::closeSessionAudioDevices()
{
    audioDevices.closeDevices();
    sessionAudioOpen = false;
    dropoutNoticeGiven = false;
    inputInUse.clear();
    if (trackListChangedHooks[0])
        trackListChangedHooks[0]();
}

juce::String EngineManager::openDefaultSessionAudio()
{
    auto& engineDevices = audioDevices.getEngineDeviceManager();

    // A device lost while playing has already stopped the transport in the
    // engine; the session only forgets that its audio is open.
    engineDevices.onDeviceError = [this](const juce::String& error)
    {
        sessionAudioOpen = false;
        deviceSetupReady = false;
        logSessionAudio("[session-audio] The audio device stopped: " + error);
    };

    auto error = audioDevices.openDefaultDevice();
    sessionAudioOpen = error.isEmpty();

    if (sessionAudioOpen)
    {
        logSessionAudio("[session-audio] Opened '" + engineDevices.getCurrentDeviceName() + "' ("
                      + engineDevices.getCurrentDeviceTypeName() + ", "
                      + juce::String(engineDevices.getSampleRate(), 0) + " Hz, "
                      + juce::String(engineDevices.getBlockSize()) + " samples)");
        if (edit != nullptr)
            allocatePlaybackContextUnlessRendering();
    }
    else
    {
        logSessionAudio("[session-audio] No audio device could be opened: " + error);
    }

    return error;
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

