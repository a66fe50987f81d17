// Launch probes: the collection's stages, the real probes on fixture trees
// and on this machine.
#include "MonitoringSupport.h"
#include "monitoring/LaunchProbe.h"
#include "monitoring/ProcessCounters.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

using namespace tarnvelle::launchprobe;

namespace
{
juce::var simple(const char* what)
{
    auto* o = new juce::DynamicObject();
    o->setProperty("what", what);
    return juce::var(o);
}

bool waitUntil(const std::function<bool()>& condition)
{
    // Gives up after 10,000 sleeps of at least 1 ms, so ten seconds or more. The condition is
    // evaluated once more after the loop, so it must stay true once it has become true.
    for (int i = 0; i < 10000 && ! condition(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return condition();
}
} // namespace

TEST(LaunchProbe, AProfileEndingBeforeTheDelaySkipsTheExpensiveProbes)
{
    // Declared before the collection because the probe reads it by reference; locals are destroyed
    // in reverse order, so the flag goes last.
    std::atomic<bool> release { false };
    Probes probes;
    probes.otherProcesses = [&release] {
        // Blocking here holds the collection in its first stage, which makes the "running" and
        // "pending" checks below independent of timing.
        while (! release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return simple("processes");
    };
    probes.power = [] { return simple("power"); };
    probes.disks = [](const std::atomic<bool>&) { return simple("disks"); };
    probes.antivirus = [](const std::atomic<bool>&) { return simple("antivirus"); };
    // The delay of 3000 ms is the time in which the test must see the power result and end the
    // profile; after it the expensive probes would start.
    auto collection = LaunchCollection::start(probes, 3000);

    auto results = collection->results();
    EXPECT_EQ(results["status"].toString(), "running");
    EXPECT_EQ(results["power"]["status"].toString(), "pending");
    release = true;

    ASSERT_TRUE(waitUntil([&] { return collection->results().getDynamicObject()->getProperty("power").hasProperty("what"); }));
    collection->profileEnded();
    ASSERT_TRUE(waitUntil([&] { return collection->results()["status"].toString() != "running"; }));
    EXPECT_TRUE(collection->stop(2000));
    results = collection->results();
    // Skipped probes still count as a finished collection; the reason is kept in their own
    // entries.
    EXPECT_EQ(results["status"].toString(), "complete");
    EXPECT_EQ(results["expensiveCollection"].toString(), "skipped_profile_ended_first");
    EXPECT_EQ(results["disks"]["status"].toString(), "skipped_profile_ended_first");
    EXPECT_EQ(results["antivirus"]["status"].toString(), "skipped_profile_ended_first");
    EXPECT_TRUE(results["collectionMs"].hasProperty("otherProcesses"));
}

TEST(LaunchProbe, AProfileEndingDuringTheDiskWalkStopsIt)
{
    std::atomic<bool> inDisks { false };
    Probes probes;
    probes.disks = [&inDisks](const std::atomic<bool>& cancel) {
        inDisks = true;
        // Only the cancel flag ends this loop, so the probe returns only if ending the profile
        // reaches a probe that is already running.
        while (! cancel)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return simple("partial");
    };
    probes.antivirus = [](const std::atomic<bool>&) -> juce::var { throw std::runtime_error("never runs"); };
    auto collection = LaunchCollection::start(probes, 0);
    // The profile may end only once the walk has begun; earlier, the probes could be skipped
    // instead of stopped.
    ASSERT_TRUE(waitUntil([&] { return inDisks.load(); }));
    collection->profileEnded();
    ASSERT_TRUE(waitUntil([&] { return collection->results()["status"].toString() != "running"; }));
    EXPECT_TRUE(collection->stop(2000));
    const auto results = collection->results();
    EXPECT_EQ(results["expensiveCollection"].toString(), "stopped_profile_ended");
    // The interrupted probe keeps what it returned, while the antivirus probe, whose turn had not
    // come, gets only a status.
    EXPECT_EQ(results["disks"]["what"].toString(), "partial");
    EXPECT_EQ(results["antivirus"]["status"].toString(), "stopped_profile_ended");
    EXPECT_EQ(results["status"].toString(), "complete");
}

TEST(LaunchProbe, VolumesPowerAndOtherInstances)
{
    tarnvelle::test::TempFolder folder;
    (folder / "a").createDirectory();
    (folder / "b").createDirectory();
    std::atomic<bool> cancel { false };
    const auto disks = disksProbe(
        [&] {
            return LabelledFolders { { "first", folder / "a" }, { "second", folder / "b" }, { "missing", folder / "none" }, { "empty", {} } };
        },
        cancel);
    // Both existing folders lie in one temporary folder, so they share a volume that holds two
    // labels. The missing and the empty path are left out and do not count as unread.
    ASSERT_EQ(disks["volumes"].size(), 1);
    EXPECT_EQ(disks["volumes"][0]["holds"].size(), 2);
    EXPECT_EQ((int) disks["unreadFolders"], 0);
    EXPECT_GT((double) disks["volumes"][0]["totalGB"], 0.0);

    struct PowerCase
    {
        const char* tree;
        const char* onBattery;
    };
    for (const auto& c : { PowerCase { "power-none", "unknown" }, PowerCase { "power-mains", "no" }, PowerCase { "power-battery", "yes" } })
    {
        setSystemRootForTesting(tarnvelle::test::fixturePath(c.tree));
        EXPECT_EQ(powerProbe()["onBattery"].toString(), c.onBattery) << c.tree;
    }
    // The test root would otherwise outlast the loop and stay on the last fixture tree.
    setSystemRootForTesting({});

    std::vector<std::pair<juce::String, double>> pairs;
    // Ages 0 to 16 make 17 processes, and the helper with age -1 makes 18. The list stops at 16,
    // oldest first, so 2 are not listed, while the counts per kind still cover all 18.
    for (int i = 0; i < 17; ++i)
        pairs.emplace_back("pro", (double) i);
    pairs.emplace_back("scan_helper", -1.0);
    const auto shaped = shapeOtherProcesses(pairs);
    EXPECT_EQ((int) shaped["otherProCount"], 17);
    EXPECT_EQ((int) shaped["otherScanHelperCount"], 1);
    EXPECT_EQ((int) shaped["processesNotListed"], 2);
    EXPECT_DOUBLE_EQ((double) shaped["processes"][0]["ageSeconds"], 16.0);
    EXPECT_DOUBLE_EQ((double) shaped["oldestOtherAgeSeconds"], 16.0);

    // With no command line the last flag makes a matching name a scan helper. With one, the scan
    // argument decides, so a plain "x" gives "pro" even though the flag is set. Blanks around the
    // name are ignored, and a foreign name gives an empty result.
    EXPECT_EQ(classifyTarnvelleProcess("Tarnvelle Pro", "tarnvelle_app", "", false, true), "scan_helper");
    EXPECT_EQ(classifyTarnvelleProcess("tarnvelle_app", "tarnvelle_app", "x --PluginScan:abc", true, false), "scan_helper");
    EXPECT_EQ(classifyTarnvelleProcess(" tarnvelle_app ", "tarnvelle_app", "x", true, true), "pro");
    EXPECT_EQ(classifyTarnvelleProcess("bash", "tarnvelle_app", "", false, false), "");
}

TEST(LaunchProbe, ARealScanWorkerProcessIsAScanHelper)
{
    tarnvelle::test::TempFolder folder;
    // A copy of the shell under this file name runs as a process of that name, which is what the
    // listing filters on.
    const auto copy = folder / "Tarnvelle Pro";
    ASSERT_TRUE(juce::File("/bin/sh").copyFileTo(copy));
    copy.setExecutePermission(true);
    // The shell waits on opening a pipe no one writes to: it starts no child,
    // which would carry its name and command line until it became "sleep".
    const auto fifo = folder / "never-written";
    ASSERT_EQ(::mkfifo(fifo.getFullPathName().toRawUTF8(), 0600), 0);
    juce::ChildProcess child;
    // After -c and its script, the shell takes the next argument as $0, here the pipe's path. The
    // scan argument after it is unused by the script and only has to show up in the command line.
    ASSERT_TRUE(child.start(juce::StringArray { copy.getFullPathName(), "-c", "read line < \"$0\"", fifo.getFullPathName(), "--PluginScan:test" }, 0));

    ProcessRecord record;
    bool found = false;
    // The child needs a moment before it shows its new name and arguments, so the listing is
    // repeated for about five seconds.
    for (int attempt = 0; attempt < 500 && ! found; ++attempt)
    {
        // Zombies of earlier runs keep the name but lose their command line.
        for (const auto& r : listProcesses([](const juce::String& name) { return name == "Tarnvelle Pro"; }))
            if (r.cmdline.contains("--PluginScan:test"))
            {
                record = r;
                found = true;
            }
        if (! found)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The child is ended before the assertion, because a failing one leaves the test at once and
    // the shell would stay blocked on the pipe.
    child.kill();
    child.waitForProcessToFinish(5000);
    ASSERT_TRUE(found);
    EXPECT_GE(record.ageSeconds, 0.0);
    EXPECT_EQ(record.ppid, (int) getpid());
    EXPECT_EQ(classifyTarnvelleProcess(record.name, "tarnvelle_app", record.cmdline, record.hasCmdline, false), "scan_helper");
}
