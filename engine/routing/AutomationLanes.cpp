#include "engine/routing/AutomationLanes.h"

#include <cmath>

namespace tarnvelle::automation
{
namespace
{
// Made once: a property read by a literal would look the name up in the
// string pool on every call, and lane passes read thousands.
const juce::Identifier targetKey("target"), idKey("id"), trackIdKey("trackId"), bypassedKey("bypassed"), pointsKey("points"),
    typeKey("type"), parameterIdKey("parameterId"), channelIndexKey("channelIndex");

juce::var targetOf(const juce::var& lane)
{
    return lane.isObject() ? lane.getProperty(targetKey, {}) : juce::var();
}
} // namespace

juce::String getLaneId(const juce::var& lane)
{
    return lane.isObject() ? lane.getProperty(idKey, {}).toString() : juce::String();
}

juce::String getLaneTrackId(const juce::var& lane)
{
    return lane.isObject() ? lane.getProperty(trackIdKey, {}).toString() : juce::String();
}

bool laneHasPointsAndPlays(const juce::var& lane)
{
    if (! lane.isObject() || (bool) lane.getProperty(bypassedKey, false))
        return false;
    auto* points = lane.getProperty(pointsKey, {}).getArray();
    return points != nullptr && ! points->isEmpty();
}

bool laneIsMuteOf(const juce::var& lane, const juce::String& targetType)
{
    const auto target = targetOf(lane);
    return target.isObject() && target.getProperty(typeKey, {}).toString() == targetType
           && target.getProperty(parameterIdKey, {}).toString() == "mute";
}

bool laneIsDecibels(const juce::var& lane)
{
    const auto target = targetOf(lane);
    const auto type = target.getProperty(typeKey, {}).toString();
    const auto parameter = target.getProperty(parameterIdKey, {}).toString();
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
    const auto index = targetOf(lane).getProperty(channelIndexKey, 0);
    if (! (index.isInt() || index.isInt64() || index.isDouble()))
        return 0;
    const auto number = (double) index;
    return std::isfinite(number) ? (int) juce::jlimit(-1.0e9, 1.0e9, number) : 0;
}
} // namespace tarnvelle::automation
