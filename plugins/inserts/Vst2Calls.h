#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <optional>

// The few pieces of the VST2 calling convention the host needs beyond what
// JUCE's VST2 host gives: the instance's dispatcher, reached through the
// instance's platform data. No VST2 header is used.
namespace tarnvelle::vst2
{
struct Effect
{
    std::int32_t magic;
    std::intptr_t (*dispatcher)(Effect*, std::int32_t opcode, std::int32_t index, std::intptr_t value, void* ptr, float opt);
};

inline constexpr std::int32_t effEditGetRect = 13;
inline constexpr std::int32_t effGetParamDisplay = 7;
inline constexpr std::int32_t effString2Parameter = 27;

// The instance's VST2 effect, or null when it is no VST2 plug-in.
Effect* effectOf(juce::AudioPluginInstance&);

// The size the plug-in's editor says it has now (effEditGetRect), when it
// says one.
std::optional<juce::Rectangle<int>> editorRect(juce::AudioPluginInstance&);
} // namespace tarnvelle::vst2
