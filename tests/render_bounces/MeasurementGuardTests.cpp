// The measurement plug-in guard: recovery from a marker left by a crash,
// the blocklist and its file, notices, descriptions and the marker generations.
#include "render/MeasurementPluginGuard.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

using namespace tarnvelle::measurementguard;
using tarnvelle::test::TempFolder;

namespace
{
// Writes one plug-in entry as one line of JSON, for a marker or a blocklist. The name is written
// even when empty, while an empty format leaves the key out, so the code that reads the entry has
// to work the format out from the identifier.
juce::String entryJson(const juce::String& id, const juce::String& name = {}, const juce::String& format = {})
{
    auto o = std::make_unique<juce::DynamicObject>();
    o->setProperty("identifier", id);
    o->setProperty("name", name);
    if (format.isNotEmpty())
        o->setProperty("format", format);
    return juce::JSON::toString(juce::var(o.release()), true);
}
} // namespace

// Members are built in the order they are declared: the two paths need folder, which needs temp.
// The tests build the guard themselves rather than here because its constructor reads the
// blocklist, so files have to be planted first.
struct Guard : ::testing::Test
{
    TempFolder temp;
    juce::File folder = temp.file();
    juce::File marker = folder.getChildFile(MeasurementPluginGuard::markerFileName);
    juce::File blocklistFile = folder.getChildFile(MeasurementPluginGuard::blocklistFileName);

    // Parses the file anew at each call, so a test sees what was saved and not the guard's list in
    // memory. A void var, as an unparsable file gives, has size() 0, the same as an empty array.
    juce::var blocklistOnDisk() const { return juce::JSON::parse(blocklistFile.loadFileAsString()); }
};

TEST_F(Guard, AWholeListMarkerBlamesEveryPlannedPlugInOnce)
{
    // B is blocked before the crash, so recovery may add only A and C: one entry plus two makes
    // the three expected below, with B still at index 0.
    blocklistFile.replaceWithText("[" + entryJson("/p/B.vst3", "B") + "]");
    marker.replaceWithText(R"({"mode": "wholeList", "phase": "render", "plugins": [)" + entryJson("/p/A.vst3", "A") + ","
                           + entryJson("/p/B.vst3", "B") + "," + entryJson("/p/C.so", "C", "VST") + "]}");
    MeasurementPluginGuard guard(folder);
    ASSERT_EQ(guard.blocklist.size(), 1u);

    const auto blamed = guard.recoverFromPreviousRun();
    // The blamed list holds all three planned plug-ins, B included, although B was already on the
    // blocklist.
    EXPECT_EQ(blamed.size(), 3u);
    EXPECT_FALSE(marker.exists());
    ASSERT_EQ(guard.blocklist.size(), 3u);
    EXPECT_EQ(guard.blocklist[1].identifier, "/p/A.vst3");
    EXPECT_EQ(guard.blocklist[2].identifier, "/p/C.so");
    EXPECT_EQ(blocklistOnDisk().size(), 3);
    EXPECT_EQ(blocklistFile.loadFileAsString().indexOfChar('\n'), -1); // one line

    // One notice covers all three. A and B have no format in the marker and get VST3 from their
    // identifiers; C states its own, since a .so ending alone gives Unknown.
    const auto notices = guard.takeStartupNotices();
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices[0]["code"].toString(), "measurement-plugin-crashed");
    EXPECT_EQ(notices[0]["title"].toString(), "A plug-in closed Tarnvelle Pro");
    EXPECT_EQ(notices[0]["message"].toString(),
              "Tarnvelle Pro closed while it was measuring loudness or tone with a copy of A (VST3), B (VST3), C (VST). "
              "A, B, C still play in your sessions, but loudness and spectrum measurements no longer load them: measuring "
              "a track that uses them gives an error instead. You can allow them again with Unblock in Plug-ins > "
              "Manage... > Blocked after a crash.");
    EXPECT_TRUE(guard.takeStartupNotices().isEmpty()); // answered once
}

TEST_F(Guard, APerPlugInMarkerBlamesOnlyThePlugInBeingLoaded)
{
    // Two plug-ins are planned but only Tape Delay is in "loading", so A must stay unblamed. The
    // names are empty, so the message has to take "Tape Delay" and VST3 from the identifier.
    marker.replaceWithText(R"({"mode": "perPlugin", "phase": "load", "plugins": [)" + entryJson("/p/A.vst3") + ","
                           + entryJson("/p/Tape Delay.vst3") + R"(], "loading": )" + entryJson("/p/Tape Delay.vst3") + "}");
    MeasurementPluginGuard guard(folder);
    const auto blamed = guard.recoverFromPreviousRun();
    ASSERT_EQ(blamed.size(), 1u);
    EXPECT_EQ(blamed[0].identifier, "/p/Tape Delay.vst3");
    const auto message = guard.takeStartupNotices()[0]["message"].toString();
    // With a single plug-in the sentence turns singular: "plays" and "it" instead of the "play"
    // and "them" of the three-plug-in notice.
    EXPECT_TRUE(message.contains("a copy of Tape Delay (VST3). Tape Delay still plays in your sessions")) << message;
    EXPECT_TRUE(message.contains("no longer load it: measuring a track that uses it gives")) << message;

    // Without a loading entry nothing is blamed; the marker still goes.
    marker.replaceWithText(R"({"mode": "perPlugin", "plugins": [)" + entryJson("/p/X.vst3") + "]}");
    // Compared as text, so even a rewrite of the same entries in another layout would show.
    const auto before = blocklistFile.loadFileAsString();
    EXPECT_TRUE(guard.recoverFromPreviousRun().empty());
    EXPECT_FALSE(marker.exists());
    EXPECT_EQ(blocklistFile.loadFileAsString(), before);
    EXPECT_TRUE(guard.takeStartupNotices().isEmpty());
}

TEST_F(Guard, UnreadableFilesBlameNothingAndBlockNothing)
{
    // A marker that cannot be parsed must still be deleted, or it would be met again at each
    // start.
    marker.replaceWithText("{not json");
    blocklistFile.replaceWithText(R"({"identifier": "x"})"); // not an array
    MeasurementPluginGuard guard(folder);
    EXPECT_TRUE(guard.blocklist.empty());
    EXPECT_TRUE(guard.recoverFromPreviousRun().empty());
    EXPECT_FALSE(marker.exists());
    // Nothing was written under this path, so this is the case with no marker at all.
    EXPECT_TRUE(MeasurementPluginGuard(temp / "none").recoverFromPreviousRun().empty());
}

TEST(GuardFormats, FromIdentifiers)
{
    struct Case { const char* id; const char* format; };
    const Case cases[] = {
        { "C:\\Plugins\\x.dll", "VST" },  { "/usr/lib/vst/x.so", "Unknown" }, { "/p/x.vst", "VST" },
        { "file:///usr/lib/lv2/x.lv2/", "LV2" }, { "http://lv2plug.in/plugins/eg-amp", "LV2" }, { "/p/x.lv2", "LV2" },
        { "AudioUnit:Effects/aufx,dely,appl", "AU" }, { "audiounit:x", "AU" }, { "/p/X.VST3", "VST3" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatFromIdentifier(c.id), c.format) << c.id;

    // An entry read from a file without a format takes it from its identifier.
    TempFolder temp;
    // Identifiers are trimmed and an entry left blank by that is dropped, so one of the two
    // remains. The doubled backslashes are JSON escapes for single ones, and the name Echo comes
    // from the last part of the path without its extension.
    const auto file = temp.write("m.json", R"({"mode": "wholeList", "plugins": [{"identifier": " C:\\x\\Echo.dll "}, {"identifier": "  "}]})");
    const auto contents = readMarker(file);
    ASSERT_EQ(contents.plugins.size(), 1u);
    EXPECT_EQ(contents.plugins[0].identifier, "C:\\x\\Echo.dll");
    EXPECT_EQ(contents.plugins[0].format, "VST");
    EXPECT_EQ(describe(contents.plugins), "Echo (VST)");
}

TEST(GuardDescriptions, NamesOnceAndNoUnknownFormat)
{
    // The two Comp entries differ only in their folder and are named once. Thing shows no brackets
    // because its format is Unknown, and the entry with an empty name is called after its file.
    const std::vector<PluginEntry> entries { { "/a/Comp.vst3", "Comp", "VST3" }, { "/b/Comp.vst3", "Comp", "VST3" },
                                             { "/c/thing", "Thing", "Unknown" }, { "/d/Tape Delay.vst3", "", "VST3" } };
    EXPECT_EQ(describe(entries), "Comp (VST3), Thing, Tape Delay (VST3)");
    EXPECT_EQ(describe({}), "");
}

TEST_F(Guard, BlockingIsByExactIdentifierAndUnblockingSavesOnlyAChange)
{
    MeasurementPluginGuard guard(folder);
    // Set directly in memory, so there is no file on disk yet; that lets the file's existence show
    // below whether unblock saved.
    guard.blocklist = { { "/p/Comp.vst3", "Comp", "VST3" } };
    // The first differs from the blocked identifier in case alone and must not match. The other
    // two are the same plug-in and count once, and the first of them is returned with the caller's
    // name, not the blocklist's.
    const auto found = guard.blockedAmong({ { "/p/comp.vst3", "x", "VST3" }, { "/p/Comp.vst3", "mine", "VST3" },
                                            { "/p/Comp.vst3", "again", "VST3" } });
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].name, "mine");

    guard.unblock("/p/other.vst3");
    EXPECT_FALSE(blocklistFile.exists());
    // Removing the last entry has to reach the disk too, or the plug-in would be blocked again
    // when the next guard reads the file.
    guard.unblock("/p/Comp.vst3");
    EXPECT_TRUE(guard.blocklist.empty());
    EXPECT_EQ(blocklistOnDisk().size(), 0);
}

TEST_F(Guard, MarkersCarryThePlanAndAStaleGraceClearDoesNothing)
{
    MeasurementPluginGuard guard(folder);
    guard.plannedPlugins = { { "/p/A.vst3", "A", "VST3" }, { "/p/B.vst3", "B", "VST3" } };
    const PluginEntry loading { "/p/B.vst3", "B", "VST3" };
    // The first argument selects the perPlugin mode, the second is the entry written as "loading";
    // the plan comes from plannedPlugins.
    guard.writeMarkerFile(true, &loading, "load");
    const auto written = readMarker(marker);
    EXPECT_TRUE(written.exists);
    EXPECT_TRUE(written.perPlugin);
    EXPECT_EQ(written.plugins.size(), 2u);
    ASSERT_TRUE(written.loading.has_value());
    EXPECT_EQ(written.loading->identifier, "/p/B.vst3");
    EXPECT_EQ(written.phase, "load");
    EXPECT_TRUE(marker.loadFileAsString().startsWith("{\"startedAt\":"));

    // A grace marker whose clear is pending is cleared at shutdown ...
    guard.writeMarkerFile(false, nullptr, "grace");
    // Equal generations mean that no marker was written after the grace one, so the pending clear
    // still applies to the file on disk.
    guard.graceGeneration = guard.markerGeneration;
    guard.gracePending = true;
    guard.clearMarkerIfUnused();
    EXPECT_FALSE(marker.exists());
    EXPECT_TRUE(guard.plannedPlugins.empty());

    // ... but not once a newer measurement wrote its own.
    guard.writeMarkerFile(false, nullptr, "grace");
    guard.graceGeneration = guard.markerGeneration;
    guard.gracePending = true;
    // Written after the generation was noted, so the pending clear belongs to an older marker and
    // must leave this one, which a crash during the new load would need.
    guard.writeMarkerFile(false, nullptr, "load");
    guard.clearMarkerIfUnused();
    EXPECT_TRUE(marker.exists());
    EXPECT_EQ(readMarker(marker).phase, "load");
}
