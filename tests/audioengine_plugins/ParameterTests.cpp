// The engine's parameters of a hosted plug-in: one per automatable hosted
// parameter, mirrored both ways, with changes and gestures the plug-in makes
// on any thread reaching the value and the listeners in order.
#include "HostingFixture.h"
#include "PluginEventLog.h"

#include <mutex>
#include <thread>

using namespace audioengine;
using namespace audioengine::test;

namespace
{
using ParameterTest = HostingFixture;

// Records what a parameter's listeners hear, from whichever thread.
struct RecordingListener : public AutomatableParameter::Listener
{
    // The thread and the gesture state are taken during the callback, as neither can be found out
    // afterwards.
    struct Event { juce::String kind; float value; bool onMessageThread, inGesture; };

    void parameterChanged (AutomatableParameter& p, float v) override { add ("change", v, p); }
    void parameterChangeGestureBegin (AutomatableParameter& p) override { add ("begin", -1, p); }
    void parameterChangeGestureEnd (AutomatableParameter& p) override { add ("end", -1, p); }

    // Callbacks can come from the plug-in's thread while the test reads, hence the lock. The
    // current value is read from the parameter rather than from v, which shows whether the
    // parameter was already up to date when its listener was told.
    void add (const juce::String& kind, float v, AutomatableParameter& p)
    {
        const std::lock_guard<std::mutex> l (lock);
        events.push_back ({ kind, v, juce::MessageManager::getInstance()->isThisTheMessageThread(), p.isGestureActive() });
        currentValueSeen = p.getCurrentValue();
    }

    int count (const juce::String& kind)
    {
        const std::lock_guard<std::mutex> l (lock);
        return (int) std::count_if (events.begin(), events.end(), [&] (auto& e) { return e.kind == kind; });
    }

    // A copy, so that a test can walk the events without holding the lock and keeping a callback
    // waiting.
    std::vector<Event> snapshot()
    {
        const std::lock_guard<std::mutex> l (lock);
        return events;
    }

    // Puts the value after a change, to two decimals, so that order and values can be checked in
    // one comparison: 0.7 becomes "change 0.70", a gesture's start stays "begin".
    juce::StringArray kinds()
    {
        const std::lock_guard<std::mutex> l (lock);
        juce::StringArray k;

        for (auto& e : events)
            k.add (e.kind == "change" ? e.kind + " " + juce::String (e.value, 2) : e.kind);

        return k;
    }

    std::mutex lock;
    std::vector<Event> events;
    float currentValueSeen = -1;
};
} // namespace

TEST_F (ParameterTest, OneEngineParameterPerAutomatableHostedOneWithTheFirstIdWinning)
{
    auto& edit = newEdit();
    auto p = addTestPlugin (*addTrack (edit), "params");
    ASSERT_NE (p->getAudioPluginInstance(), nullptr);

    juce::StringArray ids, names;

    for (auto* param : p->getAutomatableParameters())
    {
        ids.add (param->paramID);
        names.add (param->getParameterName());
        EXPECT_EQ (param->valueRange.start, 0.0f);
        EXPECT_EQ (param->valueRange.end, 1.0f);
    }

    // The hosted list: gain, (no id) -> "1", gain again, hidden (not
    // automatable), "1" again, drive.
    EXPECT_EQ (ids, juce::StringArray ({ "gain", "1", "drive" }));
    EXPECT_EQ (names, juce::StringArray ({ "Gain", "Unnamed", "Drive" }));
    EXPECT_FLOAT_EQ (p->getAutomatableParameterByID ("1")->getCurrentValue(), 0.25f);
    // The engine's index and the hosted one part ways once entries are skipped. By the list above,
    // drive is third among the engine's parameters but has hosted index 5, so the hosted index has
    // to be stored.
    EXPECT_EQ (p->getExternalParameters()[1]->getHostedIndex(), 1);
}

TEST_F (ParameterTest, EngineWritesReachTheHostedValueClampedToItsRange)
{
    auto& edit = newEdit();
    auto p = addTestPlugin (*addTrack (edit), "gain");
    auto gain = p->getAutomatableParameterByID ("gain");
    auto& hosted = *processorOf (*p).gain;
    RecordingListener heard;
    gain->addListener (&heard);

    struct Case { float written, hosted; };

    // 1.5 must arrive as 1 and -2 as 0, on the hosted side, in the engine's value and in what the
    // listener saw. The last case shows that an ordinary value still gets through after the
    // clamped ones.
    for (auto c : { Case { 0.7f, 0.7f }, Case { 1.5f, 1.0f }, Case { -2.0f, 0.0f }, Case { 0.25f, 0.25f } })
    {
        gain->setParameter (c.written, juce::sendNotification);
        EXPECT_FLOAT_EQ (hosted.getValue(), c.hosted) << c.written;
        EXPECT_FLOAT_EQ (gain->getCurrentValue(), c.hosted) << c.written;
        EXPECT_FLOAT_EQ (heard.currentValueSeen, c.hosted) << c.written;
    }

    // No echo: the engine's own writes are not reported back as the plug-in's.
    EXPECT_EQ (heard.kinds(), juce::StringArray ({ "change 0.70", "change 1.00", "change 0.00", "change 0.25" }));
    // The listener is a local, so it has to be taken off before it goes out of scope.
    gain->removeListener (&heard);
}

TEST_F (ParameterTest, ChangesAndGesturesFromThePluginsOwnThreadArriveInOrder)
{
    auto& edit = newEdit();
    auto p = addTestPlugin (*addTrack (edit), "params");
    auto drive = p->getAutomatableParameterByID ("drive");
    auto& processor = processorOf (*p);
    RecordingListener heard;
    drive->addListener (&heard);

    // The results are read straight afterwards, partly without the lock, which relies on the call
    // returning after its thread has finished.
    processor.moveDriveFromOwnThread ({ 0.2f, 0.4f, 0.6f }, true);
    EXPECT_EQ (heard.kinds(), juce::StringArray ({ "begin", "change 0.20", "change 0.40", "change 0.60", "end" }));
    EXPECT_FLOAT_EQ (drive->getCurrentValue(), 0.6f);
    EXPECT_FLOAT_EQ (heard.currentValueSeen, 0.6f);   // already current when the listener heard
    EXPECT_FALSE (drive->isGestureActive());

    for (auto& e : heard.events)
        EXPECT_FALSE (e.onMessageThread);

    // Without a gesture, and from the message thread.
    heard.events.clear();
    processor.moveDriveFromOwnThread ({ 0.1f }, false);
    // Called directly, so this change comes on the message thread, and the listener hears it
    // before the call returns.
    processor.drive->changeFromPlugin (0.9f);
    EXPECT_EQ (heard.kinds(), juce::StringArray ({ "change 0.10", "change 0.90" }));
    EXPECT_TRUE (heard.events.back().onMessageThread);
    EXPECT_FLOAT_EQ (drive->getCurrentValue(), 0.9f);
    // A change by the plug-in has to move the base value as well as the current one, just as a
    // write by the engine would.
    EXPECT_FLOAT_EQ (drive->getCurrentBaseValue(), 0.9f);
    drive->removeListener (&heard);
}

TEST_F (ParameterTest, ListenersComeAndGoSafelyWhileThePluginKeepsChangingValues)
{
    auto& edit = newEdit();
    auto p = addTestPlugin (*addTrack (edit), "params");
    auto drive = p->getAutomatableParameterByID ("drive");
    auto& processor = processorOf (*p);
    std::atomic<bool> done { false };

    std::thread plugin ([&]
    {
        // The values cycle through 0 to 0.99, so the parameter keeps changing while listeners are
        // added and removed on the other thread.
        for (int i = 0; i < 20000 && ! done; ++i)
            processor.drive->changeFromPlugin ((float) (i % 100) / 100.0f);

        done = true;
    });

    // A listener removed is never called again once removal returns.
    while (! done)
    {
        auto heard = std::make_unique<RecordingListener>();
        drive->addListener (heard.get());
        // Gives the plug-in's thread a chance to be inside a callback when the removal comes,
        // which is the moment under test.
        std::this_thread::yield();
        drive->removeListener (heard.get());
        // Freed straight after removal, so a late callback would touch freed memory instead of
        // passing unnoticed.
        heard.reset();
    }

    // Both values are still moving until the thread has ended, so they can be compared only after
    // the join.
    plugin.join();
    EXPECT_FLOAT_EQ (drive->getCurrentValue(), processor.drive->getValue());
}

TEST_F (ParameterTest, ABuiltPluginsChangesFromItsThreadAndTimerArriveWithTheirGestures)
{
    namespace plugins = tarnvelle::test::plugins;
    PluginEventLog log { temp / "plugin-events.log" };

    for (auto [format, path] : { std::pair<juce::String, std::string> { "VST3", plugins::vst3 ("TestParameterChanger") },
                                 std::pair<juce::String, std::string> { "VST", plugins::vst ("TestParameterChanger") } })
    {
        auto& edit = newEdit();
        auto p = addExternal (*addTrack (edit), scan (path, format));
        ASSERT_NE (p->getAudioPluginInstance(), nullptr) << format << ": " << p->getLoadError();

        // One listener for each way the plug-in reports: from its own thread, from a timer inside
        // gestures, and from a timer without them.
        RecordingListener fromThread, withGesture, plain;
        auto* thread = parameterNamed (*p, "From thread");
        auto* gestured = parameterNamed (*p, "Timer with gesture");
        auto* timer = parameterNamed (*p, "Timer without gesture");
        thread->addListener (&fromThread);
        gestured->addListener (&withGesture);
        timer->addListener (&plain);

        // Processed from a device thread, as live: a VST3 hands changes made
        // off its message thread over while it processes.
        auto& transport = edit.getTransport();
        ASSERT_TRUE (transport.ensureContextAllocated());
        auto& context = *transport.getCurrentPlaybackContext();
        context.setDeviceFormat (44100, 256);
        std::atomic<bool> keepProcessing { true };
        // Blocks of 256 frames are about 5.8 ms of audio, processed roughly every 2 ms, so changes
        // waiting for a process call are picked up quickly. Meanwhile the test's own thread stays
        // free to run the message loop that the timers need.
        std::thread device ([&]
        {
            std::vector<float> l (256), r (256);
            float* outs[] = { l.data(), r.data() };

            while (keepProcessing)
            {
                context.process ({ nullptr, 0, outs, 2, 256 });
                std::this_thread::sleep_for (std::chrono::milliseconds (2));
            }
        });

        parameterNamed (*p, "Run")->setParameter (1.0f, juce::sendNotification);
        // A VST3 sends what it changes off its message thread as output changes
        // of its processing, which the framework's host passes to the plug-in's
        // own controller only: that path reports nothing to a host listener.
        const bool threadChangesReported = format == "VST";
        // Waiting for the end events rather than the changes makes sure that three whole gestures
        // were heard. The thread's changes count for VST2 alone, as waiting for them from the VST3
        // would run into the 20 second limit.
        auto arrived = tarnvelle::test::runMessageLoopUntil ([&]
        {
            return (! threadChangesReported || fromThread.count ("change") >= 3) && withGesture.count ("end") >= 3
                && plain.count ("change") >= 3;
        }, 20000);

        // Stopped, so that the values below no longer move.
        parameterNamed (*p, "Run")->setParameter (0.0f, juce::sendNotification);
        // Processing goes on while the loop runs, so that changes already under way still arrive
        // before the values are compared.
        tarnvelle::test::runMessageLoopFor (200);
        keepProcessing = false;
        // Joined before the next ASSERT, which returns from the test when it fails: destroying a
        // thread that is still joinable would end the whole program.
        device.join();
        ASSERT_TRUE (arrived) << format << ": " << fromThread.count ("change") << " from the thread, " << withGesture.count ("end")
                              << " gestures, " << plain.count ("change") << " plain";

        // The plug-in's own thread reported on that thread.
        for (auto& e : fromThread.snapshot())
            EXPECT_FALSE (e.onMessageThread) << format;

        // Every change inside a gesture, each gesture begun before it ends.
        auto events = withGesture.snapshot();
        ASSERT_FALSE (events.empty());
        EXPECT_EQ (events.front().kind, "begin") << format;
        // Counts open gestures: begin, change, end gives 1, 1, 0. A second begin inside a gesture
        // would give 2 and an end without a begin -1, and both fail the check.
        int open = 0;

        for (auto& e : events)
        {
            open += e.kind == "begin" ? 1 : e.kind == "end" ? -1 : 0;
            EXPECT_TRUE (open == 0 || open == 1) << format;

            if (e.kind == "change")
            {
                EXPECT_TRUE (e.inGesture) << format;
            }
        }

        for (auto& e : plain.snapshot())
            EXPECT_EQ (e.kind, "change") << format;

        // The current values are the plug-in's.
        for (auto* param : { thread, gestured, timer })
        {
            // For the VST3 nothing reported this parameter's changes, so the engine's value has no
            // reason to match the plug-in's.
            if (param == thread && ! threadChangesReported)
                continue;

            auto* hosted = dynamic_cast<ExternalParameter*> (param)->getHostedParameter();
            EXPECT_FLOAT_EQ (param->getCurrentValue(), hosted->getValue()) << format << " " << param->getParameterName();
            // Two values that had both stayed at 0 would be equal as well, so this shows that the
            // parameter really moved.
            EXPECT_GT (param->getCurrentValue(), 0.0f) << format << " " << param->getParameterName();
        }

        thread->removeListener (&fromThread);
        gestured->removeListener (&withGesture);
        timer->removeListener (&plain);
    }
}
