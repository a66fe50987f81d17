// The engine manager's own dropout poller on the stepped paced device: the
// device's xruns and the callbacks that overran reach the dropout monitor,
// which reports once per setup and asks once for a larger buffer.
#include "SessionDeviceFixture.h"

#include "audioengine/devices/CallbackClock.h"
#include "audioengine/model/Edit.h"
#include "audioengine/playback/TransportControl.h"
#include "diagnostics/DiagnosticManager.h"
#include "engine/AudioDropoutPoller.h"
#include "engine/EditProperties.h"
#include "monitoring/AudioDropoutMonitor.h"
#include "tests/support/TempFolder.h"

namespace
{
// A block takes one second on this clock while `overrun` is set, else nothing.
struct OverrunClock : audioengine::CallbackClock
{
    // Atomic because a device callback may read the clock on another thread than the test's; the
    // seconds are mutable because reading advances them in a const method.
    std::atomic<bool> overrun { false };
    mutable std::atomic<double> seconds { 0 };
    // While the flag is set, two readings around a block differ by one second, for example 1.0 and
    // 2.0, far above the 10.7 ms that 512 samples last at 48 kHz. Otherwise both return the same
    // value and the block takes no time.
    double getSeconds() const noexcept override { return overrun ? seconds.fetch_add(1.0) + 1.0 : seconds.load(); }
};

// The queue belongs to a process-wide manager and may hold reports of earlier tests, so callers
// compare counts before and after.
int queuedOfType(const char* type)
{
    int n = 0;
    const auto reports = DiagnosticManager::instance().getQueuedReports();
    if (auto* list = reports.getArray())
        for (const auto& report : *list)
            n += report["incidentType"] == juce::var(type) ? 1 : 0;
    return n;
}

struct DropoutPollerFixture : tarnvelle::test::SessionDeviceFixture
{
    OverrunClock clock;
    juce::StringArray noticeTitles;
    // Test time in milliseconds, monotonic here and wall clock below. poll() moves both by the
    // same second, so they drift apart only when a test passes its own values.
    double now = 1.0e7;
    juce::int64 wall = 1700000000000;

    void SetUp() override
    {
        // Static because the diagnostic manager is initialised once per process and goes on using
        // the folder after the first test has ended.
        static tarnvelle::test::TempFolder diagnostics;
        if (! DiagnosticManager::instance().isInitialised())
            DiagnosticManager::instance().initialise(diagnostics.file());
        tarnvelle::installAudioDropoutReporting();
        // Replaces the base fixture's handler, so these tests see titles here and `notices` stays
        // empty.
        manager->onNotice = [this](const juce::String& id, const juce::String& title, const juce::String&) {
            noticeTitles.add(id + "|" + title);
        };
        engine().getDropoutPoller().stop(); // the test drives the polls itself
    }

    void TearDown() override
    {
        // The clock is a member of this class and is destroyed before the base's engine, so the
        // device manager must let go of it first. The monitor is shared by the whole process,
        // hence its hooks are cleared too.
        engine().getEngine().getDeviceManager().setCallbackClock(nullptr);
        auto& monitor = AudioDropoutMonitor::instance();
        monitor.reportSink = nullptr;
        monitor.reportingEnabled = nullptr;
    }

    // Plays the blocks, then lets one second pass and polls, so the poller sees what the blocks
    // did. Without a device only the time moves.
    void poll(int blocks, bool overrun)
    {
        clock.overrun = overrun;
        if (auto* d = device())
            d->step(blocks);
        // Cleared before the poll, so that time stands still again outside the stepped blocks.
        clock.overrun = false;
        now += 1000;
        wall += 1000;
        engine().getDropoutPoller().poll(now, wall);
    }
};
} // namespace

TEST_F(DropoutPollerFixture, RepeatedOverrunsWhilePlayingReportOnceAndSuggestALargerBuffer)
{
    const auto opened = open("In", "Out", 48000);
    ASSERT_TRUE((bool) opened.getProperty("success", false)) << juce::JSON::toString(opened);
    ASSERT_NE(device(), nullptr);
    ASSERT_EQ(device()->getCurrentBufferSizeSamples(), 512);
    engine().getEngine().getDeviceManager().setCallbackClock(&clock);
    ASSERT_TRUE(engine().play());
    const auto before = queuedOfType("slow_audio_device");

    for (int i = 0; i < 7; ++i) // the device start and its grace
        poll(4, false);
    // One overrunning block in each of five polls, one test second apart: these are the \"5
    // callback overruns within 60 s\" of the report.
    for (int i = 0; i < 5; ++i)
        poll(1, true);
    // The report is finished through the message loop, so the counts below are valid only after
    // this wait.
    ASSERT_TRUE(tarnvelle::test::runMessageLoopUntil([&] { return ! AudioDropoutMonitor::instance().getReportedKeys().isEmpty(); }));
    EXPECT_EQ(queuedOfType("slow_audio_device") - before, 1);
    EXPECT_EQ(noticeTitles, juce::StringArray { "audio-dropouts|Audio is breaking up" });
    EXPECT_EQ(log.count("[dropouts] Repeated dropouts at a 512-sample buffer: suggesting a larger one"), 1);

    const auto reports = DiagnosticManager::instance().getQueuedReports();
    for (const auto& report : *reports.getArray())
        if (report["incidentType"] == juce::var("slow_audio_device"))
        {
            const auto details = report["details"];
            EXPECT_EQ(details["context"]["triggerKind"].toString(), "callback_overrun");
            EXPECT_EQ(details["outcomeDetail"].toString(), "5 callback overruns within 60 s");
            // Twelve lines match the polls so far: 7 quiet ones and 5 with an overrun.
            EXPECT_EQ(juce::StringArray::fromLines(details["summary"]["profileJournal"].toString()).size(), 12);
            EXPECT_TRUE(details["summary"].hasProperty("environment"));
            EXPECT_EQ(details["context"]["backend"].toString(), "Paced A");
        }

    // More overruns add nothing; stopped, none count.
    for (int i = 0; i < 3; ++i)
        poll(1, true);
    // Gives a second report or notice time to arrive before the counts are checked.
    tarnvelle::test::runMessageLoopFor(50);
    EXPECT_EQ(queuedOfType("slow_audio_device") - before, 1);
    EXPECT_EQ(noticeTitles.size(), 1);

    engine().getEdit()->getTransport().stop(false, false, true);
    // Taken after the stop. The device is still stepped with overrunning blocks, and the count
    // must stay where it is.
    const auto countedBefore = AudioDropoutMonitor::instance().countedInWindow().overruns;
    for (int i = 0; i < 3; ++i)
        poll(1, true);
    EXPECT_EQ(AudioDropoutMonitor::instance().countedInWindow().overruns, countedBefore);
}

TEST_F(DropoutPollerFixture, TheReportContextCountsTracksByType)
{
    auto* edit = engine().getEdit();
    ASSERT_NE(edit, nullptr);
    // The edit may already have tracks, so the checks use differences.
    const auto before = engine().getDropoutPoller().reportContext();
    // The empty entry leaves the type property unset, and such a track counts as audio: \"audio\"
    // and \"\" together give the 2 expected below.
    for (const char* type : { "audio", "", "midi", "bus" })
    {
        auto track = edit->insertNewAudioTrack(audioengine::TrackInsertPoint::atEnd(), nullptr);
        if (juce::String(type).isNotEmpty())
            track->state.setProperty(tarnvelle::props::tvTrackType, type, nullptr);
    }
    const auto context = engine().getDropoutPoller().reportContext();
    EXPECT_TRUE(context.sessionKnown);
    EXPECT_EQ(context.audioTrackCount, before.audioTrackCount + 2);
    EXPECT_EQ(context.instrumentTrackCount, before.instrumentTrackCount + 1);
    EXPECT_EQ(context.busTrackCount, before.busTrackCount + 1);
    EXPECT_EQ(context.thirdPartyPluginCount, 0);
}

TEST_F(DropoutPollerFixture, NoDeviceRecordsNothingAndAWallClockJumpIsAWake)
{
    auto& monitor = AudioDropoutMonitor::instance();
    const auto records = monitor.getRecordCount();
    poll(0, false); // nothing open yet
    EXPECT_EQ(monitor.getRecordCount(), records);

    // The wall clock ran on while the monotonic clock stood: the system slept.
    auto& poller = engine().getDropoutPoller();
    // The last poll was at `now` and `wall`. This one moves the wall clock by exactly 10000 ms,
    // which is not yet taken as a wake; the next moves it by 20001 - 10000 = 10001 ms, and that
    // is.
    poller.poll(now + 1000, wall + 10000);
    EXPECT_NE(monitor.buildDetails({}, now + 1000, {}, false, 0, 0)["context"]["secondsSinceWake"], juce::var(0.0));
    poller.poll(now + 2000, wall + 20001);
    const auto details = monitor.buildDetails({}, now + 2000, {}, false, 0, 0);
    EXPECT_EQ(details["context"]["wakeSource"].toString(), "poll_gap");
    // Zero because the details are built for the same monotonic time, now + 2000, at which the
    // wake was noticed.
    EXPECT_EQ(details["context"]["secondsSinceWake"], juce::var(0.0));
}
