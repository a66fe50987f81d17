// The dropout monitor's window, grace, keys and report queue, fed samples
// on a synthetic clock as the engine manager's poller feeds it.
#include "monitoring/AudioDropoutMonitor.h"

#include <gtest/gtest.h>

namespace
{
using Monitor = AudioDropoutMonitor;

// Drives an AudioDropoutMonitor with hand-made samples on a millisecond clock that the tests move
// forward themselves, and checks when problems count, when they lead to a report and how often one
// is offered. The fields stand for the audio device: a test changes the running totals, the buffer
// size or the transport and then polls, which turns them into a sample. Reports come back through
// the sink, problem callbacks as a plain count. Most tests first play past the grace period,
// because problems during it are not counted.
struct Harness
{
    Monitor monitor;
    std::vector<juce::var> offered;
    std::vector<std::function<void(bool)>> completions;
    bool answerAtOnce = true;
    bool accept = true;
    // These are running totals, not counts per poll. The monitor counts the rise between two
    // samples, so going from 5 to 9 adds four problems.
    juce::int64 xruns = 0, overruns = 0;
    int buffer = 512;
    Monitor::Transport transport = Monitor::Transport::playing;
    int problemCalls = 0;

    Harness()
    {
        // Both callbacks hold a pointer to this harness, so a copied or moved harness would still
        // feed the original one.
        monitor.reportSink = [this](const juce::var& details, std::function<void(bool)> done) {
            offered.push_back(details);
            completions.push_back(done);
            // The answer is read when the report is offered, so a test can refuse the first offer
            // and accept the retry.
            if (answerAtOnce)
                done(accept);
        };
        monitor.problemCallback = [this](Monitor::Transport) { ++problemCalls; };
    }

    Monitor::Sample sample() const
    {
        Monitor::Sample s;
        s.backend = "ALSA";
        s.outputDeviceName = "Out";
        s.sampleRate = 48000;
        // All three sizes move together, so one change of the buffer field gives the monitor one
        // new device configuration.
        s.inputBufferSize = s.outputBufferSize = s.callbackBufferSize = buffer;
        s.deviceXruns = xruns;
        // A negative total stands for a device that does not count its xruns.
        s.deviceCountsXruns = xruns >= 0;
        s.callbackOverruns = overruns;
        s.transport = transport;
        return s;
    }

    // A device starts at `at` and plays past its grace without problems.
    void startPlaying(double at)
    {
        // With a start at 0 the polls fall on 0, 1000 and so on up to 6000. Grace still covers
        // 5000, so 6000 is the first poll past it and sets the totals that a poll at 7000 is
        // compared with.
        monitor.noteDeviceStart(at);
        for (double t = at; t <= at + 6000; t += 1000)
            poll(t);
    }

    void poll(double nowMs)
    {
        // Waiting reports go first, so one that is refused while this sample is recorded is not
        // offered again before a later poll.
        monitor.offerPendingReports(nowMs);
        monitor.recordSample(sample(), nowMs);
    }
};
} // namespace

TEST(AudioDropoutMonitor, FiveCountedProblemsInTheWindowReportOnce)
{
    struct Case
    {
        const char* what;
        int xrunPolls;
        int overrunPolls;
        bool reported;
        const char* detail;
    };
    const Case cases[] = {
        { "five xruns", 5, 0, true, "5 device xruns within 60 s" },
        { "four xruns", 4, 0, false, "" },
        { "five overruns", 0, 5, true, "5 callback overruns within 60 s" },
    };
    for (const auto& c : cases)
    {
        Harness h;
        h.startPlaying(0);
        double t = 7000;
        // Each poll raises the total by one, so five polls from 7000 to 11000 put five problems in
        // the window and four stay one short of a report.
        for (int i = 0; i < c.xrunPolls; ++i, t += 1000)
        {
            h.xruns += 1;
            h.poll(t);
        }
        for (int i = 0; i < c.overrunPolls; ++i, t += 1000)
        {
            h.overruns += 1;
            h.poll(t);
        }
        // Both t and the added term grow, so after five problems these polls fall on 12000, 14000
        // and up to 20000. The window still holds all five, yet no second report may follow.
        for (int i = 0; i < 5; ++i, t += 1000)
            h.poll(t + 1000 * i); // more polls add nothing
        ASSERT_EQ(h.offered.size(), c.reported ? 1u : 0u) << c.what;
        if (! c.reported)
            continue;
        const auto details = h.offered.front();
        EXPECT_EQ(details["outcomeDetail"].toString(), c.detail) << c.what;
        EXPECT_EQ(details["profileType"].toString(), "audio_device");
        EXPECT_EQ(details["context"]["windowMs"], juce::var(60000.0));
        EXPECT_EQ(details["context"]["deviceStartsThisRun"], juce::var(1));
        EXPECT_EQ(juce::StringArray::fromLines(details["summary"]["profileJournal"].toString()).size(),
                  (int) details["context"]["journalSeconds"]);
        EXPECT_TRUE(details["summary"]["profileJournal"].toString().startsWith("t=-"));
        EXPECT_EQ((int) details["context"]["burstCount"], 1) << c.what;
        // The exact number is left open because the callback fires on every poll while the window
        // holds enough problems.
        EXPECT_EQ(h.problemCalls > 0, true);
    }
}

TEST(AudioDropoutMonitor, GraceFirstPlayingPollAndTheWindowEdge)
{
    struct Case
    {
        const char* what;
        std::function<void(Harness&)> run;
        bool reported;
    };
    const std::vector<Case> cases = {
        { "5000 ms after a start is grace",
          [](Harness& h) {
              h.monitor.noteDeviceStart(0);
              h.poll(4000);
              // The poll at 4000 has already seen a total of 0, so the jump to 5 is a real rise
              // and only the grace period keeps it out.
              h.xruns = 5;
              h.poll(5000);
          },
          false },
        { "5001 ms after a start counts",
          [](Harness& h) {
              h.monitor.noteDeviceStart(0);
              h.poll(4001);
              h.xruns = 5;
              h.poll(5001);
          },
          true },
        { "the first playing poll is not counted",
          [](Harness& h) {
              h.transport = Monitor::Transport::stopped;
              h.startPlaying(0);
              h.transport = Monitor::Transport::playing;
              // The poll at 6000 was still stopped, so these five xruns came up somewhere between
              // a stopped and a playing sample and cannot be put down to playback.
              h.xruns = 5;
              h.poll(7000);
          },
          false },
        { "recording counts like playing",
          [](Harness& h) {
              h.transport = Monitor::Transport::recording;
              h.startPlaying(0);
              h.xruns = 5;
              h.poll(7000);
          },
          true },
        { "stopped counts nothing",
          [](Harness& h) {
              h.transport = Monitor::Transport::stopped;
              h.startPlaying(0);
              h.xruns = 50;
              h.poll(7000);
              h.poll(8000);
          },
          false },
        { "a first xrun 60,000 ms old has left the window",
          [](Harness& h) {
              h.startPlaying(0);
              h.xruns = 1;
              h.poll(7000);
              for (double t = 8000; t < 67000; t += 1000)
                  h.poll(t);
              // The total rises by four here. The xrun from 7000 is exactly 60,000 ms old and
              // drops out, which leaves four, one too few.
              h.xruns = 5;
              h.poll(67000);
          },
          false },
        { "one millisecond younger it still counts",
          [](Harness& h) {
              h.startPlaying(0);
              h.xruns = 1;
              h.poll(7000);
              for (double t = 8000; t < 66999; t += 1000)
                  h.poll(t);
              // At 66999 the first xrun is 59,999 ms old, so one old and four new problems make
              // five.
              h.xruns = 5;
              h.poll(66999);
          },
          true },
        { "a counter going backwards without a start adds nothing",
          [](Harness& h) {
              h.xruns = 100;
              h.startPlaying(0);
              // The fall from 100 to 0 adds nothing but becomes the new base, so the later total
              // of 4 adds four and stays below five.
              h.xruns = 0;
              h.poll(7000);
              h.xruns = 4;
              h.poll(8000);
          },
          false },
        { "negative device counts are not counted",
          [](Harness& h) {
              h.startPlaying(0);
              h.xruns = -50;
              h.poll(7000);
              h.poll(8000);
          },
          false },
    };
    for (const auto& c : cases)
    {
        // A fresh harness for each case, because the monitor remembers which device setups it has
        // reported and would stay silent for a repeated one.
        Harness h;
        c.run(h);
        EXPECT_EQ(h.offered.size(), c.reported ? 1u : 0u) << c.what;
    }
}

TEST(AudioDropoutMonitor, DeviceKeysWakesAndRestartedCounters)
{
    Harness h;
    h.startPlaying(0);
    h.xruns = 5;
    h.poll(7000);
    ASSERT_EQ(h.offered.size(), 1u);

    // A larger buffer is a new configuration: earlier records stop counting,
    // a grace period starts, and it may be reported once itself.
    h.buffer = 1024;
    h.poll(8000);
    EXPECT_TRUE(h.monitor.getRecord(h.monitor.getRecordCount() - 1).grace);
    EXPECT_EQ(h.monitor.countedInWindow().xruns, 0);
    // The grace of the new setup runs from 8000 to 13000, so 14000 is past it and the rise from 5
    // to 10 at 15000 counts in full.
    for (double t = 9000; t <= 14000; t += 1000)
        h.poll(t);
    h.xruns = 10;
    h.poll(15000);
    ASSERT_EQ(h.offered.size(), 2u);
    EXPECT_EQ((int) h.offered.back()["context"]["reportsThisRun"], 2);

    // Back to the first setup: never a second report for it.
    h.buffer = 512;
    for (double t = 16000; t <= 22000; t += 1000)
        h.poll(t);
    // Ten new xruns are twice what a report needs, so only the remembered key of the 512 setup
    // holds it back.
    h.xruns = 20;
    h.poll(23000);
    EXPECT_EQ(h.offered.size(), 2u);
    EXPECT_EQ(h.monitor.getReportedKeys().size(), 2);

    // A new device object restarting its count at 3 counts the 3.
    h.monitor.noteDeviceStart(24000);
    // The total falls from 20 to 3. Without the noted start this would add nothing, but a new
    // device counts from zero, so all 3 are new. They are recorded even though the poll lies in
    // the grace period.
    h.xruns = 3;
    h.poll(24000);
    EXPECT_EQ(h.monitor.getRecord(h.monitor.getRecordCount() - 1).xruns, 3);
    EXPECT_TRUE(h.monitor.getRecord(h.monitor.getRecordCount() - 1).deviceStart);

    // A poll gap within 15 s of a notification keeps the notification.
    h.monitor.noteWake("notification", 30000);
    h.monitor.noteWake("poll_gap", 40000);
    auto details = h.monitor.buildDetails(h.sample(), 41000, {}, false, 0, 0);
    EXPECT_EQ(details["context"]["wakeSource"].toString(), "notification");
    // This gap comes 16 s after the notification, past the 15 s, so it replaces it as the wake
    // source, and 47000 is then one second after the wake.
    h.monitor.noteWake("poll_gap", 46000);
    details = h.monitor.buildDetails(h.sample(), 47000, {}, false, 0, 0);
    EXPECT_EQ(details["context"]["wakeSource"].toString(), "poll_gap");
    EXPECT_DOUBLE_EQ((double) details["context"]["secondsSinceWake"], 1.0);
}

TEST(AudioDropoutMonitor, TriggerTiesAndContext)
{
    Harness h;
    h.monitor.contextProvider = [] {
        Monitor::ReportContext c;
        c.sessionKnown = true;
        c.audioTrackCount = 2;
        c.instrumentTrackCount = 1;
        c.busTrackCount = 1;
        c.thirdPartyPlugins.add("VST3 Gain");
        c.lowPowerMode = 0;
        return c;
    };
    struct Case
    {
        Monitor::Counted counted;
        const char* kind;
        int count;
    };
    // The order is fifo underruns, callback overruns, device xruns. The highest count names the
    // trigger, so 6 overruns beat 5 xruns. On a tie fifo underruns win over device xruns, and
    // those over callback overruns, which is also why all zeros give a fifo underrun with count 0.
    const Case cases[] = {
        { { 0, 5, 5 }, "device_xrun", 5 },
        { { 0, 6, 5 }, "callback_overrun", 6 },
        { { 5, 5, 5 }, "fifo_underrun", 5 },
        { { 0, 0, 0 }, "fifo_underrun", 0 },
    };
    for (const auto& c : cases)
    {
        const auto details = h.monitor.buildDetails(h.sample(), 0, c.counted, false, 0, 0);
        EXPECT_EQ(details["context"]["triggerKind"].toString(), c.kind);
        EXPECT_EQ((int) details["context"]["triggerCount"], c.count);
        // The total is the sum of the provider's 2 audio, 1 instrument and 1 bus tracks.
        EXPECT_EQ((int) details["context"]["trackCount"], 4);
        EXPECT_EQ(details["context"]["thirdPartyPlugins"][0].toString(), "VST3 Gain");
        EXPECT_EQ(details["context"]["lowPowerMode"].toString(), "off");
        EXPECT_DOUBLE_EQ((double) details["context"]["bufferPeriodMs"], 512 * 1000.0 / 48000.0);
    }
}

TEST(AudioDropoutMonitor, ARefusedReportIsOfferedAgainAMinuteLater)
{
    Harness h;
    h.accept = false;
    h.startPlaying(0);
    h.xruns = 5;
    h.poll(7000);
    ASSERT_EQ(h.offered.size(), 1u);
    ASSERT_EQ(h.monitor.getPendingReports().size(), 1u);

    // The last poll of this loop is at 66000, 59 s after the refusal at 7000, so the report is
    // still waiting.
    for (double t = 8000; t < 67000; t += 1000)
        h.poll(t);
    EXPECT_EQ(h.offered.size(), 1u); // not before 60 s, and no second report for the key

    h.accept = true;
    h.poll(67000);
    ASSERT_EQ(h.offered.size(), 2u);
    // By 67000 the five xruns have left the window, so the same detail shows that the waiting
    // report is sent again as it was built.
    EXPECT_EQ(h.offered[1]["outcomeDetail"], h.offered[0]["outcomeDetail"]);
    EXPECT_TRUE(h.monitor.getPendingReports().empty());
    for (double t = 68000; t < 200000; t += 1000)
        h.poll(t);
    EXPECT_EQ(h.offered.size(), 2u);

    // Without a sink nothing is built.
    Harness quiet;
    quiet.monitor.reportSink = nullptr;
    quiet.startPlaying(0);
    quiet.xruns = 50;
    quiet.poll(7000);
    EXPECT_TRUE(quiet.monitor.getPendingReports().empty());
}

TEST(AudioDropoutMonitor, TheProblemCallbackCountsOnlyAfterARestart)
{
    Harness h;
    h.startPlaying(0);
    h.xruns = 5;
    h.poll(7000);
    EXPECT_EQ(h.problemCalls, 1);
    // No new xrun arrives here; the five from 7000 are still in the window, and that is enough for
    // another call.
    h.poll(8000);
    EXPECT_EQ(h.problemCalls, 2); // on every poll while it holds

    // From the next poll on, the callback ignores the five earlier problems. The rise from 5 to 9
    // gives four and stays silent, and the tenth xrun makes five again.
    h.monitor.restartProblemCount = true;
    h.poll(9000);
    EXPECT_EQ(h.problemCalls, 2);
    h.xruns = 9;
    h.poll(10000);
    EXPECT_EQ(h.problemCalls, 2);
    h.xruns = 10;
    h.poll(11000);
    EXPECT_EQ(h.problemCalls, 3);
}
