#pragma once

#include <juce_core/juce_core.h>

// Readers of the lane JSON the page sends: {id, trackId, target, points, bypassed}.
namespace tarnvelle::automation
{
// The lane's "id" or "trackId" as text; empty for a lane that is no object.
juce::String getLaneId(const juce::var& lane);
juce::String getLaneTrackId(const juce::var& lane);
// Not bypassed and at least one point.
bool laneHasPointsAndPlays(const juce::var& lane);
// The lane's target has this "type" ("TRACK" or "SEND") and "parameterId" "mute".
bool laneIsMuteOf(const juce::var& lane, const juce::String& targetType);
// TRACK "volume" and SEND "level" lanes carry decibels.
bool laneIsDecibels(const juce::var& lane);
// A lane value as the engine parameter takes it: decibel lanes become the
// fader position (0 at -100 dB and below, or for a value that is no number).
float laneValueToParameter(const juce::var& lane, double value);
// The target's "channelIndex", default 0.
int laneChannelIndex(const juce::var& lane);
} // namespace tarnvelle::automation
