/*
 * Puts a polling thread behind the manager's render function so that tests can hold a bounce at
 * any stage. install() swaps the function in; each call makes a handle that owns its thread, and
 * the thread watches the handle's cancel flag and the shared state. Tests steer through the
 * state's flags and follow along through its counters.
 */
#pragma once

#include "render/BounceManager.h"

#include <atomic>
#include <memory>

namespace tarnvelle::test
{
// A stand-in for the engine's offline render whose timing the test decides:
// a render runs until `finish` is set (then writes a short silent file and
// reports success), and a cancelled render ends only once `letCancelEnd` is
// set (a render thread that is slow to stop).
struct FakeRender
{
    struct State
    {
        std::atomic<bool> finish { false }, letCancelEnd { true };
        std::atomic<int> started { 0 }, ended { 0 };
        std::atomic<audioengine::EditRenderer::Handle*> latest { nullptr };
    };

    // Shared with the installed function and every thread, so a thread can outlive the fixture's
    // manager.
    std::shared_ptr<State> state = std::make_shared<State>();

    void install(BounceManager& bounces)
    {
        bounces.renderFunction = [s = state](const audioengine::Renderer::Parameters& p, BounceManager::RenderCallback callback) {
            auto handle = std::make_shared<audioengine::EditRenderer::Handle>();
            // The thread keeps only a reference to its handle, since owning it back would form a
            // cycle; the handle must therefore outlive run().
            handle->thread = std::make_unique<Thread>(s, *handle, p.destFile, std::move(callback));
            // Stored before the count rises, so a test that has seen the start can use the
            // pointer.
            s->latest = handle.get();
            ++s->started;
            handle->thread->startThread();
            return handle;
        };
    }

private:
    struct Thread : juce::Thread
    {
        Thread(std::shared_ptr<State> s, audioengine::EditRenderer::Handle& h, juce::File dest, BounceManager::RenderCallback cb)
            : juce::Thread("Render"), state(std::move(s)), handle(h), destination(std::move(dest)), callback(std::move(cb))
        {
        }

        void run() override
        {
            for (;;)
            {
                // Cancellation is looked at first: once cancelled, a render ignores `finish`.
                if (handle.cancelled.load())
                {
                    if (state->letCancelEnd.load())
                    {
                        callback({}, "Render cancelled");
                        break;
                    }
                }
                else if (state->finish.load())
                {
                    writeSilence();
                    callback(destination, {});
                    break;
                }
                juce::Thread::sleep(1);
            }
            ++state->ended;
        }

        void writeSilence()
        {
            // JUCE's output stream would append to an existing file.
            destination.deleteFile();
            juce::AudioBuffer<float> silence(2, 4410);
            silence.clear();
            juce::WavAudioFormat wav;
            std::unique_ptr<juce::AudioFormatWriter> writer(
                wav.createWriterFor(destination.createOutputStream().release(), 44100.0, 2, 24, {}, 0));
            writer->writeFromAudioSampleBuffer(silence, 0, silence.getNumSamples());
        }

        std::shared_ptr<State> state;
        audioengine::EditRenderer::Handle& handle;
        juce::File destination;
        BounceManager::RenderCallback callback;
    };
};
} // namespace tarnvelle::test
