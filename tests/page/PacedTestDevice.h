#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <functional>

namespace tarnvelle::test
{
// A device type paced in real time (or stepped by the test), 48 kHz in
// blocks of 480, with one stereo output "<stem> Out" and input "<stem> In".
// Registered before the window
// builds its device types, and chosen as the saved driver, it is the device
// the page's own start-up opens. Unregistered when it goes.
struct PacedTestDevice
{
    struct Options
    {
        juce::String typeName;
        juce::String portStem;
        int loopbackDelay = -1; // from 0: the input hears the output this many samples later
        std::function<void(const juce::AudioBuffer<float>&, int channels, int samples)> outputTap {};
        // Stepped: no block runs until the test calls the device's step(), so
        // that it knows the sample each gesture lands at.
        bool stepped = false;
        int outputLatency = 0;
    };

    explicit PacedTestDevice(Options options);
    ~PacedTestDevice();

    PacedTestDevice(const PacedTestDevice&) = delete;
    PacedTestDevice& operator=(const PacedTestDevice&) = delete;
};
} // namespace tarnvelle::test
