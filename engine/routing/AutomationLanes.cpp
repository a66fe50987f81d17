#include "engine/routing/AutomationLanes.h"

#include <cmath>

namespace tarnvelle::automation
{
namespace
{
juce::var targetOf(const juce::var& lane)
{
    return lane.isObject() ? lane.getProperty("target", {}) : juce::var();
}
} // namespace

juce::String getLaneId(const juce::var& lane)
{
    return lane.isObject() ? lane.getProperty("id", {}).toString() : juce::String();
}

juce::String getLaneTrackId(const juce::var& lane)
{
    return lane.isObject() ? lane.getProperty("trackId", {}).toString() : juce::String();
}

bool laneHasPointsAndPlays(const juce::var& lane)
{
    if (! lane.isObject() || (bool) lane.getProperty("bypassed", false))
        return false;
    auto* points = lane.getProperty("points", {}).getArray();
    return points != nullptr && ! points->isEmpty();
}

bool laneIsMuteOf(const juce::var& lane, const juce::String& targetType)
{
    const auto target = targetOf(lane);
    return target.isObject() && target.getProperty("type", {}).toString() == targetType
           && target.getProperty("parameterId", {}).toString() == "mute";
}

bool laneIsDecibels(const juce::var& lane)
{
    const auto target = targetOf(lane);
    const auto type = target.getProperty("type", {}).toString();
    const auto parameter = target.getProperty("parameterId", {}).toString();
    return (type == "TRACK" && parameter == "volume") || (type == "SEND" && parameter == "level");
}

float laneValueToParameter(const juce::var& lane, double value)
{
    if (! laneIsDecibels(lane))
        return (float) value;
    if (! (value > -100.0) || std::isnan(value))
        return 0.0f;
    // The fader ends at +6 dB: a louder value holds there instead of growing
    // past the fader's range (or overflowing to infinity).
    return std::min(1.0f, std::exp(((float) std::min(value, 6.0) - 6.0f) * 0.05f));
}

int laneChannelIndex(const juce::var& lane)
{
    const auto index = targetOf(lane).getProperty("channelIndex", 0);
    if (! (index.isInt() || index.isInt64() || index.isDouble()))
        return 0;
    const auto number = (double) index;
    return std::isfinite(number) ? (int) juce::jlimit(-1.0e9, 1.0e9, number) : 0;
}
} // namespace tarnvelle::automation
