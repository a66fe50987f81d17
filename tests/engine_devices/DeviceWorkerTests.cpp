// Devices built on workers: with the switch off (as on this platform) every
// open is applied on the message thread; turned on for a paced type whose
// builds a test holds back, the worker's device is handed to the opening step,
// a worker that outlives its deadline serves the next identical open, a late
// device of a cancelled action is dropped, probe devices go to an open of their
// names, and a standby device built at launch is taken over, opened and closed.
#include "tests/engine_devices/SessionDeviceFixture.h"

#include <condition_variable>
#include <thread>
#include <mutex>

using namespace tarnvelle::test;

namespace
{
// Holds back every device build off the message thread until released, as a
// slow driver would; counts the builds on either side.
struct BuildGate
{
    // Guards the flag and both counters below, because workers change them while the test reads
    // them on the message thread.
    std::mutex lock;
    std::condition_variable opened;
    // Starts open, so a test that doesn't call close() has its worker builds run straight through.
    bool open = true;
    int workerBuilds = 0, messageThreadBuilds = 0;

    // Affects builds that reach pass() from now on; one already past the wait carries on.
    void close()
    {
        const std::lock_guard<std::mutex> guard(lock);
        open = false;
    }
    void release()
    {
        {
            const std::lock_guard<std::mutex> guard(lock);
            open = true;
        }
        // Notified after the inner scope has let go of the mutex, so a woken worker can take it at
        // once.
        opened.notify_all();
    }
    // Runs on whichever thread builds the device. The message thread is counted and let through
    // even when the gate is closed: it is also the thread that calls release(), so waiting here
    // would hang the test.
    void pass()
    {
        std::unique_lock<std::mutex> held(lock);
        if (juce::MessageManager::getInstance()->isThisTheMessageThread())
        {
            ++messageThreadBuilds;
            return;
        }
        // Counted before the wait, so builds(true) already includes a build that is still held
        // back.
        ++workerBuilds;
        // The wait gives up the mutex while blocked, which lets release() and builds() take it;
        // the predicate covers an open gate and spurious wake-ups.
        opened.wait(held, [this] { return open; });
    }
    int builds(bool onWorker)
    {
        const std::lock_guard<std::mutex> guard(lock);
        return onWorker ? workerBuilds : messageThreadBuilds;
    }
};

audioengine::PacedAudioDeviceType::Options gatedOptions(const std::shared_ptr<BuildGate>& gate)
{
    auto o = studioOptions();
    // The hook owns a share of the gate. The fixture's own pointer is destroyed before the base
    // class's engine and types, so a plain reference could dangle during shutdown.
    o.beforeCreate = [gate](const juce::String&, const juce::String&) { gate->pass(); };
    return o;
}

struct Calls
{
    std::vector<juce::var> results;
    // The callback keeps a pointer to this object, which therefore has to outlive the action it is
    // passed to. Results are appended, so a second answer shows up as a larger size.
    EngineManager::DeviceActionCallback add()
    {
        return [this](const juce::var& r) { results.push_back(r); };
    }
};

struct WorkerTest : public SessionDeviceFixture
{
    // The gate is made before the base class is constructed, because the device options that the
    // base registers must already contain it. In the next constructor the base copies the pointer
    // first, and the member then takes it by move.
    WorkerTest() : WorkerTest(std::make_shared<BuildGate>()) {}
    explicit WorkerTest(std::shared_ptr<BuildGate> g) : SessionDeviceFixture({ gatedOptions(g) }), gate(std::move(g)) {}

    // A worker still running when the engine goes would end the process.
    void TearDown() override
    {
        // Released before the wait: a worker still blocked in pass() could not finish, and the
        // wait would run its full 20 seconds.
        gate->release();
        EXPECT_TRUE(runMessageLoopUntil([this] { return ! engine().isSessionDeviceWorkerRunning(); }, 20000));
        runMessageLoopFor(20); // the workers' posted results
    }

    // Finds the wrapper type the framework lists, whereas pacedType() goes on to the inner type.
    // The reference cast throws if the listed type is not a wrapper.
    PrewarmAudioDeviceType& prewarm()
    {
        for (auto* type : framework().getAvailableDeviceTypes())
            if (type->getTypeName() == "Paced A")
                return dynamic_cast<PrewarmAudioDeviceType&>(*type);
        throw std::runtime_error("no such type");
    }

    // Needs an open gate if a build is under way. The short loop afterwards delivers results that
    // a worker posted just before it ended, so checks that follow see their effect.
    void waitForWorkers()
    {
        ASSERT_TRUE(runMessageLoopUntil([this] { return ! engine().isSessionDeviceWorkerRunning(); }, 20000));
        runMessageLoopFor(20);
    }

    std::shared_ptr<BuildGate> gate;
};
} // namespace

TEST_F(WorkerTest, AWorkerBuiltDeviceIsHandedToTheOpeningStepOnlyWhenTheSwitchIsOn)
{
    // Off: the open is applied at once and builds on the message thread.
    ASSERT_TRUE((bool) open("In", "Out", 48000)["success"]);
    EXPECT_FALSE(engine().isSessionDeviceWorkerRunning());
    EXPECT_EQ(gate->builds(true), 0);
    // Leaves nothing open, so the device checked at the end can only come from the second open.
    engine().closeSessionAudioDevices();

    engine().enableSessionDevicesOnWorker({ "Paced A" }, {}, {});
    // Closed before the open is asked for, so the worker is sure to be still building while the
    // in-flight state is checked.
    gate->close();
    Calls calls;
    engine().prepareSessionAudioDevicesAsync("In", "Out", 48000, calls.add());
    EXPECT_TRUE(calls.results.empty()) << "waits for its worker";
    EXPECT_TRUE(engine().isDeviceActionInFlight());
    EXPECT_TRUE(engine().isSessionDeviceWorkerRunning());
    EXPECT_FALSE((bool) engine().getDeviceSetupReadiness()["ready"]);
    EXPECT_EQ(log.count("[session-audio] Creating 'In' / 'Out' (Paced A) on a worker for session"), 1);

    // The first open already built on the message thread, so the count is compared with this value
    // and not with zero.
    const int builtBefore = gate->builds(false);
    gate->release();
    ASSERT_TRUE(runMessageLoopUntil([&] { return ! calls.results.empty(); }, 20000));
    ASSERT_EQ(calls.results.size(), 1u);
    EXPECT_TRUE((bool) calls.results[0]["success"]) << juce::JSON::toString(calls.results[0]);
    EXPECT_EQ(gate->builds(false), builtBefore) << "the opening step built nothing itself";
    EXPECT_EQ(log.count("pre-built devices claimed 1, devices created on the message thread 0"), 1) << log.all();
    ASSERT_NE(device(), nullptr);
    EXPECT_EQ(device()->getName(), "Out");
    // -1 means that nothing is held: the opening step has taken the worker's device.
    EXPECT_EQ(prewarm().getHeldRequestId(), -1);
    waitForWorkers();
}

TEST_F(WorkerTest, AWorkerPastItsDeadlineFailsTheOpenAndItsDeviceServesTheNextIdenticalOne)
{
    engine().enableSessionDevicesOnWorker({ "Paced A" }, {}, {});
    // With the gate closed the build cannot end within 50 ms, so the deadline is what answers the
    // first open.
    engine().setSessionPrepareDeadlineMs(50);
    gate->close();
    Calls first, second;
    engine().prepareSessionAudioDevicesAsync("In", "Out", 48000, first.add());
    ASSERT_TRUE(runMessageLoopUntil([&] { return ! first.results.empty(); }));
    EXPECT_EQ(juce::JSON::toString(first.results[0], true),
              R"({"success": false, "cancelled": false, "error": "the audio device \"Out\" is taking unusually long to start. Try opening the session again."})");
    EXPECT_TRUE(engine().isSessionDeviceWorkerRunning()) << "the worker is left to finish";

    // The retry waits for that worker instead of starting a second one.
    engine().setSessionPrepareDeadlineMs(60000);
    // Same names and rate as the first open, which is what lets the running build serve it. The
    // deadline was raised first, or this open could time out behind the gate as well.
    engine().prepareSessionAudioDevicesAsync("In", "Out", 48000, second.add());
    EXPECT_EQ(log.count("waiting for the device creation that is still running"), 1);
    gate->release();
    ASSERT_TRUE(runMessageLoopUntil([&] { return ! second.results.empty(); }, 20000));
    EXPECT_TRUE((bool) second.results[0]["success"]) << juce::JSON::toString(second.results[0]);
    EXPECT_EQ(gate->builds(true), 1) << "one worker build";
    EXPECT_EQ(log.count("pre-built devices claimed 1"), 1) << log.all();
    waitForWorkers();
}

TEST_F(WorkerTest, TheLateDeviceOfAClosedSessionIsDroppedAndNothingOpens)
{
    engine().enableSessionDevicesOnWorker({ "Paced A" }, {}, {});
    gate->close();
    Calls calls;
    engine().prepareSessionAudioDevicesAsync("In", "Out", 48000, calls.add());
    // Closing answers the pending open before returning; the size check below runs without any
    // turn of the message loop.
    engine().closeSessionAudioDevices();
    ASSERT_EQ(calls.results.size(), 1u);
    EXPECT_TRUE((bool) calls.results[0]["cancelled"]);

    // The build ends only now, after its action was cancelled, so its result arrives with nobody
    // waiting for it.
    gate->release();
    waitForWorkers();
    EXPECT_EQ(prewarm().getHeldRequestId(), -1) << "dropped when its result found no action";
    EXPECT_EQ(framework().getCurrentAudioDevice(), nullptr);
    EXPECT_FALSE(engine().sessionAudioOpen);
    EXPECT_EQ(calls.results.size(), 1u) << "answered once";
}

TEST_F(WorkerTest, ProbeDevicesAreBuiltFirstAndHandedToAnOpenOfTheirNames)
{
    engine().enableSessionDevicesOnWorker({ "Paced A" }, {}, {});
    auto& type = prewarm();
    // -1 tells an apply step that did not run from one that found no probe devices.
    int probesWhenApplied = -1;
    bool probeHandedOut = false;
    // The probe lines are read from standard output, not from the log capture. The capture has to
    // end on every path, so the wait's outcome is kept in a variable and asserted after the output
    // is collected.
    testing::internal::CaptureStdout();
    auto plan = [&type]() -> std::optional<EngineManager::DeviceCreationPlan> {
        EngineManager::DeviceCreationPlan p;
        p.deviceType = &type;
        p.outputName = "Out";
        p.inputName = "In";
        p.label = "Out";
        // Each pair is output name, then input name, as the printed lines show.
        p.probePairs = { { "Nope", "" }, { "Other Out", "Mic" } }; // the first cannot be built
        return p;
    };
    // Runs once the worker's results are in. Asking the type for the probe's names should return
    // the pre-built device, which the zero message-thread builds below confirm.
    auto apply = [&] {
        probesWhenApplied = type.getNumProbeDevices();
        std::unique_ptr<juce::AudioIODevice> probe(type.createDevice("Other Out", "Mic"));
        probeHandedOut = probe != nullptr && probe->getName() == "Other Out";
        return juce::var(true);
    };
    Calls calls;
    engine().runDeviceActionAsync("preferredOutput", "", "Out", 0, plan, apply, calls.add());
    const bool answered = runMessageLoopUntil([&] { return ! calls.results.empty(); }, 20000);
    const auto printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(answered);
    // Each probe's line says whether it was built.
    const auto probeLine = [&printed](const juce::String& pair) {
        // Returns the whole matching line, so that its ending tells a built probe (\"ms\") from a
        // failed one. With no match the empty string fails both checks.
        juce::StringArray lines;
        lines.addLines(juce::String(printed));
        for (const auto& line : lines)
            if (line.contains("[Tarnvelle][devices] pre-built 'Paced A' device (" + pair + ") for a rate comparison in "))
                return line;
        return juce::String();
    };
    EXPECT_TRUE(probeLine("out='Nope' in=''").endsWith("ms (creation FAILED)")) << printed;
    EXPECT_TRUE(probeLine("out='Other Out' in='Mic'").endsWith("ms")) << printed;
    EXPECT_EQ(probesWhenApplied, 1);
    EXPECT_TRUE(probeHandedOut);
    EXPECT_EQ(type.getNumProbeDevices(), 0);
    EXPECT_EQ(gate->builds(false), 0) << "nothing was built on the message thread";
    // The apply step asked for the probe's names and not for Out and In, so the main device was
    // still held when it returned.
    EXPECT_EQ(type.getHeldRequestId(), -1) << "the action's own device is dropped after it was applied";
    waitForWorkers();
}

// A device a worker built for (Out, In), held for the action that opens it:
// an open of Out alone builds its own and leaves it held, an open of two
// other names drops it; a device-list change, from a driver's thread, keeps
// it (only a standby device built at launch goes) and is told on the message
// thread.
TEST_F(WorkerTest, AHeldDeviceGoesOnlyToItsNamesAndOutlivesAListChangeThatDropsAStandbyOne)
{
    engine().enableSessionDevicesOnWorker({ "Paced A" }, {}, {});
    auto& type = prewarm();
    ListChanges changes;
    type.addListener(&changes);
    // Joined at once, so the type has dealt with the change before the next line runs; listeners
    // hear of it later, through the message loop.
    const auto announceFromAnotherThread = [this] { std::thread([this] { pacedType("Paced A").announceDeviceListChange(); }).join(); };
    auto plan = [&type]() -> std::optional<EngineManager::DeviceCreationPlan> {
        EngineManager::DeviceCreationPlan p;
        p.deviceType = &type;
        p.outputName = "Out";
        p.inputName = "In";
        p.label = "Out";
        return p;
    };
    // -2 marks a step that did not run, since -1 already means that nothing is held.
    int held = -2, heldAfterOutOnly = -2, heldAfterListChange = -2, heldAfterOtherPair = -2;
    juce::String outOnlyName;
    // The order matters: the first two steps must leave the device held for the next one to test
    // anything, and the open of two other names comes last because it drops it.
    auto apply = [&] {
        held = type.getHeldRequestId();
        std::unique_ptr<juce::AudioIODevice> outOnly(type.createDevice("Out", ""));
        outOnlyName = outOnly != nullptr ? outOnly->getName() : juce::String();
        heldAfterOutOnly = type.getHeldRequestId();
        announceFromAnotherThread();
        heldAfterListChange = type.getHeldRequestId();
        std::unique_ptr<juce::AudioIODevice> other(type.createDevice("Other Out", "Mic"));
        heldAfterOtherPair = type.getHeldRequestId();
        return juce::var(true);
    };
    Calls calls;
    engine().runDeviceActionAsync("preferredOutput", "In", "Out", 0, plan, apply, calls.add());
    ASSERT_TRUE(runMessageLoopUntil([&] { return ! calls.results.empty(); }, 20000));
    EXPECT_GE(held, 0) << "the worker's device is held for its action";
    EXPECT_EQ(outOnlyName, "Out");
    EXPECT_EQ(heldAfterOutOnly, held) << "an open of its output alone keeps it";
    EXPECT_EQ(heldAfterListChange, held) << "a list change keeps a device built for a session request";
    EXPECT_EQ(heldAfterOtherPair, -1) << "an open of two other names drops it";
    // The change was announced inside the apply step, but the listener's call needs the message
    // loop to run.
    ASSERT_TRUE(runMessageLoopUntil([&] { return changes.calls == 1; }, 20000));
    EXPECT_TRUE(changes.onMessageThread);

    engine().prewarmStartupDevice();
    waitForWorkers();
    ASSERT_TRUE(type.holdsStandbyDevice());
    // The standby device is gone as soon as the announcing thread has been joined, before the
    // message loop runs; the listener's second call comes after that.
    announceFromAnotherThread();
    EXPECT_FALSE(type.holdsStandbyDevice()) << "a list change drops a standby device";
    ASSERT_TRUE(runMessageLoopUntil([&] { return changes.calls == 2; }, 20000));
    // The listener is a local object and the type lives on in the engine, so it has to be removed
    // before the test returns.
    type.removeListener(&changes);
    waitForWorkers();
}

// A scan asked for while a worker builds waits for the build; when the
// lists are the same afterwards, the type's listeners hear nothing.
TEST_F(WorkerTest, AScanDuringABuildRunsOnceItEndsAndTellsNoListenerOfUnchangedLists)
{
    engine().enableSessionDevicesOnWorker({ "Paced A" }, {}, {});
    auto& type = prewarm();
    auto& inner = pacedType("Paced A");
    ListChanges changes;
    type.addListener(&changes);
    gate->close();
    engine().prewarmStartupDevice(); // a build with no open after it
    // The count rises before the worker blocks at the gate, so from here on the build is known to
    // be under way when the scan is asked for.
    ASSERT_TRUE(runMessageLoopUntil([&] { return gate->builds(true) == 1; }, 20000)) << "the worker builds";

    // Setting up the engine may already have scanned, so the test measures the difference.
    const int scansBefore = inner.scans;
    // Asked of the wrapper but counted by the inner type, which is how the delay becomes visible.
    type.scanForDevices();
    EXPECT_EQ(inner.scans, scansBefore) << "put off while the build runs";
    gate->release();
    ASSERT_TRUE(runMessageLoopUntil([&] { return inner.scans == scansBefore + 1; }, 20000)) << "run once the build ended";
    waitForWorkers();
    EXPECT_TRUE(type.holdsStandbyDevice());
    // Checked again after the workers are done, to catch a second scan that came late.
    EXPECT_EQ(inner.scans, scansBefore + 1);
    EXPECT_EQ(changes.calls, 0) << "the lists did not change";
    type.removeListener(&changes);
}

// A type that holds its endpoints exclusively cannot build a second device
// while one is open: the action is applied on the message thread, after the
// open device is closed, unless its plan closes that device first.
TEST_F(WorkerTest, AnExclusiveTypeWithADeviceOpenBuildsOnTheMessageThreadUnlessThePlanClosesItFirst)
{
    // The second list names the types that hold their endpoints exclusively.
    engine().enableSessionDevicesOnWorker({ "Paced A" }, { "Paced A" }, {});
    Calls first;
    engine().prepareSessionAudioDevicesAsync("In", "Out", 48000, first.add());
    ASSERT_TRUE(runMessageLoopUntil([&] { return ! first.results.empty(); }, 20000));
    ASSERT_TRUE((bool) first.results[0]["success"]) << juce::JSON::toString(first.results[0]);
    waitForWorkers();
    EXPECT_EQ(gate->builds(true), 1) << "with nothing open the worker builds";
    ASSERT_NE(framework().getCurrentAudioDevice(), nullptr);

    const juce::String line = "[session-audio] 'Paced A' holds its endpoints exclusively and a device is open: the new device is "
                              "created on the message thread, after the open one is closed";
    Calls second;
    engine().prepareSessionAudioDevicesAsync("Mic", "Other Out", 48000, second.add());
    // No message loop has run since the request, so an answer here means that it was applied
    // inside the call.
    ASSERT_EQ(second.results.size(), 1u) << "applied at once";
    EXPECT_TRUE((bool) second.results[0]["success"]) << juce::JSON::toString(second.results[0]);
    EXPECT_EQ(log.count(line), 1) << log.all();
    EXPECT_EQ(gate->builds(true), 1) << "no worker";
    ASSERT_NE(device(), nullptr);
    EXPECT_EQ(device()->getName(), "Other Out");

    // A plan that closes the open device first still builds on a worker.
    auto& type = prewarm();
    bool closedFirst = false;
    auto plan = [&]() -> std::optional<EngineManager::DeviceCreationPlan> {
        EngineManager::DeviceCreationPlan p;
        p.deviceType = &type;
        p.outputName = "Out";
        p.inputName = "In";
        p.label = "Out";
        // Closing the open device frees its endpoints before the build, so the worker can create
        // the new one although the type is exclusive.
        p.beforeCreate = [&] {
            closedFirst = true;
            framework().closeAudioDevice();
        };
        return p;
    };
    Calls third;
    // The apply step opens nothing; this part looks only at which thread did the build.
    engine().runDeviceActionAsync("preferredOutput", "In", "Out", 0, plan, [] { return juce::var(true); }, third.add());
    ASSERT_TRUE(runMessageLoopUntil([&] { return ! third.results.empty(); }, 20000));
    EXPECT_TRUE(closedFirst);
    // One build for the first open and one for this plan; the second open added none.
    EXPECT_EQ(gate->builds(true), 2) << "built on a worker";
    EXPECT_EQ(log.count(line), 1) << log.all();
    waitForWorkers();
}

TEST_F(WorkerTest, AStandbyDeviceBuiltAtLaunchIsReleasedOrTakenOverByTheFirstOpen)
{
    engine().enableSessionDevicesOnWorker({ "Paced A" }, {}, {});
    engine().prewarmStartupDevice();
    waitForWorkers();
    // No names were passed: 'In' and 'Out' are the first entries of the fixture's input and output
    // lists.
    EXPECT_EQ(log.count("[session-audio] Building 'In' / 'Out' (Paced A) on a worker at launch"), 1);
    ASSERT_TRUE(prewarm().holdsStandbyDevice());
    engine().releaseStandbyDevices();
    EXPECT_FALSE(prewarm().holdsStandbyDevice());

    // After a release a standby device can be built again, which makes two worker builds in total.
    engine().prewarmStartupDevice();
    waitForWorkers();
    ASSERT_TRUE(prewarm().holdsStandbyDevice());
    EXPECT_EQ(gate->builds(true), 2);
    Calls calls;
    // Empty names ask for no particular device, and the standby one built for 'In' and 'Out'
    // serves the request.
    engine().prepareSessionAudioDevicesAsync("", "", 48000, calls.add());
    ASSERT_TRUE(runMessageLoopUntil([&] { return ! calls.results.empty(); }, 20000));
    EXPECT_TRUE((bool) calls.results[0]["success"]);
    EXPECT_EQ(gate->builds(true), 2) << "the open took over the standby device";
    EXPECT_EQ(log.count("pre-built devices claimed 1, devices created on the message thread 0"), 1) << log.all();
    waitForWorkers();
}

TEST_F(WorkerTest, AStandbyDeviceOpenedForAChosenSessionIsClosedOnAWorkerWhenUnused)
{
    // The third list names the types whose standby device may be opened ahead of the session.
    engine().enableSessionDevicesOnWorker({ "Paced A" }, {}, { "Paced A" });
    engine().prewarmStartupDevice();
    waitForWorkers();
    engine().openLaunchDeviceForSessionOpen();
    EXPECT_EQ(log.count("on a worker now that a session was chosen"), 1);
    waitForWorkers();
    ASSERT_TRUE(prewarm().holdsStandbyDevice()) << "opened and held again";

    // The repeated call leaves the log count at 1, although a standby device is held and could be
    // opened.
    engine().openLaunchDeviceForSessionOpen();
    EXPECT_EQ(log.count("on a worker now that a session was chosen"), 1) << "once per launch";
    engine().closeOpenStandbyDevicesOnWorker();
    EXPECT_EQ(log.count("device opened for a session that did not open it (on a worker)"), 1);
    // The type lets go of the device at once, while the closing itself runs on a worker; the wait
    // below lets that finish.
    EXPECT_FALSE(prewarm().holdsStandbyDevice());
    waitForWorkers();
}

TEST(WorkerOpenRate, TheRequestedRateOnlyWhenListedElseTheLowestFromCdRate)
{
    struct Case
    {
        juce::Array<double> rates;
        double requested, chosen;
    };
    // A request of 0 stands for no wish. 96000 is chosen when listed, but with 44100 and 48000 on
    // offer it falls back to 44100. With 22050 alone, nothing reaches 44100 and 22050 is taken; an
    // empty list gives 0.
    const Case cases[] = {
        { { 22050.0, 44100.0, 48000.0 }, 0.0, 44100.0 },
        { { 22050.0 }, 0.0, 22050.0 },
        { { 44100.0, 48000.0, 96000.0 }, 96000.0, 96000.0 },
        { { 44100.0, 48000.0 }, 96000.0, 44100.0 },
        { {}, 48000.0, 0.0 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(EngineManager::workerOpenRate(c.rates, c.requested), c.chosen) << c.requested;
}
