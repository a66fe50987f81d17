#pragma once

#include <juce_core/juce_core.h>

#include <optional>

class EngineManager;

namespace audioengine
{
class AudioTrack;
class Plugin;
} // namespace audioengine

// Key (side-chain) inputs of inserts: which plug-ins take one, which sources
// are refused, the wiring, the stored source and its description.
namespace tarnvelle::keyinput
{
bool takesKeyInput(audioengine::Plugin&);
// A refusal text, or none when the source (an app track id) is acceptable;
// an empty source id asks to clear the key input.
std::optional<juce::String> refusal(EngineManager&, audioengine::Plugin&, const juce::String& sourceTrackId);
// A refusal text (nothing changed), or none after setting or clearing.
std::optional<juce::String> setKeyInput(EngineManager&, audioengine::Plugin&, const juce::String& sourceTrackId);
// Clears, then sets from {kind "track", trackId}; refusals are dropped.
void restoreKeyInput(EngineManager&, audioengine::Plugin&, const juce::var& description);
// Adds "supportsKeyInput" and, when set, "keyInput" {kind, trackId}.
void describeKeyInput(EngineManager&, audioengine::Plugin&, juce::DynamicObject& json);
// True when a's audio reaches b through outputs, aux sends or key inputs.
bool trackFeeds(EngineManager&, audioengine::AudioTrack& a, audioengine::AudioTrack& b);
} // namespace tarnvelle::keyinput
