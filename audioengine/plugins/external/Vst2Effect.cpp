/*
 * Reaches a VST2 instance's AEffect through the framework's extensions visitor and answers two
 * questions from it: whether there is one, and what latency it holds now.
 */
#include "audioengine/plugins/external/Vst2Effect.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <pluginterfaces/vst2.x/aeffect.h>

#include <atomic>

namespace audioengine::vst2
{
namespace
{
template <typename Fn>
void withEffect (juce::AudioPluginInstance& instance, Fn&& fn)
{
    struct Visitor : juce::ExtensionsVisitor
    {
        explicit Visitor (Fn& f) : fn (f) {}
        void visitVSTClient (const VSTClient& client) override
        {
            if (auto* effect = client.getAEffectPtr())
                fn (*effect);
        }
        Fn& fn;
    };

    Visitor visitor (fn);
    // Calls back before returning, so the visitor and the lambdas' captured locals can live on the
    // stack.
    instance.getExtensions (visitor);
}
} // namespace

bool isVst2 (juce::AudioPluginInstance& instance)
{
    bool found = false;
    withEffect (instance, [&] (AEffect&) { found = true; });
    return found;
}

int reportedLatency (juce::AudioPluginInstance& instance)
{
    // Stays -1 when the visitor finds no effect, which keeps that case apart from a reported
    // latency of 0.
    int latency = -1;
    // The plug-in writes it from its processing thread.
    withEffect (instance, [&] (AEffect& effect) { latency = std::atomic_ref<VstInt32> (effect.initialDelay).load (std::memory_order_relaxed); });
    return latency;
}
} // namespace audioengine::vst2
