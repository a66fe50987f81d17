#pragma once

#include "audioengine/core/Time.h"

#include <juce_data_structures/juce_data_structures.h>
#include <juce_events/juce_events.h>
#include <atomic>
#include <memory>
#include <vector>

namespace audioengine
{
class AutomatableParameter;

// The automation of one parameter: POINT children (t seconds, v value in the
// parameter's range, c curve shape) of an AUTOMATIONCURVE under the plug-in's
// state. The tree node exists only while it has points or a bypass. Edits are
// written without undo. The audio thread reads an immutable copy of the
// points, published through an atomic pointer and retired safely.
class AutomationCurve : private juce::AsyncUpdater
{
public:
    struct Point { double time = 0; float value = 0, curve = 0; };
    using PointArray = std::vector<Point>;

    AutomationCurve (AutomatableParameter&, const juce::ValueTree& pluginState);
    ~AutomationCurve() override;

    int getNumPoints() const { return (int) points.size(); }
    TimePosition getPointTime (int index) const;
    float getPointValue (int index) const;
    float getPointCurve (int index) const;

    // A new point goes after existing points of equal time. Answers its index.
    int addPoint (TimePosition, float value, float curve, juce::UndoManager*);
    void removePoint (int index, juce::UndoManager*);
    void removeAllPoints (juce::UndoManager*);

    // The default without points; the first value before the first point and
    // the last after the last; linear between distinct times. At points of
    // equal time the value is right-continuous: from T on, the last one at T.
    float getValueAt (TimePosition, float defaultValue) const;
    static float getValueAt (const PointArray&, double time, float defaultValue) noexcept;

    bool isBypassed() const;
    void setBypass (bool);

    // The AUTOMATIONCURVE node (invalid while the curve has none).
    juce::ValueTree state;

    // Any thread: the points as last published (may be null).
    const PointArray* getPublishedPoints() const noexcept { return published.load (std::memory_order_acquire); }
    // Message thread: publishes pending edits now.
    void publishIfNeeded();

    // Any thread: a count that every publication of any curve raises (after
    // the new points are visible), so a processing thread can keep the list
    // of parameters that have points and look again only when it moved.
    static juce::uint64 getPublishGeneration() noexcept { return publishGeneration.load (std::memory_order_acquire); }

    // Called by the parameter when something in its plug-in's state changed.
    void pluginStateChanged();

private:
    AutomatableParameter& parameter;
    juce::ValueTree pluginState;
    PointArray points;
    std::unique_ptr<PointArray> current;
    std::atomic<const PointArray*> published { nullptr };
    std::atomic<bool> bypassed { false };
    static inline std::atomic<juce::uint64> publishGeneration { 0 };

    juce::ValueTree findState() const;
    juce::ValueTree getOrCreateState();
    void removeStateIfUnused();
    void readPointsFromState();
    void handleAsyncUpdate() override { publishIfNeeded(); }
};
} // namespace audioengine
