#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <atomic>

namespace audioengine::test
{
// A hosted parameter as a format reports it: an id (possibly empty), a name,
// a 0..1 value and whether the host may automate it.
class TestHostedParameter : public juce::HostedAudioProcessorParameter
{
public:
    TestHostedParameter (juce::String parameterID, juce::String parameterName, float defaultValue, bool automatable = true)
        : id (std::move (parameterID)), name (std::move (parameterName)), defaultVal (defaultValue), value (defaultValue),
          canAutomate (automatable)
    {}

    juce::String getParameterID() const override { return id; }
    float getValue() const override { return value.load(); }
    void setValue (float v) override { value = v; }
    float getDefaultValue() const override { return defaultVal; }
    juce::String getName (int maximumLength) const override { return name.substring (0, maximumLength); }
    juce::String getLabel() const override { return {}; }
    float getValueForText (const juce::String& text) const override { return text.getFloatValue(); }
    bool isAutomatable() const override { return canAutomate; }

    // The plug-in's own change, told to the host like a plug-in does.
    void changeFromPlugin (float v) { setValueNotifyingHost (v); }

    const juce::String id, name;
    const float defaultVal;
    std::atomic<float> value;
    const bool canAutomate;
};
} // namespace audioengine::test
