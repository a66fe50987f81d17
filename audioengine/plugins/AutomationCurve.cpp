/*
 * Turns the points stored in a plug-in's state into a time-sorted array and hands read-only copies
 * of it to the processing threads. Point edits go to the tree alone; the parameter then calls
 * pluginStateChanged, which finds the node again, re-reads the points and schedules a publication.
 * So the message thread's array follows the tree at once, and the published copy a little later,
 * or immediately through publishIfNeeded. addPoint counts on the re-read having happened by the
 * time its tree write returns.
 */
#include "audioengine/plugins/AutomationCurve.h"
#include "audioengine/core/Identifiers.h"
#include "audioengine/engine/Engine.h"
#include "audioengine/model/Edit.h"
#include "audioengine/plugins/AutomatableParameter.h"
#include "audioengine/plugins/Plugin.h"

#include <algorithm>

namespace audioengine
{
AutomationCurve::AutomationCurve (AutomatableParameter& p, const juce::ValueTree& plugin)
    : parameter (p), pluginState (plugin)
{
    state = findState();
    readPointsFromState();
    publishIfNeeded();
}

AutomationCurve::~AutomationCurve()
{
    // A queued callback must not run on a destroyed curve. The generation goes up after the
    // pointer is cleared, so a thread that sees the new count also sees null.
    cancelPendingUpdate();
    published.store (nullptr);
    publishGeneration.fetch_add (1, std::memory_order_acq_rel);
}

juce::ValueTree AutomationCurve::findState() const
{
    for (auto child : pluginState)
        if (child.hasType (IDs::AUTOMATIONCURVE) && child.getProperty (IDs::paramID).toString() == parameter.paramID)
            return child;

    return {};
}

juce::ValueTree AutomationCurve::getOrCreateState()
{
    if (! state.isValid() || state.getParent() != pluginState)
    {
        state = findState();

        if (! state.isValid())
        {
            juce::ValueTree v (IDs::AUTOMATIONCURVE);
            // The ID is set before the node is attached, so listeners called by appendChild can
            // already match it in findState.
            v.setProperty (IDs::paramID, parameter.paramID, nullptr);
            pluginState.appendChild (v, nullptr);
            state = v;
        }
    }

    return state;
}

void AutomationCurve::removeStateIfUnused()
{
    // An empty node that still carries a bypass is kept, since the flag has no other place in the
    // tree.
    if (state.isValid() && state.getNumChildren() == 0 && ! (bool) state.getProperty (IDs::bypass, false))
        pluginState.removeChild (state, nullptr);
}

void AutomationCurve::readPointsFromState()
{
    points.clear();

    if (! state.isValid())
    {
        bypassed = false;
        return;
    }

    bypassed = (bool) state.getProperty (IDs::bypass, false);
    points.reserve ((size_t) state.getNumChildren());

    for (auto p : state)
    {
        if (! p.hasType (IDs::POINT))
            continue;

        auto t = (double) p.getProperty (IDs::t);
        auto v = (float) (double) p.getProperty (IDs::v);

        // A stored point without a usable time or value is skipped, not played.
        if (std::isfinite (t) && std::isfinite (v))
            points.push_back ({ t, v, (float) (double) p.getProperty (IDs::c, 0.0) });
    }

    // Stable, so points of equal time keep their child order; the jump in getValueAt and the index
    // mapping in removePoint depend on it.
    std::stable_sort (points.begin(), points.end(), [] (const Point& a, const Point& b) { return a.time < b.time; });
}

void AutomationCurve::pluginStateChanged()
{
    auto found = findState();

    if (found != state)
        state = found;

    readPointsFromState();
    // Several edits in a row leave one pending update, so the array is copied once for the batch.
    triggerAsyncUpdate();
}

void AutomationCurve::publishIfNeeded()
{
    cancelPendingUpdate();

    auto next = std::make_unique<PointArray> (points);
    // The new array is visible before the old one is given up. A processing thread may still be
    // reading the old one, so it goes to the engine's retirement instead of being deleted here.
    published.store (next.get(), std::memory_order_release);
    publishGeneration.fetch_add (1, std::memory_order_acq_rel);

    if (current != nullptr)
    {
        if (auto* plugin = parameter.getPlugin())
            plugin->edit.engine.getRetirement().retire (std::move (current));
        else
            current.reset();
    }

    current = std::move (next);
}

TimePosition AutomationCurve::getPointTime (int index) const
{
    return juce::isPositiveAndBelow (index, getNumPoints()) ? TimePosition::fromSeconds (points[(size_t) index].time) : TimePosition();
}

float AutomationCurve::getPointValue (int index) const
{
    return juce::isPositiveAndBelow (index, getNumPoints()) ? points[(size_t) index].value : 0.0f;
}

float AutomationCurve::getPointCurve (int index) const
{
    return juce::isPositiveAndBelow (index, getNumPoints()) ? points[(size_t) index].curve : 0.0f;
}

int AutomationCurve::addPoint (TimePosition time, float value, float curve, juce::UndoManager*)
{
    if (! std::isfinite (time.inSeconds()) || ! std::isfinite (value))
        return -1;

    auto s = getOrCreateState();

    // After every point of equal or earlier time, so insertion order is kept.
    int childIndex = s.getNumChildren();

    // With children at 0, 1, 1 and 2 s, a point at 1 s steps back past the 2 only and goes in as
    // child 3. The count below then finds four points at or before 1 s and answers index 3.
    while (childIndex > 0 && (double) s.getChild (childIndex - 1).getProperty (IDs::t) > time.inSeconds())
        --childIndex;

    juce::ValueTree p (IDs::POINT, { { IDs::t, time.inSeconds() }, { IDs::v, value }, { IDs::c, std::isfinite (curve) ? curve : 0.0f } });
    s.addChild (p, childIndex, nullptr);

    int index = 0;

    while (index < getNumPoints() && points[(size_t) index].time <= time.inSeconds())
        ++index;

    return juce::jmax (0, index - 1);
}

void AutomationCurve::removePoint (int index, juce::UndoManager*)
{
    if (! state.isValid() || ! juce::isPositiveAndBelow (index, getNumPoints()))
        return;

    // The index counts points in time order; map it back to its child the
    // same way the points were read (stable by time, unusable ones skipped).
    std::vector<std::pair<double, int>> order;

    for (int i = 0; i < state.getNumChildren(); ++i)
    {
        auto p = state.getChild (i);
        auto t = (double) p.getProperty (IDs::t);

        if (p.hasType (IDs::POINT) && std::isfinite (t) && std::isfinite ((double) p.getProperty (IDs::v)))
            order.push_back ({ t, i });
    }

    // Children at 2, 0 and 1 s sort to child 1, child 2, child 0, so index 0 removes child 1. The
    // filter above has to match readPointsFromState, or the indices would shift.
    std::stable_sort (order.begin(), order.end(), [] (auto& x, auto& y) { return x.first < y.first; });

    if (juce::isPositiveAndBelow (index, (int) order.size()))
        state.removeChild (order[(size_t) index].second, nullptr);

    removeStateIfUnused();
}

void AutomationCurve::removeAllPoints (juce::UndoManager*)
{
    if (! state.isValid())
        return;

    for (int i = state.getNumChildren(); --i >= 0;)
        if (state.getChild (i).hasType (IDs::POINT))
            state.removeChild (i, nullptr);

    removeStateIfUnused();
}

float AutomationCurve::getValueAt (const PointArray& pts, double t, float defaultValue) noexcept
{
    if (pts.empty())
        return defaultValue;

    // Needs points sorted by time. This finds the first point strictly later than t, so p0.time <=
    // t < p1.time and the divisor below is positive. Points (1 s, 0.2) and (3 s, 0.6) at 1.5 s
    // give alpha 0.25 and value 0.3.
    auto it = std::upper_bound (pts.begin(), pts.end(), t, [] (double x, const Point& p) { return x < p.time; });

    if (it == pts.begin())
        return pts.front().value;

    if (it == pts.end())
        return pts.back().value;

    auto& p1 = *it;
    auto& p0 = *(it - 1);
    auto alpha = (t - p0.time) / (p1.time - p0.time);
    return (float) (p0.value + (p1.value - p0.value) * alpha);
}

float AutomationCurve::getValueAt (TimePosition t, float defaultValue) const
{
    return getValueAt (points, t.inSeconds(), defaultValue);
}

bool AutomationCurve::isBypassed() const
{
    return bypassed.load();
}

void AutomationCurve::setBypass (bool shouldBypass)
{
    if (shouldBypass == isBypassed())
        return;

    // Off is stored as a missing property, so lifting the bypass from a curve without points lets
    // its node go too.
    if (shouldBypass)
        getOrCreateState().setProperty (IDs::bypass, true, nullptr);
    else if (state.isValid())
    {
        state.removeProperty (IDs::bypass, nullptr);
        removeStateIfUnused();
    }

    bypassed = shouldBypass;
}
} // namespace audioengine
