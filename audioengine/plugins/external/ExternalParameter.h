#pragma once

#include "audioengine/plugins/AutomatableParameter.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <atomic>

namespace audioengine
{
class ExternalPlugin;

// The engine side of one automatable parameter of a hosted plug-in, on the
// hosted value's own 0..1 scale. Values the engine writes (setParameter, an
// automation curve) reach the hosted parameter; values the plug-in changes,
// on whatever thread it changes them, reach the current value and the
// listeners on that thread, and so do its gestures, in the order it makes them.
class ExternalParameter : public AutomatableParameter,
                          private juce::AudioProcessorParameter::Listener
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<ExternalParameter>;

    ExternalParameter (ExternalPlugin&, juce::AudioProcessorParameter& hosted, const juce::String& paramID);
    ~ExternalParameter() override;

    juce::AudioProcessorParameter* getHostedParameter() const noexcept { return hosted; }
    int getHostedIndex() const noexcept { return hostedIndex; }

    // Processing thread: a value an automation curve set since the last call
    // goes on to the hosted parameter.
    void pushCurrentValueToHosted() noexcept;

    // Message thread, before the instance goes: stops listening to it. Any
    // call the plug-in is making into this parameter has ended on return.
    void detachFromHosted();

private:
    juce::AudioProcessorParameter* hosted;
    const int hostedIndex;
    // What the hosted parameter holds as far as the processing thread knows:
    // what it last pushed there, or what the plug-in last reported (stored
    // after the current value, and read before it).
    std::atomic<float> valueInHosted;

    void writeValueToTarget (float) override;
    void parameterValueChanged (int, float) override;
    void parameterGestureChanged (int, bool) override;
};
} // namespace audioengine
