// The editor crash guard's files (a real abort in a child process leaves the
// pedal; the next start moves it to the crash list) and the change watch's
// judgement of state readings.
#include "tests/support/TempFolder.h"

#include "windows/PluginEditorChangeWatch.h"
#include "windows/PluginEditorCrashGuard.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

using tarnvelle::PluginEditorChangeWatch;

namespace
{
struct GuardFiles
{
    tarnvelle::test::TempFolder folder;
    juce::File pedal() const { return folder.file().getChildFile("state").getChildFile("plugin-editor-pedal.txt"); }
    juce::File list() const { return folder.file().getChildFile("state").getChildFile("plugin-editor-crash-list.txt"); }
    PluginEditorCrashGuard guard() const { return { pedal(), list() }; }
};
} // namespace

TEST(EditorCrashGuard, AnEditorThatAbortsWhileOpeningIsListedAtTheNextStartAndSettlesAfterThreeSeconds)
{
    GuardFiles files;
    // The child arms the guard as the attach does and dies before its tick.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        auto guard = files.guard();
        guard.arm("insert-7", "VST3-Fader-1a2b", "Fader\tDeluxe", 1000.0, 1700000000000);
        abort();
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(files.pedal().loadFileAsString(), "VST3-Fader-1a2b\tFader Deluxe\t1700000000000\r\n");

    auto guard = files.guard();
    const auto added = guard.recoverFromPreviousRun();
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].name, "Fader Deluxe");
    EXPECT_FALSE(files.pedal().exists());
    EXPECT_EQ(files.list().loadFileAsString(), "VST3-Fader-1a2b\tFader Deluxe\r\n");
    EXPECT_TRUE(guard.isListed("VST3-Fader-1a2b"));
    EXPECT_TRUE(guard.recoverFromPreviousRun().empty()); // no pedal: nothing moves

    // Two inserts armed: the pedal lists both in the order they began to open; the tick settles only the old one.
    guard.arm("a", "VST3-Other-9", "Other", 2500.0, 1700000002500);
    guard.arm("b", "VST3-Fader-1a2b", "Fader", 0.0, 1700000000000);
    EXPECT_EQ(files.pedal().loadFileAsString(), "VST3-Fader-1a2b\tFader\t1700000000000\r\nVST3-Other-9\tOther\t1700000002500\r\n");
    guard.tick(3000.0);
    EXPECT_EQ(files.pedal().loadFileAsString(), "VST3-Other-9\tOther\t1700000002500\r\n");
    EXPECT_FALSE(guard.isListed("VST3-Fader-1a2b"));
    EXPECT_FALSE(files.list().exists()); // an empty list is deleted
    guard.disarm("a");
    EXPECT_FALSE(files.pedal().exists());
}

TEST(EditorCrashGuard, APedalBlamesOnlyTheEditorThatBeganToOpenLast)
{
    // What a run that died left: the editors that began to open before were
    // running; the one still opening brought the run down.
    const std::vector<std::pair<juce::String, juce::String>> cases = {
        { "VST-Dragonfly\tDragonfly Room\t1700000000000\r\nVST-amsynth\tamsynth\t1700000002000\r\n", "VST-amsynth\tamsynth\r\n" },
        // Two inserts of one plug-in that began at the same moment: that plug-in once.
        { "VST-a\tA\t5\r\nVST-b\tB\t9\r\nVST-b\tB\t9\r\n", "VST-b\tB\r\n" },
        // Lines without open times (an older pedal): all of them.
        { "VST-a\tA\r\nVST-b\tB\r\n", "VST-a\tA\r\nVST-b\tB\r\n" },
        // A time that is no number counts as unknown; a known later time wins.
        { "VST-a\tA\tsoon\r\nVST-b\tB\t12\r\n", "VST-b\tB\r\n" },
    };
    for (const auto& [pedal, listed] : cases)
    {
        GuardFiles files;
        files.pedal().getParentDirectory().createDirectory();
        files.pedal().replaceWithText(pedal);
        auto guard = files.guard();
        guard.recoverFromPreviousRun();
        EXPECT_EQ(files.list().loadFileAsString(), listed) << pedal;
        EXPECT_FALSE(files.pedal().exists());
    }
}

TEST(EditorCrashGuard, FileLinesAreReadAsWrittenByAnyTool)
{
    // Lines are trimmed first, so a leading TAB is no separator.
    const auto entries = PluginEditorCrashGuard::parseEntries(juce::String::fromUTF8("  k1\tName One \r\nk2\n\n\tno key\r"
                                                                                     "k3 \t\nk1\tAgain\rk\xc3\xa9y\t\xe2\x82\xac\x01"));
    const std::vector<std::pair<juce::String, juce::String>> expected = {
        { "k1", "Name One" }, { "k2", "k2" }, { "no key", "no key" }, { "k3", "k3" }, { "k1", "Again" },
        { juce::String::fromUTF8("k\xc3\xa9y"), juce::String::fromUTF8("\xe2\x82\xac") + juce::String::charToString(1) }
    };
    ASSERT_EQ(entries.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
    {
        EXPECT_EQ(entries[i].key, expected[i].first) << i;
        EXPECT_EQ(entries[i].name.trim(), expected[i].second.trim()) << i;
    }
    EXPECT_EQ(PluginEditorCrashGuard::formatEntries({ { "k", "a\tb\rc\nd" } }), "k\ta b c d\r\n");
}

TEST(EditorCrashGuard, AnUnwritableFolderStillArmsAndDisarmsWithoutComplaint)
{
    GuardFiles files;
    files.folder.file().getChildFile("state").replaceWithText("a file where the folder belongs");
    auto guard = files.guard();
    guard.arm("a", "key", "Name", 0.0);
    EXPECT_EQ(guard.getArmed().size(), 1u);
    guard.disarm("a");
    EXPECT_TRUE(guard.getArmed().empty());
    EXPECT_TRUE(guard.recoverFromPreviousRun().empty());
}

TEST(EditorChangeWatch, JudgementsFollowStateActivityAndQuiet)
{
    using Outcome = PluginEditorChangeWatch::Outcome;
    struct Case
    {
        const char* what;
        bool sameHash;
        double lastParameterChangeMs;
        double quietUntilMs;
        Outcome outcome;
    };
    const double now = 100000.0;
    const Case cases[] = {
        { "same state, recent activity", true, now - 500, -1e300, Outcome::activityOnly },
        { "same state, activity while quiet", true, now - 500, now + 100, Outcome::unchanged },
        { "same state, no activity", true, -1.0, -1e300, Outcome::unchanged },
        { "changed with activity 2000 ms ago", false, now - 2000, -1e300, Outcome::edited },
        { "changed 2001 ms after activity", false, now - 2001, -1e300, Outcome::changedWithoutActivity },
        { "changed without activity", false, -1.0, -1e300, Outcome::changedWithoutActivity },
        { "changed 1 s after a host set", false, now - 1000, now + 500, Outcome::changedWhileQuiet },
        { "changed while quiet, no activity", false, -1.0, now + 1, Outcome::changedWhileQuiet },
    };
    for (const auto& c : cases)
    {
        PluginEditorChangeWatch watch;
        std::vector<Outcome> seen;
        watch.onOutcome = [&](const juce::String& id, Outcome outcome, const juce::String& reason) {
            EXPECT_EQ(id, "i");
            EXPECT_EQ(reason, "check");
            seen.push_back(outcome);
        };
        PluginEditorChangeWatch::Editor editor { 11, true, c.quietUntilMs };
        const PluginEditorChangeWatch::Reading reading { c.sameHash ? 11u : 12u, true, c.lastParameterChangeMs };
        EXPECT_EQ(watch.judge("i", editor, reading, now, "check"), c.outcome == Outcome::edited) << c.what;
        ASSERT_EQ(seen.size(), 1u) << c.what;
        EXPECT_EQ(seen[0], c.outcome) << c.what;
        EXPECT_EQ(editor.stateHash, reading.stateHash) << c.what; // the reading is the new baseline
        EXPECT_EQ(editor.quietUntilMs, c.quietUntilMs) << c.what;
    }

    // An invalid reading is a change, never an edit without activity.
    PluginEditorChangeWatch watch;
    PluginEditorChangeWatch::Editor editor { 5, true, -1e300 };
    EXPECT_EQ(PluginEditorChangeWatch::classify(editor, { 5, false, -1.0 }, now), Outcome::changedWithoutActivity);
}
