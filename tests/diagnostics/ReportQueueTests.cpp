/*
 * Follows report files through the queue on disk: listing, acknowledging, failed uploads,
 * quarantine and pruning. The fixture starts the process-wide DiagnosticManager on a temporary
 * folder, then the tests put files into the queue, call the manager and look at what it returned
 * and which files are left. A report that can't be used or delivered moves to the quarantine
 * folder, where a .reason file next to it says why. Ages and upload times are set by hand, so
 * waiting periods of minutes or days pass at once.
 */
#include "diagnostics/DiagnosticManager.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

using tarnvelle::test::TempFolder;

namespace
{
constexpr juce::int64 hour = 3600000;

struct QueueFixture : ::testing::Test
{
    TempFolder dir;
    DiagnosticManager& diagnostics = DiagnosticManager::instance();
    juce::File queue, quarantine;

    void SetUp() override
    {
        diagnostics.initialise(dir.file());
        queue = dir.file().getChildFile("report-queue");
        quarantine = dir.file().getChildFile("report-quarantine");
    }

    // The time is padded to 20 digits so that names sorted as text are in time order; unpadded,
    // 999 would come after 1000. The id stands in the name and in the content, since acknowledging
    // compares the two.
    juce::File writeReport(juce::int64 ms, const juce::String& id, const juce::String& type = "frontend_diagnostic")
    {
        const auto file = queue.getChildFile(juce::String(ms).paddedLeft('0', 20) + "-" + id + ".json");
        file.replaceWithText("{\"reportId\":\"" + id + "\",\"incidentType\":\"" + type + "\"}\n");
        return file;
    }

    static void age(const juce::File& file, juce::int64 ms)
    {
        file.setLastModificationTime(juce::Time(juce::Time::currentTimeMillis() - ms));
    }

    // The caller passes the time of the failure, so days of retries need no waiting. The status is
    // 503 whatever the kind, so in these tests the kind alone separates a rejection from a server
    // error.
    juce::var failure(const juce::String& id, const juce::String& kind, juce::int64 now)
    {
        auto* p = new juce::DynamicObject();
        p->setProperty("reportId", id);
        p->setProperty("kind", kind);
        p->setProperty("status", 503);
        return diagnostics.reportUploadFailed(juce::var(p), now);
    }
};
} // namespace

TEST_F(QueueFixture, ListingIsOldestFirstAndAcknowledgingChecksTheId)
{
    // Written newest first and with the id that sorts first, so neither writing order nor id can
    // produce the expected list.
    writeReport(1001, "b");
    writeReport(1000, "z");
    const auto list = diagnostics.getQueuedReports();
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0]["reportId"].toString(), "z");
    EXPECT_TRUE(diagnostics.getDebugContext().endsWith("queuedReportCount=2 (at the last upload pass)"));

    EXPECT_TRUE(diagnostics.getQueuedReport("missing").isVoid());
    EXPECT_EQ(diagnostics.getQueuedReport("b")["reportId"].toString(), "b");

    // A name whose id does not match its content is not acknowledged.
    queue.getChildFile(juce::String(1002).paddedLeft('0', 20) + "-c.json").replaceWithText("{\"reportId\":\"other\"}");
    EXPECT_FALSE(diagnostics.acknowledgeQueuedReport("c"));
    EXPECT_TRUE(diagnostics.acknowledgeQueuedReport("b"));
    EXPECT_FALSE(diagnostics.acknowledgeQueuedReport("b"));
    EXPECT_FALSE(diagnostics.acknowledgeQueuedReport(""));
}

TEST_F(QueueFixture, UnreadableFilesWaitAMinuteThenGoToQuarantineWithOneNotice)
{
    const auto bad = queue.getChildFile(juce::String(5).paddedLeft('0', 20) + "-bad.json");
    bad.replaceWithText("not json");
    EXPECT_EQ(diagnostics.getQueuedReports().size(), 0);
    EXPECT_TRUE(bad.existsAsFile());

    age(bad, 61000);
    diagnostics.getQueuedReports();
    EXPECT_FALSE(bad.exists());
    const auto reason = juce::JSON::parse(quarantine.getChildFile(bad.getFileName() + ".reason"));
    EXPECT_EQ(reason["detail"].toString(), "not_json");
    // The content can't be parsed, so the id has to come from the file name, where it follows the
    // digits and the dash.
    EXPECT_EQ(reason["reportId"].toString(), "bad");
    EXPECT_EQ(quarantine.getChildFile("quarantined-total.txt").loadFileAsString(), "1");

    // The notice about the quarantined file is itself a queued report, so it turns up in the next
    // listing.
    const auto listed = diagnostics.getQueuedReports();
    ASSERT_EQ(listed.size(), 1);
    EXPECT_EQ(listed[0]["incidentType"].toString(), "diagnostic_report_quarantined");
    EXPECT_EQ(listed[0]["details"]["detail"].toString(), "not_json");

    // A lost notice makes no further notice.
    const auto noticeId = listed[0]["reportId"].toString();
    EXPECT_TRUE(failure(noticeId, "rejected", juce::Time::currentTimeMillis())["quarantined"]);
    EXPECT_EQ(diagnostics.getQueuedReports().size(), 0);
}

TEST_F(QueueFixture, StagingFilesAreJudgedOnlyWhileNoWriterJobRuns)
{
    const auto part = queue.getChildFile(juce::String(9).paddedLeft('0', 20) + "-p.json.part");
    part.replaceWithText("{\"reportId\":");
    age(part, 11 * 60000);

    std::atomic<bool> release { false };
    // Keeps the writer busy until release is set. The job refers to a local variable, so it has to
    // end before the test does.
    diagnostics.runOnReportWriter([&] {
        while (! release.load())
            juce::Thread::sleep(5);
    });
    // The listing waits for the writer at most 2 s; the job is still running then.
    diagnostics.getQueuedReports();
    EXPECT_TRUE(part.existsAsFile());
    release.store(true);
    ASSERT_TRUE(diagnostics.waitForWriter(5000));

    diagnostics.getQueuedReports();
    EXPECT_FALSE(part.exists());
    // The reason is filed under the final report name, without the .part ending.
    const auto reason = juce::JSON::parse(quarantine.getChildFile(juce::String(9).paddedLeft('0', 20) + "-p.json.reason"));
    EXPECT_EQ(reason["detail"].toString(), "interrupted_write");
}

TEST_F(QueueFixture, ServerErrorsQuarantineOnlyAfterTenCountedOverThreeDays)
{
    writeReport(1, "r");
    const auto start = juce::Time::currentTimeMillis();
    juce::var result;
    // Nine failures ten hours apart: the last comes at 80 hours, past three days, but the count is
    // still one short of ten.
    for (int i = 0; i < 9; ++i)
        result = failure("r", "server_error", start + i * 10 * hour);
    EXPECT_FALSE((bool) result["quarantined"]);
    EXPECT_EQ((int) result["countedFailures"], 9);
    // Within the hour: not counted again.
    EXPECT_EQ((int) failure("r", "server_error", start + 80 * hour + 1)["countedFailures"], 9);
    // At 90 hours the failure counts as the tenth, and both conditions are met.
    result = failure("r", "server_error", start + 90 * hour);
    EXPECT_TRUE((bool) result["quarantined"]);
    EXPECT_EQ(result["reason"].toString(), "server_error_repeated");
    EXPECT_EQ((int) result["countedFailures"], 10);
    EXPECT_FALSE(queue.getChildFile(juce::String(1).paddedLeft('0', 20) + "-r.json.attempts").exists());

    writeReport(2, "s");
    // A rejection needs no repetition: the first one quarantines the report, and the count of
    // failures stays 0.
    result = failure("s", "rejected", start);
    EXPECT_TRUE((bool) result["found"]);
    EXPECT_TRUE((bool) result["quarantined"]);
    EXPECT_EQ((int) result["countedFailures"], 0);
    EXPECT_EQ(result["reason"].toString(), "rejected");
    EXPECT_FALSE((bool) failure("gone", "rejected", start)["found"]);
}

TEST_F(QueueFixture, PruningKeepsTheTwentyNewest)
{
    quarantine.createDirectory();
    const auto now = juce::Time::currentTimeMillis();
    // File i was quarantined 25 - i seconds ago, so names and times agree on the order: q0 to q4
    // are the oldest and must go.
    for (int i = 0; i < 25; ++i)
    {
        const auto name = juce::String(i).paddedLeft('0', 20) + "-q" + juce::String(i) + ".json";
        quarantine.getChildFile(name).replaceWithText("{}");
        quarantine.getChildFile(name + ".reason")
            .replaceWithText("{\"quarantinedAt\":\"" + juce::Time(now - (25 - i) * 1000).toISO8601(true) + "\"}");
    }
    // A reason without its report takes up no place among the twenty and is removed.
    quarantine.getChildFile("orphan.json.reason").replaceWithText("{}");
    diagnostics.pruneQuarantine(quarantine, now);
    EXPECT_EQ(quarantine.findChildFiles(juce::File::findFiles, false, "*.json").size(), 20);
    EXPECT_FALSE(quarantine.getChildFile(juce::String(4).paddedLeft('0', 20) + "-q4.json").exists());
    EXPECT_TRUE(quarantine.getChildFile(juce::String(5).paddedLeft('0', 20) + "-q5.json").exists());
    EXPECT_FALSE(quarantine.getChildFile("orphan.json.reason").exists());
}

TEST_F(QueueFixture, LinksAndOddNamesNeverReachOutsideTheFolder)
{
    // Lies next to the temporary folder, not inside it, so the test deletes it itself at the end.
    const auto outside = dir.file().getSiblingFile("outside-report.json");
    outside.replaceWithText("{\"reportId\":\"linked\"}");
    const auto link = queue.getChildFile(juce::String(3).paddedLeft('0', 20) + "-linked.json");
    ASSERT_TRUE(outside.createSymbolicLink(link, true));
    const auto oddName = queue.getChildFile("report.json");
    oddName.replaceWithText("not json");
    // Two minutes is past the waiting period for unreadable files, so age can't be why this one
    // stays.
    age(oddName, 120000);
    age(link, 120000);

    EXPECT_EQ(diagnostics.getQueuedReports().size(), 0);
    EXPECT_TRUE(oddName.existsAsFile()); // not a report name: never judged
    EXPECT_TRUE(diagnostics.acknowledgeQueuedReport("linked"));
    EXPECT_TRUE(outside.existsAsFile()); // the link went, not its target
    EXPECT_FALSE((bool) failure("../outside-report", "rejected", juce::Time::currentTimeMillis())["found"]);
    outside.deleteFile();
}
