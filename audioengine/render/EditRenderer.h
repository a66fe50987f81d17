#pragma once

#include "audioengine/render/RendererParameters.h"

#include <atomic>
#include <functional>
#include <memory>

namespace audioengine
{
class Programme;

// Offline rendering of an edit into a file, on a "Render" thread.
struct EditRenderer
{
    // The running render. Destroying it cancels and joins the thread.
    struct Handle
    {
        ~Handle();
        float getProgress() const { return progress.load(); }
        void cancel() { cancelled = true; }

        std::atomic<float> progress { 0.0f };
        std::atomic<bool> cancelled { false };
        std::unique_ptr<juce::Thread> thread;
    };

    // Message thread. The callback runs exactly once, on the render thread,
    // with the written file (empty without a destination) or an error text.
    static std::shared_ptr<Handle> render (const Renderer::Parameters&,
                                           std::function<void (juce::File written, juce::String error)> callback);

    // Called with every rendered block (a tap); may be set before render().
    using Tap = std::function<void (const juce::AudioBuffer<float>&, int numSamples)>;
    static std::shared_ptr<Handle> render (const Renderer::Parameters&, Tap tap,
                                           std::function<void (juce::File written, juce::String error)> callback);
};
} // namespace audioengine
