/*
 * Keeps a peak and an RMS level meter on a plug-in list and puts them on either side of the fader.
 * A flag on the plug-in's state tells the two kinds apart, and addMissing builds on find to create
 * only what is absent. Placement moves children of the list's ValueTree and then reads the list
 * again, so it relies on the list following its tree. No undo manager is passed with these state
 * changes, so none becomes an undo step.
 */
#include "engine/MeterTaps.h"

#include "audioengine/plugins/PluginList.h"
#include "audioengine/plugins/builtin/LevelMeterPlugin.h"
#include "audioengine/plugins/builtin/VolumeAndPanPlugin.h"
#include "engine/EditProperties.h"

using audioengine::LevelMeasurer;
using audioengine::LevelMeterPlugin;

namespace
{
const juce::Identifier& modeKey()
{
    static const juce::Identifier key { "mode" }; // made once, not looked up per frame
    return key;
}

// The measurer of an RMS meter runs in RMS mode; the state says so too, so
// that a copy of the edit measures the same way.
void putIntoRmsMode(LevelMeterPlugin& meter)
{
    // Both writes happen only on a difference, so calling this on a meter already in RMS mode
    // touches neither the measurer nor the edit's state.
    if (meter.measurer.getMode() != LevelMeasurer::Mode::rms)
        meter.measurer.setMode(LevelMeasurer::Mode::rms);
    if ((int) meter.state.getProperty(modeKey(), 0) != 1)
        meter.state.setProperty(modeKey(), 1, nullptr);
}

LevelMeterPlugin* append(audioengine::PluginList& list, const juce::ValueTree& state)
{
    // The cast answers null both for a refused insert and for a plug-in of another type. The
    // counted reference ends with this statement, so the raw pointer is good only while something
    // else holds the plug-in.
    return dynamic_cast<LevelMeterPlugin*>(list.insertPlugin(state, -1).get());
}
} // namespace

bool MeterTaps::isRmsMeter(const LevelMeterPlugin& meter)
{
    return (bool) meter.state.getProperty(tarnvelle::props::tvRmsMeter, false);
}

MeterTaps::Found MeterTaps::find(const audioengine::PluginList& list)
{
    Found found;
    for (auto* plugin : list)
        if (auto* meter = dynamic_cast<LevelMeterPlugin*>(plugin))
        {
            // A meter without the flag counts as the peak meter. The first of each kind wins, and
            // further ones are ignored.
            auto& slot = isRmsMeter(*meter) ? found.rms : found.peak;
            if (slot == nullptr)
                slot = meter;
            if (found.peak != nullptr && found.rms != nullptr)
                break;
        }
    return found;
}

MeterTaps::Found MeterTaps::addMissing(audioengine::PluginList& list)
{
    auto found = find(list);
    if (found.peak == nullptr)
        found.peak = append(list, LevelMeterPlugin::create());

    if (found.rms != nullptr)
    {
        putIntoRmsMode(*found.rms);
    }
    else
    {
        // Flagged and in RMS mode before it is inserted, so the plug-in is
        // made measuring RMS and nothing about it changes afterwards.
        auto state = LevelMeterPlugin::create();
        state.setProperty(tarnvelle::props::tvRmsMeter, true, nullptr);
        state.setProperty(modeKey(), 1, nullptr);
        found.rms = append(list, state);
    }
    return found;
}

void MeterTaps::place(audioengine::PluginList& list, bool beforeFader)
{
    const auto faderIndex = [&list] {
        for (int i = 0; i < list.size(); ++i)
            if (dynamic_cast<audioengine::VolumeAndPanPlugin*>(list[i]) != nullptr)
                return i;
        return -1;
    };

    auto f = faderIndex();
    if (f < 0)
        return;

    // Collected before anything moves, because moving children reorders the list that this loop
    // walks.
    juce::Array<LevelMeterPlugin*> meters;
    for (auto* plugin : list)
        if (auto* meter = dynamic_cast<LevelMeterPlugin*>(plugin))
            meters.add(meter);

    auto& state = list.state;
    for (auto* meter : meters)
    {
        const auto m = list.indexOf(meter);
        if ((m < f) == beforeFader)
            continue;

        const auto from = state.indexOf(meter->state);
        if (from < 0)
            continue;

        if (beforeFader)
        {
            // The meter sits behind the fader here, so taking the fader's index pushes the fader
            // back by one. With EQ, fader, peak, RMS the peak goes from 2 to 1, then the RMS from
            // 3 to 2, which keeps their order.
            state.moveChild(from, state.indexOf(list[f]->state), nullptr);
        }
        else
        {
            // The tree can hold children that are not plug-ins, so the target is the last PLUGIN
            // child, not the last child.
            int lastPlugin = from;
            for (int i = 0; i < state.getNumChildren(); ++i)
                if (state.getChild(i).hasType("PLUGIN"))
                    lastPlugin = i;
            state.moveChild(from, lastPlugin, nullptr);
        }
        // A move shifts the fader, and the next meter must be compared with its new index.
        f = faderIndex();
    }
}
