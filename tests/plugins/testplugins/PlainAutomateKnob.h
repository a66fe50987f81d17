// What TestPlainAutomate's editor does when its gain knob is turned
// (PlainAutomate.cpp): the plug-in takes the value and tells the host of it
// in decibels. On the thread an editor runs on, the message thread.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <pluginterfaces/vst2.x/aeffectx.h>

namespace tarnvelle::test::plugins
{
// False when the instance is no VST2 plug-in.
inline bool turnPlainAutomateKnob(juce::AudioPluginInstance& instance, float decibels)
{
    struct Turn : juce::ExtensionsVisitor
    {
        void visitVSTClient(const VSTClient& client) override
        {
            if (auto* effect = client.getAEffectPtr())
                turned = effect->dispatcher(effect, effVendorSpecific, 0, 0, nullptr, decibels) == 1;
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
