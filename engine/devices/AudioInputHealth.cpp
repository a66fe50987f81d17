#include "engine/devices/AudioInputHealth.h"

void AudioInputHealth::InputSignalProbe::audioDeviceIOCallbackWithContext(const float* const*, int, float* const* outputs,
                                                                          int numOutputs, int numSamples,
                                                                          const juce::AudioIODeviceCallbackContext&)
{
    // A callback beside the engine's: it must not add anything to the output.
    for (int ch = 0; ch < numOutputs; ++ch)
        if (outputs[ch] != nullptr)
            juce::FloatVectorOperations::clear(outputs[ch], numSamples);
    blocksSeen.fetch_add(1, std::memory_order_relaxed);
}

AudioInputHealth::~AudioInputHealth()
{
    stopTimer();
    detachProbe();
}

void AudioInputHealth::attachProbe(juce::AudioDeviceManager& manager)
{
    detachProbe();
    manager.addAudioCallback(&probe);
    attachedTo = &manager;
}

void AudioInputHealth::detachProbe()
{
    if (attachedTo != nullptr)
        attachedTo->removeAudioCallback(&probe);
    attachedTo = nullptr;
}

void AudioInputHealth::timerCallback()
{
    if (contextFunction)
        lastContext = contextFunction();
}
