/*
 * Holds a plugin parameter's base value, the one last written, beside its current value, which an
 * active automation curve may replace. Writes arrive through setParameter(), from the target, or
 * as changes to the plugin's state tree, and those that pass the finite check are clamped to the
 * range. While a curve is active, setParameter() and tree changes reach only the base value, and
 * updateToFollowCurve() moves the current one. An attached property, when there is one, takes
 * precedence over the stored base value.
 */
#include "audioengine/plugins/AutomatableParameter.h"
#include "audioengine/core/Identifiers.h"
#include "audioengine/model/Edit.h"
#include "audioengine/plugins/Plugin.h"

namespace audioengine
{
AutomatableParameter::AutomatableParameter (const juce::String& id, const juce::String& name, Plugin& owner,
                                            juce::NormalisableRange<float> range)
    : paramID (id), valueRange (range), plugin (&owner), paramName (name), pluginState (owner.state),
      curve (*this, owner.state)
{
    auto initial = valueRange.snapToLegalValue (valueRange.start);
    currentValue = initial;
    baseValue = initial;
    // Registered last, so no callback can arrive before both values are set. JUCE ties listeners
    // to this ValueTree object, not to the shared node, so removal must go through the same
    // member.
    pluginState.addListener (this);
}

AutomatableParameter::~AutomatableParameter()
{
    pluginState.removeListener (this);
}

// Unlike detachFromCurrentValue(), this copies nothing back: getCurrentBaseValue() then returns
// whatever baseValue last held.
void AutomatableParameter::detachFromPlugin()
{
    pluginState.removeListener (this);
    attachedValue = nullptr;
}

juce::String AutomatableParameter::getParameterShortName (int maxLength) const
{
    return paramName.substring (0, juce::jmax (0, maxLength));
}

float AutomatableParameter::getCurrentNormalisedValue() const noexcept
{
    auto range = valueRange;
    // updateToFollowCurve() stores the curve's result without clamping it, so the limit is applied
    // here: in a linear 0 to 10 range, 12 gives 1.0.
    return range.convertTo0to1 (juce::jlimit (range.start, range.end, getCurrentValue()));
}

float AutomatableParameter::getCurrentBaseValue() const
{
    if (attachedValue != nullptr)
        return attachedValue->get();

    return baseValue.load();
}

float AutomatableParameter::getDefaultValue() const
{
    return attachedValue != nullptr ? attachedValue->getDefault() : valueRange.start;
}

float AutomatableParameter::snapToState (float value) const
{
    auto range = valueRange;
    return range.snapToLegalValue (value);
}

void AutomatableParameter::setParameter (float value, juce::NotificationType notification)
{
    // Must precede the clamp: jlimit passes NaN through, as comparisons with it are false.
    if (! std::isfinite (value))
        return;

    value = juce::jlimit (valueRange.start, valueRange.end, value);
    baseValue = value;

    // If the property lives in pluginState, this write calls valueTreePropertyChanged() before it
    // returns. Without active automation, baseValueChangedInState() then updates currentValue and
    // tells the listeners, unless writingOwnValue is set.
    if (attachedValue != nullptr && attachedValue->get() != value)
    {
        // The tree listener follows this write; let it notify only when asked.
        const juce::ScopedValueSetter<bool> svs (writingOwnValue, notification == juce::dontSendNotification);
        *attachedValue = value;
    }

    if (isAutomationActive())
        return;

    // Stays outside the comparison below, because the tree callback may already have made
    // currentValue equal to value while the target has yet to receive it.
    writeValueToTarget (value);

    if (getCurrentValue() != value)
    {
        currentValue = value;

        if (notification != juce::dontSendNotification)
        {
            listeners.call ([this, value] (Listener& l) { l.parameterChanged (*this, value); });
            listeners.call ([this] (Listener& l) { l.currentValueChanged (*this); });
        }
    }
}

// Takes a value the target already has, so nothing is written back to it or to the attached
// property. Listeners are told even if the value is unchanged.
void AutomatableParameter::setValueFromTarget (float value) noexcept
{
    if (! std::isfinite (value))
        return;

    value = juce::jlimit (valueRange.start, valueRange.end, value);
    baseValue = value;
    currentValue = value;
    listeners.call ([this, value] (Listener& l) { l.parameterChanged (*this, value); });
    listeners.call ([this] (Listener& l) { l.currentValueChanged (*this); });
}


void AutomatableParameter::setNormalisedParameter (float normalised, juce::NotificationType n)
{
    auto range = valueRange;
    // In a linear 0 to 10 range, 0.25 sets 2.5 and 1.2 sets 10.
    setParameter (range.convertFrom0to1 (juce::jlimit (0.0f, 1.0f, normalised)), n);
}

void AutomatableParameter::attachToCurrentValue (juce::CachedValue<float>& v)
{
    // Only the address is kept, so v must stay alive until one of the detach methods runs.
    attachedValue = &v;
    auto value = v.get();

    if (std::isfinite (value))
    {
        baseValue = value;

        // Stopped, the audio thread moves the value to the curve's at the
        // play head from its next block on; until then it is the written one.
        if (! isAutomationActive() || ! plugin->edit.isPlaybackActive())
            currentValue = juce::jlimit (valueRange.start, valueRange.end, value);
    }
}

void AutomatableParameter::detachFromCurrentValue()
{
    // Copied before the pointer is cleared, so getCurrentBaseValue() gives the same result after
    // detaching.
    if (attachedValue != nullptr)
        baseValue = attachedValue->get();

    attachedValue = nullptr;
}

bool AutomatableParameter::isAutomationActive() const
{
    if (plugin == nullptr || curve.getNumPoints() == 0 || curve.isBypassed())
        return false;

    return plugin->edit.getAutomationReadEnabled();
}

void AutomatableParameter::updateToFollowCurve (TimePosition t)
{
    if (! isAutomationActive())
        return;

    // The base value goes in as the curve's fallback argument and is itself left alone, so it
    // survives automation.
    auto value = curve.getValueAt (t, getCurrentBaseValue());

    if (value != getCurrentValue())
    {
        currentValue = value;
        listeners.call ([this] (Listener& l) { l.currentValueChanged (*this); });
    }
}

void AutomatableParameter::parameterChangeGestureBegin()
{
    ++gestureCount;
    listeners.call ([this] (Listener& l) { l.parameterChangeGestureBegin (*this); });
}

void AutomatableParameter::parameterChangeGestureEnd()
{
    // An unmatched end leaves the count at zero, though listeners still hear of it.
    if (gestureCount.load() > 0)
        --gestureCount;

    listeners.call ([this] (Listener& l) { l.parameterChangeGestureEnd (*this); });
}

juce::String AutomatableParameter::valueToString (float value) const
{
    if (valueToStringFunction)
        return valueToStringFunction (value);

    return juce::String (value, 3);
}

// The caller must have checked that attachedValue is set.
void AutomatableParameter::baseValueChangedInState()
{
    // The attached property changed under us (restore, undo, a copy).
    auto value = attachedValue->get();

    if (! std::isfinite (value))
        return;

    value = juce::jlimit (valueRange.start, valueRange.end, value);
    baseValue = value;

    if (! isAutomationActive() && getCurrentValue() != value)
    {
        currentValue = value;

        // currentValue is already updated, so setParameter() finds no difference afterwards and
        // stays silent too.
        if (writingOwnValue)
            return;

        listeners.call ([this, value] (Listener& l) { l.parameterChanged (*this, value); });
        listeners.call ([this] (Listener& l) { l.currentValueChanged (*this); });
    }
}

void AutomatableParameter::valueTreePropertyChanged (juce::ValueTree& v, const juce::Identifier& property)
{
    if (v == pluginState)
    {
        if (attachedValue != nullptr && property == attachedValue->getPropertyID())
        {
            // The CachedValue refreshes itself through its own tree listener, which may run after
            // this one, so it is updated here before being read.
            attachedValue->forceUpdateOfCachedValue();
            baseValueChangedInState();
        }

        return;
    }

    if (v.hasType (IDs::AUTOMATIONCURVE) || v.hasType (IDs::POINT))
    {
        // The curve is told first, so listeners that query it do so after it has heard of the
        // change.
        curve.pluginStateChanged();
        listeners.call ([this] (Listener& l) { l.curveHasChanged (*this); });
    }
}

void AutomatableParameter::valueTreeChildAdded (juce::ValueTree&, juce::ValueTree& child)
{
    if (child.hasType (IDs::AUTOMATIONCURVE) || child.hasType (IDs::POINT))
    {
        curve.pluginStateChanged();
        listeners.call ([this] (Listener& l) { l.curveHasChanged (*this); });
    }
}

void AutomatableParameter::valueTreeChildRemoved (juce::ValueTree&, juce::ValueTree& child, int)
{
    if (child.hasType (IDs::AUTOMATIONCURVE) || child.hasType (IDs::POINT))
    {
        curve.pluginStateChanged();
        listeners.call ([this] (Listener& l) { l.curveHasChanged (*this); });
    }
}

void AutomatableParameter::valueTreeChildOrderChanged (juce::ValueTree& p, int, int)
{
    if (p.hasType (IDs::AUTOMATIONCURVE))
        curve.pluginStateChanged();
}
} // namespace audioengine
