/*
 * Gives the measurement tests a session, a renderer and a render whose timing they control. A test
 * builds tracks through the base fixture, sends a request with an Answers callback, and pumps the
 * message loop until the reply arrives. When the fake is installed, the renderer starts its thread
 * in place of a real render, and the test steers that thread through shared atomic flags. An
 * answer doesn't mean the renderer is free again, so tests wait for idle before the next request.
 */
#pragma once

#include "render/LoudnessRenderer.h"
#include "tests/render_bounces/BounceFixture.h"

#include <atomic>
#include <memory>

namespace tarnvelle::test
{
// Every answer one measurement request received.
struct Answers
{
    // Shared between copies and with the callbacks, so a late answer still has a valid list to go
    // into after the Answers object is gone.
    std::shared_ptr<std::vector<juce::var>> list = std::make_shared<std::vector<juce::var>>();
    LoudnessRenderer::Result callback() const
    {
        return [l = list](const juce::var& v) { l->push_back(v); };
    }
    bool answered() const { return ! list->empty(); }
    size_t count() const { return list->size(); }
    const juce::var& first() const { return list->front(); }
    // Empty for an object reply as well as for no reply; errors are the replies that come as
    // strings.
    juce::String text() const { return answered() && first().isString() ? first().toString() : juce::String(); }
};

// A stand-in for the offline render whose timing the test decides. A render
// runs until `finish` is set and then reports success; with `holdAfterFinish`
// its thread stays until `letEnd` (so the reaper thread waits on it). A
// cancelled render ends once `letCancelEnd` is set.
struct FakeMeasureRender
{
    struct State
    {
        // letCancelEnd starts out true, so a cancelled render stops promptly unless a test clears
        // it.
        std::atomic<bool> finish { false }, holdAfterFinish { false }, letEnd { false }, letCancelEnd { true };
        std::atomic<int> started { 0 };
        std::atomic<float> progress { 0.0f };
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    void install(LoudnessRenderer& renderer)
    {
        renderer.renderFunction = [s = state](const audioengine::Renderer::Parameters&, LoudnessRenderer::RenderCallback callback) {
            auto handle = std::make_shared<audioengine::EditRenderer::Handle>();
            // The thread gets a plain reference to the handle that owns it. A shared pointer here
            // would make a cycle and neither would ever be freed.
            handle->thread = std::make_unique<Thread>(s, *handle, std::move(callback));
            ++s->started;
            handle->thread->startThread();
            return handle;
        };
    }

private:
    struct Thread : juce::Thread
    {
        Thread(std::shared_ptr<State> s, audioengine::EditRenderer::Handle& h, LoudnessRenderer::RenderCallback cb)
            : juce::Thread("Render"), state(std::move(s)), handle(h), callback(std::move(cb))
        {
        }
        void run() override
        {
            for (;;)
            {
                handle.progress = state->progress.load();
                // Cancellation is looked at first, and a cancelled render ignores finish. With
                // letCancelEnd cleared, neither branch is taken and the thread hangs on purpose.
                if (handle.cancelled.load() && state->letCancelEnd.load())
                {
                    callback({}, "Render cancelled");
                    return;
                }
                if (! handle.cancelled.load() && state->finish.load())
                {
                    handle.progress = 1.0f;
                    // Success is reported before the hold, so the renderer sees a finished render
                    // whose thread is still running.
                    callback({}, {});
                    while (state->holdAfterFinish.load() && ! state->letEnd.load())
                        juce::Thread::sleep(1);
                    return;
                }
                juce::Thread::sleep(1);
            }
        }
        std::shared_ptr<State> state;
        audioengine::EditRenderer::Handle& handle;
        LoudnessRenderer::RenderCallback callback;
    };
};

// A session with tracks and regions, and the renderer measuring it.
struct MeasureFixture : public BounceFixture
{
    // A member of the derived fixture, so it is destroyed before the engine in the base that it
    // refers to.
    LoudnessRenderer renderer { engine };

    // Hides the base fixture's waitFor; a test waiting on Replies has to name
    // BounceFixture::waitFor.
    static bool waitFor(const Answers& a, int timeoutMs = 60000)
    {
        return runMessageLoopUntil([&] { return a.answered(); }, timeoutMs);
    }

    // On a time-out this records a failure and returns a void value, so callers check isObject()
    // before reading fields.
    juce::var measure(const juce::StringArray& ids, double start, double end, double intervalMs = 100.0)
    {
        Answers a;
        renderer.measureAsync(ids, start, end, intervalMs, a.callback(), nullptr, false);
        EXPECT_TRUE(waitFor(a));
        return a.answered() ? a.first() : juce::var();
    }

    juce::var spectrum(const juce::StringArray& ids, double start, double end)
    {
        Answers a;
        renderer.measureSpectrumAsync(ids, start, end, a.callback(), nullptr);
        EXPECT_TRUE(waitFor(a));
        return a.answered() ? a.first() : juce::var();
    }

    juce::var listen(const juce::String& id, double start, double end)
    {
        Answers a;
        renderer.measureAsync(juce::StringArray(id), start, end, 100.0, a.callback(), nullptr, true);
        EXPECT_TRUE(waitFor(a));
        return a.answered() ? a.first() : juce::var();
    }

    // Waits until every reaper thread has been finished on the message thread.
    bool waitIdle(int timeoutMs = 30000)
    {
        // The answer can come while the render thread is still being reaped, hence a separate
        // wait.
        return runMessageLoopUntil([&] { return renderer.isIdle(); }, timeoutMs);
    }
};
} // namespace tarnvelle::test
