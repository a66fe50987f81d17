#include "audioengine/plugins/external/ExternalParameter.h"
#include "audioengine/plugins/external/ExternalPlugin.h"

namespace audioengine
{
namespace
{
float clampedValueOf (const juce::AudioProcessorParameter& p)
{
    auto v = p.getValue();
    return std::isfinite (v) ? juce::jlimit (0.0f, 1.0f, v) : 0.0f;
}
} // namespace

ExternalParameter::ExternalParameter (ExternalPlugin& owner, juce::AudioProcessorParameter& p, const juce::String& id)
    : AutomatableParameter (id, p.getName (1024).trim(), owner, { 0.0f, 1.0f }),
      hosted (&p), hostedIndex (p.getParameterIndex()), valueInHosted (clampedValueOf (p))
{
    setValueFromTarget (valueInHosted.load());

    valueToStringFunction = [this] (float v)
    {
        return hosted != nullptr ? hosted->getText (juce::jlimit (0.0f, 1.0f, v), 128) : juce::String (v, 3);
    };

    stringToValueFunction = [this] (const juce::String& text)
    {
        return hosted != nullptr ? hosted->getValueForText (text) : text.getFloatValue();
    };

    hosted->addListener (this);
}

ExternalParameter::~ExternalParameter()
{
    detachFromHosted();
}

void ExternalParameter::detachFromHosted()
{
    if (hosted != nullptr)
    {
        hosted->removeListener (this);
        hosted = nullptr;
    }
}

void ExternalParameter::writeValueToTarget (float value)
{
    // The base value is already stored and the current one follows: a curve
    // that stops driving the parameter falls back to this same value.
    valueInHosted.store (value);

    if (hosted != nullptr && hosted->getValue() != value)
        hosted->setValue (value);
}

void ExternalParameter::pushCurrentValueToHosted() noexcept
{
    // Only a curve changes the current value on the processing thread.
    auto* points = getCurve().getPublishedPoints();

    if (points == nullptr || points->empty() || hosted == nullptr)
        return;

    auto known = valueInHosted.load();
    auto current = getCurrentValue();

    // A change the plug-in made meanwhile wins over this block's value.
    if (current != known && valueInHosted.compare_exchange_strong (known, current))
        hosted->setValue (current);
}

void ExternalParameter::parameterValueChanged (int, float reported)
{
    // What a plug-in passes with its news need not be on the 0..1 scale (VST2
    // plug-ins built on some frameworks pass their own units): the value is
    // read back from the plug-in, and the report is taken only without one.
    auto newValue = hosted != nullptr ? hosted->getValue() : reported;

    if (! std::isfinite (newValue))
        newValue = reported;

    if (! std::isfinite (newValue))
        return;

    newValue = juce::jlimit (0.0f, 1.0f, newValue);
    setValueFromTarget (newValue);
    valueInHosted.store (newValue);
}

void ExternalParameter::parameterGestureChanged (int, bool gestureIsStarting)
{
    if (gestureIsStarting)
        parameterChangeGestureBegin();
    else
        parameterChangeGestureEnd();
}
} // namespace audioengine
