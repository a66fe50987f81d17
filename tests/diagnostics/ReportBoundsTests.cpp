/*
 * Checks how a diagnostic report is cut down before upload. ReportBounds::boundFields holds single
 * fields, lists, names and nesting to fixed limits; boundQueuedReport applies those limits too and
 * then shortens texts until the estimated upload size fits the budget, as far as protected fields
 * allow. The tests build reports in memory as juce::var objects and read the returned value. Cuts
 * show up in two places: as a marker inside the shortened text and as a count under
 * reportBoundsDropped.
 */
#include "diagnostics/ReportBounds.h"

#include <gtest/gtest.h>

namespace
{
// Builds a report or a part of one, with properties in the order given. The returned var owns the
// new DynamicObject by reference count; copying such a var shares the object instead of
// duplicating it.
juce::var object(std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    auto* o = new juce::DynamicObject();
    for (auto& [name, value] : properties)
        o->setProperty(name, value);
    return juce::var(o);
}

juce::String repeated(const char* piece, int count)
{
    return juce::String::repeatedString(piece, count);
}
} // namespace

TEST(ReportBounds, TrimmersSayHowManyCharactersTheyDroppedAndLeaveShortTextsAlone)
{
    // Starts at -1, which is no possible count, so the 0 below proves that the count is written
    // even when nothing is cut.
    juce::int64 n = -1;
    EXPECT_EQ(ReportBounds::keepNewestText("abcdef", 6, n), "abcdef");
    EXPECT_EQ(n, 0);
    EXPECT_EQ(ReportBounds::keepNewestText("abcdef", 4, n), "[trimmed: oldest 2 characters dropped]\ncdef");
    EXPECT_EQ(n, 2);
    EXPECT_EQ(ReportBounds::keepOldestText("abcdef", 4, n), "abcd\n[trimmed: newest 2 characters dropped]");
    EXPECT_EQ(ReportBounds::keepHeadAndTailText("abcdefgh", 2, 3, n), "ab\n[trimmed: 3 characters dropped between head and tail]\nfgh");
    // Lengths count characters, not bytes.
    EXPECT_EQ(ReportBounds::keepNewestText(juce::String::fromUTF8("\xc3\xa9\xc3\xa9\xc3\xa9"), 3, n).length(), 3);
}

TEST(ReportBounds, FieldLimitsKeepTheRightEndAndRecordEveryCut)
{
    const auto tail = repeated("x", 49153);
    auto report = object({ { "reportId", "r" }, { "incidentType", "frontend_diagnostic" }, { "diagnosticLogTail", tail },
                           { "appVersion", repeated("v", 1500) }, { "lastAction", repeated("a", 5000) } });
    const auto bounded = ReportBounds::boundFields(report);

    EXPECT_EQ(bounded["diagnosticLogTail"].toString(), "[trimmed: oldest 1 characters dropped]\n" + repeated("x", 49152));
    // The limit applies to the text that is kept, not to the marker: 1,000 of 1,500 characters
    // stay and the marker comes on top.
    EXPECT_EQ(bounded["appVersion"].toString().length(), 1000 + juce::String("\n[trimmed: newest 500 characters dropped]").length());
    EXPECT_EQ(bounded["lastAction"].toString().length(), 5000); // protected
    EXPECT_EQ((int) bounded["reportBoundsDropped"]["diagnosticLogTail"]["characters"], 1);
    EXPECT_EQ((int) bounded["reportBoundsDropped"]["appVersion"]["characters"], 500);
    // The record of cuts comes last; the argument is not changed.
    auto* props = &bounded.getDynamicObject()->getProperties();
    EXPECT_EQ(props->getName(props->size() - 1).toString(), "reportBoundsDropped");
    EXPECT_EQ(report["diagnosticLogTail"].toString().length(), 49153);

    // A report within its limits keeps its properties and gets no record.
    auto small = object({ { "reportId", "r" }, { "diagnosticLogTail", repeated("x", 49152) } });
    EXPECT_FALSE(ReportBounds::boundFields(small).hasProperty("reportBoundsDropped"));
}

TEST(ReportBounds, RecentEventsKeepTheNewestThreeHundredAsTexts)
{
    juce::Array<juce::var> events;
    // One entry more than the limit of 300, so "oldest" goes and "1" moves to the front.
    for (int i = 0; i < 301; ++i)
        events.add(i == 0 ? juce::var("oldest") : juce::var(juce::String(i)));
    const auto bounded = ReportBounds::boundFields(object({ { "recentEvents", events } }));
    ASSERT_EQ(bounded["recentEvents"].size(), 300);
    EXPECT_EQ(bounded["recentEvents"][0].toString(), "1");
    EXPECT_EQ((int) bounded["reportBoundsDropped"]["recentEvents"]["entries"], 1);
}

TEST(ReportBounds, SummaryItemsKeepTheFailedOnesAndTheSlowestOkOnes)
{
    juce::Array<juce::var> items;
    // One of the 201 items must go. The ok items last 994 to 1,000 ms and the failed one, at 150,
    // lasts 0 ms: if duration alone decided, the failed one would go first.
    for (int i = 0; i < 201; ++i)
        items.add(object({ { "status", i == 150 ? "failed" : "ok" }, { "durationMs", i == 150 ? 0 : 1000 - (i % 7) }, { "i", i } }));
    const auto details = object({ { "summary", object({ { "items", items } }) } });
    const auto bounded = ReportBounds::boundFields(object({ { "details", details } }));
    const auto kept = bounded["details"]["summary"]["items"];
    ASSERT_EQ(kept.size(), 200);
    EXPECT_EQ((int) bounded["details"]["summary"]["itemsDropped"], 1);
    bool failedKept = false;
    int previous = -1;
    for (int i = 0; i < kept.size(); ++i)
    {
        failedKept = failedKept || kept[i]["status"].toString() == "failed";
        EXPECT_GT((int) kept[i]["i"], previous); // array order survives
        previous = kept[i]["i"];
    }
    EXPECT_TRUE(failedKept);
    // The ok item with the smallest duration, the last of equals, is the one dropped: 1000 - 6 at i = 195.
    EXPECT_NE((int) kept[kept.size() - 1]["i"], 195);
    // This cut is counted beside the list, as itemsDropped, and stays out of the general record.
    EXPECT_FALSE(bounded.hasProperty("reportBoundsDropped"));
}

TEST(ReportBounds, NestingNamesAndPathCountsHaveTheirLimits)
{
    // Nine levels below the field: the container at depth 8 becomes the marker.
    juce::var deep = object({ { "leaf", 1 } });
    // Eight wraps around the leaf object make nine containers, at depths 0 to 8. Following "n"
    // eight times further down lands where the leaf object was.
    for (int i = 0; i < 8; ++i)
        deep = object({ { "n", deep } });
    const auto long210 = repeated("k", 210);
    auto* named = new juce::DynamicObject();
    named->setProperty(long210, 1);
    const auto bounded = ReportBounds::boundFields(object({ { "extra", deep }, { "names", juce::var(named) } }));
    auto node = bounded["extra"];
    for (int i = 0; i < 8; ++i)
        node = node["n"];
    EXPECT_EQ(node.toString(), "[trimmed: nested deeper than 8 levels]");
    // Names are held to 200 characters, so 10 of the 210 go. The record says <name> in place of
    // the name, which keeps the long text out of the path.
    EXPECT_EQ((int) bounded["reportBoundsDropped"]["names.<name>"]["characters"], 10);
    EXPECT_TRUE(bounded["names"].hasProperty(repeated("k", 200) + "[trimmed]"));

    juce::var dropped;
    // The first 50 paths get entries of their own. p50 and p51 only raise otherPaths, which comes
    // to 2 and not to the 4 characters they lost, so there are 50 + 1 = 51 properties.
    for (int i = 0; i < 52; ++i)
        ReportBounds::noteDropped(dropped, "p" + juce::String(i), "characters", 2);
    // A path that is already listed still adds up when the record is full: 2 + 3 = 5.
    ReportBounds::noteDropped(dropped, "p0", "characters", 3);
    EXPECT_EQ(dropped.getDynamicObject()->getProperties().size(), 51);
    EXPECT_EQ((int) dropped["otherPaths"], 2);
    EXPECT_EQ((int) dropped["p0"]["characters"], 5);
}

TEST(ReportBounds, AScanLogIsEstimatedFromItsHeadAndTailOnlyForScanReports)
{
    // Every line feed costs 5 bytes when the log travels in the details.
    const auto log = repeated("ab\n", 500000 / 3 + 1).substring(0, 500000);
    auto scan = object({ { "reportId", "r" }, { "incidentType", "plugin_scan_abnormality" }, { "details", object({ { "scanDebugLog", log } }) } });
    const auto keptScan = ReportBounds::boundQueuedReport(scan);
    EXPECT_EQ(keptScan["details"]["scanDebugLog"].toString(), log);
    EXPECT_FALSE(keptScan.hasProperty("reportBoundsDropped"));

    // The same log under another incident type is charged in full: at 5 bytes each, its 166,666
    // line feeds alone come to 833,330 bytes.
    auto page = object({ { "reportId", "r" }, { "incidentType", "frontend_diagnostic" }, { "details", object({ { "scanDebugLog", log } }) } });
    const auto keptPage = ReportBounds::boundQueuedReport(page);
    const auto shortened = keptPage["details"]["scanDebugLog"].toString();
    EXPECT_LT(shortened.length(), log.length());
    EXPECT_TRUE(shortened.startsWith("[trimmed: oldest "));
    // What follows the marker must be an unbroken end of the log, so the newest lines survive
    // however often it was cut.
    EXPECT_TRUE(log.endsWith(shortened.fromFirstOccurrenceOf("]\n", false, false)));
    EXPECT_EQ(shortened.indexOf(1, "[trimmed:"), -1); // one marker, however many passes
    EXPECT_LE(ReportBounds::estimateUploadBytes(keptPage), ReportBounds::uploadBudgetBytes);
}

TEST(ReportBounds, AStackKeepsItsBeginningAndAProtectedGiantStaysOverBudget)
{
    // The stack counts three times and its quotes four bytes each: it is the
    // costliest text, and it is cut from its end.
    auto crash = object({ { "reportId", "r" }, { "incidentType", "native_process_crash" }, { "nativeStack", "frame\n" + repeated("\"", 32000) } });
    auto* fields = crash.getDynamicObject();
    // 999 characters stay below the limit of 1,000, so the field limits leave these texts alone
    // and they only add weight to the estimate.
    for (int i = 0; i < 120; ++i)
        fields->setProperty("field" + juce::String(i), repeated("\\", 999));
    // Makes sure that the field limits alone don't suffice, or the budget step would have nothing
    // to do. Before any cut, the quotes in the stack count 32,000 x 4 x 3 = 384,000 bytes.
    ASSERT_GT(ReportBounds::estimateUploadBytes(ReportBounds::boundFields(crash)), ReportBounds::uploadBudgetBytes);
    const auto kept = ReportBounds::boundQueuedReport(crash);
    EXPECT_LE(ReportBounds::estimateUploadBytes(kept), ReportBounds::uploadBudgetBytes);
    EXPECT_TRUE(kept["nativeStack"].toString().startsWith("frame\n"));
    EXPECT_TRUE(kept["nativeStack"].toString().endsWith(" characters dropped]"));
    EXPECT_EQ(kept["field0"].toString().length(), 999);

    auto giant = object({ { "reportId", "r" }, { "incidentType", "x" }, { "lastAction", repeated("\"", 500000) } });
    const auto over = ReportBounds::boundQueuedReport(giant);
    // Protection wins over the budget, so a bounded report can still exceed it, and a caller can't
    // take the fit for granted.
    EXPECT_EQ(over["lastAction"].toString().length(), 500000);
    EXPECT_GT(ReportBounds::estimateUploadBytes(over), ReportBounds::uploadBudgetBytes);
}

TEST(ReportBounds, FieldsOfTheWrongKindAreBoundedWithoutHarm)
{
    // Arrays where objects belong, objects where texts belong, control characters.
    auto report = juce::JSON::parse("{\"reportId\":\"r\",\"incidentType\":\"x\",\"details\":[1,{\"a\":[]}],\"nativeStack\":{\"a\":1},"
                                    "\"recentEvents\":{\"b\":2},\"lastActionDetails\":[[[]]],\"diagnosticLogTail\":7,"
                                    "\"reportBoundsDropped\":[1]}");
    report.getDynamicObject()->setProperty("binary", juce::String::repeatedString(juce::String::charToString(1), 40000));
    const auto bounded = ReportBounds::boundQueuedReport(report);
    ASSERT_NE(bounded.getDynamicObject(), nullptr);
    EXPECT_TRUE(bounded["details"].isArray());
    EXPECT_EQ((int) bounded["diagnosticLogTail"], 7);
    EXPECT_EQ(bounded["binary"].toString().length(), 1000 + juce::String("\n[trimmed: newest 39000 characters dropped]").length());
    // The array that came in under this name is not kept, because the name is needed for the
    // record of the cut in binary.
    EXPECT_FALSE(bounded["reportBoundsDropped"].isArray());
}
