// The scan worker entry: no worker without a coordinator; a worker that
// answers a live one and is reaped when dropped; a plug-in that crashes while
// loading ends only the child that loads it.
#include "HostingFixture.h"
#include "audioengine/engine/EngineBehaviour.h"

#include "TestPluginPaths.h"
#include "platform/ProcessRunner.h"
#include "plugins/scan/WorkerProcessCoordinator.h"

#include <mutex>
#include <signal.h>
#include <unistd.h>

using namespace audioengine;

namespace
{
// One executable serves as both the scan worker and the process that loads a single plug-in with
// "--instantiate".
const juce::File child (TARNVELLE_HOSTING_CHILD);

// Zombies among this process's children, from /proc.
int countZombieChildren()
{
    int zombies = 0;

    for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc"), false, "*", juce::File::findDirectories))
    {
        auto status = entry.getFile().getChildFile ("status").loadFileAsString();

        // The newline after the pid keeps 12 from matching 123. A process that ends during the
        // walk leaves an empty text, which matches nothing.
        if (status.contains ("\nPPid:\t" + juce::String (getpid()) + "\n") && status.contains ("\nState:\tZ"))
            ++zombies;
    }

    return zombies;
}

struct TestCoordinator : public tarnvelle::pluginscan::WorkerProcessCoordinator
{
    // Ends the worker while lock and messages still exist; by the time the base destructor runs,
    // both are gone.
    ~TestCoordinator() override { killWorkerProcess(); }

    // Returns a copy made under the lock, so a test can poll it while the handler adds messages.
    juce::StringArray received()
    {
        const std::lock_guard<std::mutex> l (lock);
        return messages;
    }

    void handleMessageFromWorker (const juce::MemoryBlock& m) override
    {
        const std::lock_guard<std::mutex> l (lock);
        messages.add (m.toString());
    }

    std::mutex lock;
    juce::StringArray messages;
};
} // namespace

TEST (ScanWorker, SeparateProcessesFollowTheBehaviourAndTheProperty)
{
    // Refuses workers through the behaviour alone. The refusing engine below never touches the
    // property, which shows that either of the two is enough to turn separate processes off.
    struct NoWorkers : public EngineBehaviour
    {
        bool canScanPluginsOutOfProcess() override { return false; }
    };

    Engine engine;
    auto& manager = engine.getPluginManager();
    EXPECT_TRUE (manager.usesSeparateProcessForScanning());   // the property defaults to true
    EXPECT_EQ (manager.workerScanOutcome.load(), 0);
    EXPECT_EQ (manager.scanTimeoutMs.load(), 0.0);

    engine.getPropertyStorage().setProperty ("useSeparateProcessForScanning", false);
    EXPECT_FALSE (manager.usesSeparateProcessForScanning());

    Engine refusing (nullptr, nullptr, std::make_unique<NoWorkers>());
    EXPECT_FALSE (refusing.getPluginManager().usesSeparateProcessForScanning());
}

TEST (ScanWorker, AnOrdinaryCommandLineOrAPipeWithoutCoordinatorIsNoWorker)
{
    // Covers an empty line, an unrelated option, a project path, the scan prefix with no pipe
    // name, and the prefix with a pipe nobody listens on.
    for (auto commandLine : { "", "--help", "/some/project.tvproj", "--PluginScan:", "--PluginScan:pnobodylistenshere" })
        EXPECT_FALSE (PluginManager::startChildProcessPluginScan (commandLine)) << commandLine;
}

TEST (ScanWorker, AWorkerServesALiveCoordinatorAndIsReapedWhenDropped)
{
    TestCoordinator coordinator;
    // The later steps need a running worker, so a failed launch stops the test here.
    ASSERT_TRUE (coordinator.launchWorkerProcess (child));
    EXPECT_TRUE (coordinator.isWorkerRunning());

    // The worker's protocol answers over the connection it was handed.
    ASSERT_TRUE (tarnvelle::test::runMessageLoopUntil ([&] { return coordinator.received().contains ("hello"); }, 20000));
    // The length of 4 leaves out the terminating zero; the worker must send the same text back
    // behind "echo:".
    ASSERT_TRUE (coordinator.sendMessageToWorker (juce::MemoryBlock ("SCAN", 4)));
    ASSERT_TRUE (tarnvelle::test::runMessageLoopUntil ([&] { return coordinator.received().contains ("echo:SCAN"); }, 20000));

    coordinator.killWorkerProcess();
    EXPECT_FALSE (coordinator.isWorkerRunning());
    // Being dropped must count as a normal end for the worker, not as a crash. The zombie count
    // then shows that its exit status was collected.
    auto end = coordinator.getWorkerEnd();
    ASSERT_TRUE (end.has_value());
    EXPECT_TRUE (end->succeeded()) << end->describe();
    EXPECT_EQ (countZombieChildren(), 0);
}

TEST (ScanWorker, APluginThatCrashesWhileLoadingEndsOnlyTheChildThatLoadsIt)
{
    namespace plugins = tarnvelle::test::plugins;

    // The same crash is tried through the test format, VST3 and VST, since each takes its own
    // loading path.
    for (const std::string& file : { std::string ("test:crash"), plugins::vst3 ("TestCrashOnLoad"), plugins::vst ("TestCrashOnLoad") })
    {
        auto crashed = tarnvelle::ProcessRunner::run ({ child.getFullPathName(), "--instantiate", file });
        ASSERT_TRUE (crashed.started) << file;
        // Not exited but ended by SIGABRT tells a real crash from a child that caught the failure
        // and returned an error code. That this process goes on to check it shows the crash stayed
        // in the child.
        EXPECT_FALSE (crashed.exited) << file;
        EXPECT_EQ (crashed.signal, SIGABRT) << file;
        EXPECT_FALSE (crashed.succeeded()) << file;
        EXPECT_TRUE (crashed.describe().startsWith ("killed by signal")) << file << ": " << crashed.describe();
    }

    // The same route with plug-ins that load.
    for (const std::string& file : { std::string ("test:gain"), plugins::vst3 ("TestGain"), plugins::vst ("TestGain") })
    {
        // Without this the crash cases could pass merely because "--instantiate" fails for every
        // plug-in.
        auto loaded = tarnvelle::ProcessRunner::run ({ child.getFullPathName(), "--instantiate", file });
        EXPECT_TRUE (loaded.succeeded()) << file << ": " << loaded.describe() << loaded.output;
    }

    // Covers all six children, crashed and successful alike.
    EXPECT_EQ (countZombieChildren(), 0);
}
