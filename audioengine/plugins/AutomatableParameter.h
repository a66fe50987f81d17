#pragma once

#include "audioengine/plugins/AutomationCurve.h"

#include <juce_data_structures/juce_data_structures.h>
#include <atomic>
#include <functional>

namespace audioengine
{
class Plugin;

// One automatable value of a plug-in. Its base value lives in the plug-in's
// state (through an attached CachedValue); its current value, automation
// included, is an atomic that any thread may read.
class AutomatableParameter : public juce::ReferenceCountedObject,
                             private juce::ValueTree::Listener
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<AutomatableParameter>;

    AutomatableParameter (const juce::String& paramID, const juce::String& name, Plugin& owner,
                          juce::NormalisableRange<float> valueRange);
    ~AutomatableParameter() override;

    const juce::String paramID;
    const juce::NormalisableRange<float> valueRange;

    juce::String getParameterName() const { return paramName; }
    juce::String getParameterShortName (int maxLength) const;
    Plugin* getPlugin() const { return plugin; }

    // Any thread.
    float getCurrentValue() const noexcept { return currentValue.load (std::memory_order_relaxed); }
    float getCurrentNormalisedValue() const noexcept;
    // The written value, without automation.
    float getCurrentBaseValue() const;
    float getDefaultValue() const;

    // Message thread: writes the base value (into the tree when attached) and
    // the current value when no active curve drives it. Clamped to the range.
    void setParameter (float value, juce::NotificationType);
    void setNormalisedParameter (float normalised, juce::NotificationType);
    // The nearest step of the range's interval.
    float snapToState (float value) const;

    void attachToCurrentValue (juce::CachedValue<float>&);
    void detachFromCurrentValue();
    bool isAttached() const { return attachedValue != nullptr; }
    // The state property that holds the base value (invalid when not attached).
    juce::Identifier getAttachedPropertyID() const { return attachedValue != nullptr ? attachedValue->getPropertyID() : juce::Identifier(); }

    AutomationCurve& getCurve() { return curve; }
    const AutomationCurve& getCurve() const { return curve; }
    int getNumAutomationSources() const { return curve.getNumPoints() > 0 ? 1 : 0; }
    bool hasAutomationPoints() const { return curve.getNumPoints() > 0; }

    // A curve drives the value when the edit reads automation and the curve
    // has points and is not bypassed: while playing or rendering, and at the
    // play head while stopped.
    bool isAutomationActive() const;
    // Message thread: current = curve value at t, when the curve is active.
    void updateToFollowCurve (TimePosition);

    // Any thread: the written value without automation.
    float getBaseValueForAudio() const noexcept { return baseValue.load (std::memory_order_relaxed); }
    // Processing threads: the value a curve gives for this block.
    void setCurrentValueFromAutomation (float value) noexcept { currentValue.store (value, std::memory_order_relaxed); }

    void parameterChangeGestureBegin();
    void parameterChangeGestureEnd();
    bool isGestureActive() const { return gestureCount.load() > 0; }

    std::function<juce::String (float)> valueToStringFunction;
    std::function<float (const juce::String&)> stringToValueFunction;
    juce::String valueToString (float) const;

    // Listeners may be called off the message thread (hosted plug-ins).
    struct Listener
    {
        virtual ~Listener() = default;
        virtual void curveHasChanged (AutomatableParameter&) {}
        virtual void currentValueChanged (AutomatableParameter&) {}
        virtual void parameterChanged (AutomatableParameter&, float newValue) { juce::ignoreUnused (newValue); }
        virtual void parameterChangeGestureBegin (AutomatableParameter&) {}
        virtual void parameterChangeGestureEnd (AutomatableParameter&) {}
    };

    void addListener (Listener* l) { listeners.add (l); }
    void removeListener (Listener* l) { listeners.remove (l); }

    // For the owning plug-in's destruction: stop following the tree.
    void detachFromPlugin();

protected:
    // Called by setParameter (message thread) with the clamped value before
    // listeners hear of it, when no active curve drives the parameter. A
    // parameter that mirrors something outside the edit writes it here.
    virtual void writeValueToTarget (float) {}

    // Any thread: a value that changed outside the engine (a hosted plug-in
    // moved it). Sets the base and current values and tells the listeners on
    // the calling thread.
    void setValueFromTarget (float value) noexcept;

private:
    Plugin* plugin;
    juce::String paramName;
    juce::ValueTree pluginState;
    juce::CachedValue<float>* attachedValue = nullptr;
    std::atomic<float> currentValue { 0.0f }, baseValue { 0.0f };
    std::atomic<int> gestureCount { 0 };
    bool writingOwnValue = false;
    AutomationCurve curve;
    // Listeners may be called on any thread; the lock keeps adding and
    // removing safe against such calls, and a removal waits for them.
    juce::ListenerList<Listener, juce::Array<Listener*, juce::CriticalSection>> listeners;

    void baseValueChangedInState();

    void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override;
    void valueTreeChildAdded (juce::ValueTree&, juce::ValueTree&) override;
    void valueTreeChildRemoved (juce::ValueTree&, juce::ValueTree&, int) override;
    void valueTreeChildOrderChanged (juce::ValueTree&, int, int) override;
};
} // namespace audioengine
