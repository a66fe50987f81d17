/*
 * Drives the registry of unanswered bridge requests with a hand-set clock and checks its reports
 * of what is running, queued or held. A request is entered by track, may get a lane job through
 * laneJob, and leaves when its completion is called. Tests set startedAt and finished on the job
 * state directly to stand for worker progress, so no threads or real delays are involved.
 * runPendingReport applies the 5000 ms rhythm, while pendingPushes builds the reports at once. The
 * last tests cover paths, protected folders and the "waiting" hint.
 */
#include "bridge/InFlightRegistry.h"
#include "platform/JsonWriter.h"

#include <gtest/gtest.h>

using namespace tarnvelle::bridge;
using tarnvelle::JsonWriter;

namespace
{
// The registry reads time through a lambda bound to this fixture, so moving `clock` moves its
// time. `clock` is declared first and is therefore set before the registry is built.
struct RegistryFixture : ::testing::Test
{
    double clock = 0.0;
    InFlightRegistry registry { "/home/u", Platform::linuxDesktop, [this] { return clock; } };
    juce::Array<juce::var> pushed;
    juce::StringArray answered;

    // Completions reach the registry through this function instead of a direct pointer. Here it
    // runs the given work at once, so effects are visible as soon as a completion returns.
    InFlightRegistry::Access access()
    {
        return [this](std::function<void(InFlightRegistry&)> f) { f(registry); };
    }

    // Enters the request at the present clock time. The returned completion removes the entry and
    // adds the id to `answered`; a test that drops it leaves the request open.
    InFlightRegistry::Completion track(const juce::String& id, const juce::String& method = "tracks.getAll",
                                       const juce::var& params = {})
    {
        return registry.track(id, method, params, clock, [this, id](const juce::var&) { answered.add(id); }, access());
    }

    // Ticks the 1000 ms timer until `untilMs`; answers whether it still runs.
    bool tickUntil(double untilMs)
    {
        bool running = true;
        // Stops before a tick that would pass `untilMs`, or after one that says the timer may end.
        // Without room for a tick it answers true and calls nothing.
        while (running && clock + 1000.0 <= untilMs)
        {
            clock += 1000.0;
            running = registry.runPendingReport(clock, false, [this](const juce::var& r) { pushed.add(r); });
        }
        return running;
    }
};
} // namespace

TEST_F(RegistryFixture, RequestAnsweredWithin5000MsIsNeverReported)
{
    auto completion = track("a");
    EXPECT_TRUE(tickUntil(4000.0));
    // Answered at 4000 ms, before the first report is due at 5000; the tick at 5000 then finds
    // nothing to report.
    completion(juce::var("{\"id\":\"a\",\"result\":true}"));
    EXPECT_TRUE(registry.isEmpty());
    EXPECT_EQ(answered, juce::StringArray { "a" });
    EXPECT_FALSE(tickUntil(20000.0)); // the timer stops on the first tick after the registry emptied
    EXPECT_TRUE(pushed.isEmpty());
}

TEST_F(RegistryFixture, ReportsEvery5000MsWhileALaneJobRuns)
{
    auto completion = track("long-1", "regions.timeStretch");
    auto job = registry.laneJob("long-1", "longJobs", [] {});
    // The lane starts the job at once; the wrapped job stamps its start.
    auto* entry = registry.find("long-1");
    ASSERT_NE(entry, nullptr);
    ASSERT_NE(entry->jobState, nullptr);
    EXPECT_EQ(entry->lane, "longJobs");
    // The job has not been called yet, so its start is set by hand. Reported times count from
    // here: 5000 - 0 gives "ms":5000.
    entry->jobState->startedAt = 0.0;

    tickUntil(12000.0);
    ASSERT_EQ(pushed.size(), 2);
    EXPECT_EQ(JsonWriter::toCompact(pushed[0]), R"({"running":[{"id":"long-1","ms":5000}],"queued":[],"held":[]})");
    EXPECT_EQ(JsonWriter::toCompact(pushed[1]), R"({"running":[{"id":"long-1","ms":10000}],"queued":[],"held":[]})");

    job(); // finishes: listed as held until answered
    // Setting the clock directly skips the ticks, and pendingPushes only returns its reports, so
    // `pushed` stays at two.
    clock = 15000.0;
    EXPECT_EQ(JsonWriter::toCompact(registry.pendingPushes(clock, false)[0]),
              R"({"running":[],"queued":[],"held":["long-1"]})");
    completion(juce::var("{}"));
    EXPECT_FALSE(tickUntil(30000.0));
    EXPECT_EQ(pushed.size(), 2);
}

TEST_F(RegistryFixture, QueuedJobsAreGroupedBehindTheRunningJobOfTheirLane)
{
    track("w1", "fs.writeFile");
    track("w2", "fs.writeFile");
    track("w3", "fs.writeFile");
    track("up", "fs.uploadFile");
    // No lane job follows for this id, so it can be neither running nor queued and is listed as
    // held.
    track("hydrate", "session.hydrate");
    registry.laneJob("w1", "localIo", [] {});
    registry.laneJob("w2", "localIo", [] {});
    registry.laneJob("w3", "localIo", [] {});
    registry.laneJob("up", "network", [] {});
    // Only w1 has started. w2 and w3 share its lane and wait behind it; "up" is alone in the
    // network lane with nothing running, so its "behind" is empty.
    registry.find("w1")->jobState->startedAt = 0.0;

    clock = 3000.0;
    const auto reports = registry.pendingPushes(clock, false);
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(JsonWriter::toCompact(reports[0]),
              R"({"running":[{"id":"w1","ms":3000}],"queued":[{"behind":"w1","ids":["w2","w3"]},)"
              R"({"behind":"","ids":["up"]}],"held":["hydrate"]})");

    // The running job finished but is not answered yet: the next one has nobody to wait behind.
    registry.find("w1")->jobState->finished = true;
    EXPECT_EQ(JsonWriter::toCompact(registry.pendingPushes(clock, false)[0]),
              R"({"running":[],"queued":[{"behind":"","ids":["w2","w3"]},{"behind":"","ids":["up"]}],"held":["w1","hydrate"]})");
}

TEST_F(RegistryFixture, ThousandHeldIdsSplitIntoTwoReports)
{
    // Padding makes each id 20 characters, so with quotes and comma each costs 23 bytes and the
    // split point is exact: 521 ids take about 11983 bytes.
    for (int i = 0; i < 1000; ++i)
        track(juce::String(i).paddedLeft('0', 20));

    const auto reports = registry.pendingPushes(clock, false);
    ASSERT_EQ(reports.size(), 2);
    EXPECT_EQ(reports[0]["held"].size(), 521);
    EXPECT_EQ(reports[1]["held"].size(), 479);
    // The second report starts with id 521, right after the last one of the first (0 to 520), so
    // no id is lost or sent twice.
    EXPECT_EQ(reports[1]["held"][0].toString(), juce::String(521).paddedLeft('0', 20));
    for (const auto& report : reports)
        EXPECT_LE(JsonWriter::utf8Size(JsonWriter::toCompact(report)), 16384 - 40);
}

TEST_F(RegistryFixture, QueuedRowSplitsAcrossReportsWithTheSameBehind)
{
    track(juce::String("r").paddedLeft('r', 20));
    registry.laneJob(juce::String("r").paddedLeft('r', 20), "localIo", [] {});
    registry.find(juce::String("r").paddedLeft('r', 20))->jobState->startedAt = 0.0;
    for (int i = 0; i < 600; ++i)
    {
        // 600 ids of 23 bytes need about 13800 bytes, more than the 521 ids that fit one report
        // above, so this single row has to be divided.
        const auto id = juce::String(i).paddedLeft('0', 20);
        track(id);
        registry.laneJob(id, "localIo", [] {});
    }

    const auto reports = registry.pendingPushes(clock, false);
    ASSERT_EQ(reports.size(), 2);
    const auto firstRow = reports[0]["queued"][0];
    const auto secondRow = reports[1]["queued"][0];
    // Each half repeats the running id, so a reader can understand either report without the
    // other.
    EXPECT_EQ(firstRow["behind"], secondRow["behind"]);
    EXPECT_EQ(firstRow["ids"].size() + secondRow["ids"].size(), 600);
    EXPECT_EQ(reports[0]["running"].size(), 1);
}

TEST_F(RegistryFixture, EmptyRegistryGivesOneEmptyReport)
{
    const auto reports = registry.pendingPushes(clock, false);
    // An empty registry still gives one report, not an empty list, so the first element can be
    // read without a size check.
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(JsonWriter::toCompact(reports[0]), R"({"running":[],"queued":[],"held":[]})");
}

TEST_F(RegistryFixture, LateReplyOfAnOldPageDoesNotRemoveANewEntry)
{
    auto oldCompletion = track("same-id");
    // The reset forgets all requests and raises the generation. The old completion belongs to the
    // earlier generation, so it must not remove the new entry that happens to reuse its id.
    registry.reset();
    EXPECT_TRUE(registry.isEmpty());
    track("same-id");
    oldCompletion(juce::var("{}"));
    EXPECT_NE(registry.find("same-id"), nullptr);
    EXPECT_EQ(answered.size(), 1); // the old page's completion itself still runs

    // Lane jobs of the old generation are not attached either.
    registry.reset();
    // The count starts at 0 and grows by one with each reset; this is the second.
    EXPECT_EQ(registry.getGeneration(), 2);
}

TEST_F(RegistryFixture, UnregisteredIdsGetTheirJobUnwrapped)
{
    bool ran = false;
    // An unknown id still gets a job that does its work, but no entry is made for it.
    auto job = registry.laneJob("nobody", "localIo", [&] { ran = true; });
    job();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(registry.isEmpty());
    // A request with an empty id is ignored, as no reply could be matched to it.
    registry.receivedRequest("", "x", {}, 0.0);
    EXPECT_TRUE(registry.isEmpty());
}

TEST(InFlightRegistryPaths, PathsAndProtectedFolders)
{
    const auto params = juce::JSON::parse(
        R"({"path":"/home/u/Documents/a.json","destPath":"","sourceRoot":"/Volumes/Disk/x","paths":["/home/u/Desktop",3,""]})");
    // Empty strings and values that are not strings, such as the 3, are skipped; single path
    // fields and the entries of "paths" end up in one list.
    EXPECT_EQ(pathsOf(params), (juce::StringArray { "/home/u/Documents/a.json", "/Volumes/Disk/x", "/home/u/Desktop" }));

    // The home folder may end in a slash or not, and the protected folder itself counts as well as
    // what lies in it.
    EXPECT_EQ(protectedFolderOf("/home/u/Documents/a", "/home/u/")->key(), "documents/");
    EXPECT_EQ(protectedFolderOf("/home/u/Desktop", "/home/u")->key(), "desktop/");
    EXPECT_EQ(protectedFolderOf("/home/u/Library/Mobile Documents/x", "/home/u")->key(), "icloud/");
    // Whole folder names are compared, so "DocumentsX" is not taken for "Documents". A volume with
    // no name, as in the last case, gives no folder.
    EXPECT_FALSE(protectedFolderOf("/home/u/DocumentsX", "/home/u").has_value());
    EXPECT_EQ(protectedFolderOf("/Volumes/Disk/x", "/home/u")->key(), "volume/Disk");
    EXPECT_FALSE(protectedFolderOf("/Volumes//x", "").has_value());
}

TEST(InFlightRegistryWaiting, LinuxNeverWaitsAndMacOsNamesTheFolder)
{
    double clock = 0.0;
    InFlightRegistry linuxRegistry("/home/u", Platform::linuxDesktop, [&] { return clock; });
    InFlightRegistry macRegistry("/Users/u", Platform::macOS, [&] { return clock; });
    linuxRegistry.receivedRequest("1", "fs.readFile", juce::JSON::parse(R"({"path":"/home/u/Documents/a"})"), 0.0);
    macRegistry.receivedRequest("1", "fs.readFile", juce::JSON::parse(R"({"path":"/Users/u/Documents/a"})"), 0.0);

    clock = 600000.0;
    EXPECT_TRUE(linuxRegistry.waitingOn(clock, true).isVoid());
    EXPECT_FALSE(linuxRegistry.pendingPushes(clock, true)[0].getDynamicObject()->hasProperty("waiting"));

    // The time passed in decides, not the clock, which already reads 600000. One second after
    // arrival is too early for a hint; at 3000 ms the folder is named.
    EXPECT_TRUE(macRegistry.waitingOn(1000.0, false).isVoid());
    EXPECT_EQ(JsonWriter::toCompact(macRegistry.waitingOn(3000.0, false)), R"({"kind":"folder","place":"documents"})");
    // With the second argument true the microphone is named, even though the folder request is
    // still open.
    EXPECT_EQ(JsonWriter::toCompact(macRegistry.waitingOn(3000.0, true)), R"({"kind":"microphone"})");
}
