// What TestPlainAutomate's editor does when its gain knob is turned
// (PlainAutomate.cpp): the plug-in takes the value and tells the host of it
// in decibels. On the thread an editor runs on, the message thread.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>

namespace tarnvelle::test::plugins
{
// False when the instance is no VST2 plug-in.
inline bool turnPlainAutomateKnob(juce::AudioPluginInstance& instance, float decibels)
{
    // The start of the VST2 effect structure: enough to call its dispatcher.
    struct Effect
    {
        std::int32_t magic;
        std::intptr_t (*dispatcher)(Effect*, std::int32_t opcode, std::int32_t index, std::intptr_t value, void* ptr, float opt);
    };
    static constexpr std::int32_t vendorSpecific = 50;

    struct Turn : juce::ExtensionsVisitor
    {
        void visitVSTClient(const VSTClient& client) override
        {
            if (auto* effect = reinterpret_cast<Effect*>(client.getAEffectPtr()))
                turned = effect->dispatcher(effect, vendorSpecific, 0, 0, nullptr, decibels) == 1;
        }
        float decibels = 0.0f;
        bool turned = false;
    };
    Turn turn;
    turn.decibels = decibels;
    instance.getExtensions(turn);
    return turn.turned;
}

// The knob's position on the host's 0..1 scale.
inline float plainAutomateNormalised(float decibels) { return (decibels + 60.0f) / 72.0f; }
} // namespace tarnvelle::test::plugins
