/*
 * Gives the device tests their common ground: a log recorder, a callback with a fixed output
 * value, and a fixture that opens a stepped device through the engine's DeviceManager. The order
 * of the set-up matters: the device type is registered and the setup XML stored before the manager
 * is initialised, since initialising looks for both. A test then drives the returned device
 * itself, while the error text and the clock stay in fields for later checks.
 */
#pragma once

#include "tests/audioengine_playback/PlaybackFixture.h"

#include "audioengine/devices/DeviceManager.h"
#include "audioengine/devices/PacedAudioDeviceType.h"

namespace audioengine::test
{
// Collects log lines, so tests can see what the engine reported.
struct CapturingLogger : public juce::Logger
{
    // The current logger is one process-wide pointer that JUCE does not own, so the destructor
    // clears it before this object goes away.
    CapturingLogger() { juce::Logger::setCurrentLogger (this); }
    ~CapturingLogger() override { juce::Logger::setCurrentLogger (nullptr); }
    // Lines may arrive from whichever thread logs, so writing and searching share the lock.
    void logMessage (const juce::String& m) override { const juce::ScopedLock sl (lock); lines.add (m); }
    bool contains (const juce::String& prefix)
    {
        const juce::ScopedLock sl (lock);
        for (auto& l : lines)
            if (l.startsWith (prefix))
                return true;
        return false;
    }
    juce::CriticalSection lock;
    juce::StringArray lines;
};

// Writes a constant into every output channel: a callback beside the engine's.
struct ConstantCallback : public juce::AudioIODeviceCallback
{
    explicit ConstantCallback (float v) : value (v) {}
    void audioDeviceIOCallbackWithContext (const float* const*, int, float* const* outs, int numOuts, int n,
                                           const juce::AudioIODeviceCallbackContext&) override
    {
        // Overwrites instead of adding: the framework hands each further callback its own scratch
        // buffer and sums it, so 0.25 here beside a clip of 0.5 comes out as 0.75.
        for (int ch = 0; ch < numOuts; ++ch)
            juce::FloatVectorOperations::fill (outs[ch], value, n);
        calls.fetch_add (1);
    }
    void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
    void audioDeviceStopped() override {}
    float value;
    std::atomic<int> calls { 0 };
};

struct DeviceFixture : public PlaybackFixture
{
    DeviceManager& devices() { return engine.getDeviceManager(); }

    static juce::XmlElement setupFor (const juce::String& type, const juce::String& output, const juce::String& input,
                                      double rate, int block)
    {
        juce::XmlElement e ("DEVICESETUP");
        e.setAttribute ("deviceType", type);
        e.setAttribute ("audioOutputDeviceName", output);
        e.setAttribute ("audioInputDeviceName", input);
        e.setAttribute ("audioDeviceRate", rate);
        e.setAttribute ("audioDeviceBufferSize", block);
        return e;
    }

    // Adds a paced type and opens its first devices; answers the open device.
    // The engine callback is timed by the type's stepped clock, so no block
    // overruns unless the test advances that clock inside it.
    PacedAudioDevice* openPaced (PacedAudioDeviceType::Options options = {}, double rate = 48000, int block = 128)
    {
        // Both names are copied out first, because options is moved from on the next line.
        auto output = options.outputNames[0], input = options.inputNames[0];
        auto type = std::make_unique<PacedAudioDeviceType> (std::move (options));
        // Taken while type still holds the object; the pointer is null once ownership has passed
        // to the device manager.
        pacedClock = &type->getClock();
        devices().setCallbackClock (pacedClock);
        devices().getAudioDeviceManager().addAudioDeviceType (std::move (type));
        engine.getPropertyStorage().setXmlProperty ("audio_device_setup",
                                                    setupFor (PacedAudioDeviceType::typeName, output, input, rate, block));
        // An empty text means success. It is kept because the return value only tells a test that
        // no device opened, not why.
        openError = devices().initialise (2, 2);
        return dynamic_cast<PacedAudioDevice*> (devices().getAudioDeviceManager().getCurrentAudioDevice());
    }

    juce::File constantStereo (float value, double rate, double seconds)
    {
        return writeWav ("constant", rate, 2, (int) (rate * seconds), [value] (int, int) { return value; });
    }

    juce::String openError;
    SteppedCallbackClock* pacedClock = nullptr;
};
} // namespace audioengine::test
