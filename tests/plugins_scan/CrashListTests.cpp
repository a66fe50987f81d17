// The crash blocklists and the start-up recovery that fills them: copies of a
// blocked product, restarts, unblocking, the guards that take precedence, the
// notice the page collects once, and the rows of plug-ins the scan could not use.
#include "ScanFixture.h"
#include "platform/ProcessIdentity.h"

#include "audioengine/engine/Engine.h"
#include "audioengine/plugins/PluginManager.h"
#include "diagnostics/DiagnosticManager.h"
#include "diagnostics/PluginFaultRecorder.h"
#include "plugins/scan/FailureMemory.h"
#include "plugins/scan/InstantiationPedal.h"
#include "plugins/scan/PluginScannerBlockedRows.h"

#include <unistd.h>

using namespace tarnvelle::test;

namespace
{
// The id comes from the name's hash, so two descriptions with the same name share name, maker and
// id, and differ just in file and format. That is how the tests make copies of one product.
juce::PluginDescription describe(const juce::String& file, const juce::String& format, const juce::String& name = "Prod")
{
    juce::PluginDescription d;
    d.fileOrIdentifier = file;
    d.pluginFormatName = format;
    d.name = name;
    d.manufacturerName = "Maker";
    d.uniqueId = name.hashCode();
    return d;
}

// The expected notice, compared whole, so a change to the program's wording must be made here too.
// `names` arrives ready joined, as in "Alpha (VST3), Beta (VST3)"; `plural` just switches the
// pronouns.
juce::String noticeMessage(const juce::String& names, bool plural)
{
    return names + (plural ? " crashed and closed Tarnvelle Pro. They're" : " crashed and closed Tarnvelle Pro. It's")
           + " now blocked so your sessions open and play safely: " + (plural ? "their" : "its")
           + " inserts stay in their slots, inactive, with their settings kept. To try " + (plural ? "them" : "it")
           + " again, choose Unblock next to " + (plural ? "them" : "it") + " in Plug-ins > Manage... > Blocked after a crash.";
}

// Addresses travel as hex text, so range(0x1000, 0x2000) gives a start of "0x1000" and an end of
// "0x2000". The cast picks a signed overload and leaves the bits alone.
juce::String range(juce::uint64 start, juce::uint64 end)
{
    return "{\"start\":\"0x" + juce::String::toHexString((juce::int64) start) + "\",\"end\":\"0x"
           + juce::String::toHexString((juce::int64) end) + "\",\"path\":\"/m.so\"}";
}

// One loaded plug-in with a single 0x1000-byte range. A start of 0x5000 covers 0x5010, the default
// frame of leaveFault. The identifier is what lands on the blocklists, the key is what an editor
// pedal names, and the name appears in the notice.
juce::String moduleEntry(const juce::String& identifier, const juce::String& key, const juce::String& name, juce::uint64 start)
{
    return "{\"identifier\":\"" + identifier + "\",\"key\":\"" + key + "\",\"name\":\"" + name + "\",\"format\":\"VST3\",\"ranges\":["
           + range(start, start + 0x1000) + "]}";
}
} // namespace

// Recovery runs while the scanner is constructed, so a test must write its state files before it
// calls makeScanner. Anything the previous run is meant to have left goes through `state`.
class CrashListTest : public ScanFixture
{
protected:
    juce::File stateFile(const char* name) const { return state / name; }
    // A missing file also reads as an empty string, so comparing with "" does not tell an emptied
    // list from a deleted one. Tests that care check exists() on the file as well.
    juce::String text(const char* name) const { return stateFile(name).loadFileAsString(); }

    // Replaces the engine's list instead of adding to it, so leaving a description out is how a
    // plug-in disappears. The tests then call publishPluginSnapshot to hand the new list to the
    // scanner.
    void publish(std::initializer_list<juce::PluginDescription> types)
    {
        auto& list = engine->getPluginManager().knownPluginList;
        list.clear();
        for (const auto& d : types)
            list.addType(d);
    }

    // The previous run's fault: a segmentation fault at 0x5010, inside A's
    // modules (and B's when both claim it), with the given module entries.
    void leaveFault(const juce::String& plugins, const char* frame = "0x5010")
    {
        // `frame` goes in as text and decides who is blamed: the recovery looks for the module
        // range that holds this address.
        state.write(tarnvelle::pluginfault::recordFileName,
                    juce::String("tarnvelle-plugin-fault 1\nkind=signal\ncode=11\nframe=") + frame + "\n");
        // The program's own code is given 0x1000 to 0x2000, so a frame of 0x1010 counts as ours
        // and 0x5010 does not.
        state.write(tarnvelle::pluginfault::modulesFileName, "{\"version\":1,\"app\":[" + range(0x1000, 0x2000) + "],\"plugins\":[" + plugins + "]}");
    }
};

TEST_F(CrashListTest, ABlockedCopyBlocksTheOtherCopiesOfItsProductInItsFormat)
{
    // A and B are the same product in the same format at two paths. V differs from them in format
    // too, which must be enough to keep it usable.
    const auto a = describe("/one/Prod.vst3", "VST3"), b = describe("/two/Prod.vst3", "VST3"), v = describe("/three/Prod.so", "VST");
    // The pedal holds a path without a process line, so it counts as left behind by a run that
    // died while loading A. Constructing the scanner moves the path to the blocklist and removes
    // the pedal.
    state.write("plugin-instantiate-pedal.txt", a.fileOrIdentifier);
    auto scanner = makeScanner();
    EXPECT_FALSE(stateFile("plugin-instantiate-pedal.txt").exists());
    EXPECT_EQ(text("plugin-crash-blocklist.txt"), a.fileOrIdentifier);

    publish({ a, b, v });
    // The blocklist holds a bare path, while maker and name come from the published descriptions.
    // The snapshot therefore goes first, and the refresh can then turn A's path into a product key
    // that also matches B.
    scanner->publishPluginSnapshot();
    scanner->refreshBlockedCopyKeys();
    EXPECT_TRUE(scanner->isInstantiationBlocked(a));
    EXPECT_TRUE(scanner->isInstantiationBlocked(b));
    EXPECT_FALSE(scanner->isInstantiationBlocked(v)); // a VST copy is never blocked by a VST3 one
    EXPECT_EQ(scanner->instantiationBlockDetail(b), "crashed while loading");
    EXPECT_EQ(scanner->instantiationBlockDetail(v), "");
    // A line is the path, a tab, then format, maker, name and kind joined by the 0x1f character,
    // with maker and name in lower case. The literal is split before "effect" because the e and f
    // would otherwise be read as further hex digits of the escape.
    EXPECT_EQ(text("plugin-crash-blocklist-copies.txt"), a.fileOrIdentifier + "\tVST3\x1fmaker\x1fprod\x1f" "effect");

    // A leaves the list and the program restarts: B stays blocked through the stored copy key.
    publish({ b, v });
    // The old scanner is destroyed before the next one is made, as in a real restart. Assigning
    // directly would construct the new one, and run its recovery, while the old one was still
    // alive.
    scanner.reset();
    scanner = makeScanner();
    scanner->publishPluginSnapshot();
    EXPECT_TRUE(scanner->isInstantiationBlocked(b));
    ASSERT_EQ(scanner->instantiationBlockedGroups().size(), 1u);

    // Unblocking B, which is not itself on the list, unblocks A.
    scanner->unblockInstantiationPlugin(b.fileOrIdentifier);
    // A has to be free as well: if its path or its stored key stayed behind, B would be blocked
    // again through the product they share.
    EXPECT_FALSE(scanner->isInstantiationBlocked(a));
    EXPECT_FALSE(scanner->isInstantiationBlocked(b));
    EXPECT_EQ(text("plugin-crash-blocklist.txt"), "");
    EXPECT_GT(scanner->getBlocklistRevision(), 0);
}

TEST_F(CrashListTest, GroupsFollowProductsAndTheFirstBlockedKey)
{
    const auto a = describe("/one/Prod.vst3", "VST3"), b = describe("/two/Prod.vst3", "VST3");
    // The two copies stand on the first and third lines with an unknown path between them, and the
    // lines end in CRLF, which must not become part of a path.
    state.write("plugin-crash-blocklist.txt", a.fileOrIdentifier + "\r\n/gone/Unknown.vst3\r\n" + b.fileOrIdentifier);
    publish({ a, b });
    auto first = makeScanner();
    first->publishPluginSnapshot();
    first->refreshBlockedCopyKeys();
    const auto groups = first->instantiationBlockedGroups();
    ASSERT_EQ(groups.size(), 2u);
    // B joins A's group although it comes last in the file, because a group takes the place of its
    // first blocked key. The unknown path has no description to match, so it forms a group of its
    // own.
    EXPECT_EQ(groups[0], juce::StringArray(a.fileOrIdentifier, b.fileOrIdentifier));
    EXPECT_EQ(groups[1], juce::StringArray({ "/gone/Unknown.vst3" }));
}

TEST_F(CrashListTest, DamagedListsAreReadAroundTheirBadLines)
{
    // Padding, an empty line and a duplicate: the four lines must come out as two trimmed paths,
    // in their first order.
    state.write("plugin-crash-blocklist.txt", "  /a/A.vst3  \n\n/a/A.vst3\n/b/B.vst3");
    // One line without a tab, one for a path that is not blocked, one with an empty path, and a
    // sound one. The last gives A.vst3 the product name "other", which the check on Other.vst3
    // below depends on.
    state.write("plugin-crash-blocklist-copies.txt", "no tab here\n/x/NotBlocked.vst3\tVST3\x1fm\x1fn\x1f" "effect\n\tVST3\x1f" "empty key\n"
                                                     "/a/A.vst3\tVST3\x1fmaker\x1fother\x1f" "effect");
    // The playback list adds a reason to a blocked plug-in and does not block by itself:
    // NotBlocked.vst3 is missing from the blocklist, so its entry is dropped.
    state.write("plugin-playback-crash-list.txt", "/x/NotBlocked.vst3\n/b/B.vst3\n");
    state.write("plugin-instantiate-pedal.txt", " \r\n\t");
    auto scanner = makeScanner();
    EXPECT_EQ(scanner->getInstantiationBlocklist(), juce::StringArray({ "/a/A.vst3", "/b/B.vst3" }));
    EXPECT_EQ(scanner->getPlaybackCrashKeys(), juce::StringArray({ "/b/B.vst3" }));
    EXPECT_FALSE(stateFile("plugin-instantiate-pedal.txt").exists()); // a blank pedal blocks nothing
    // No snapshot was published here, and this path is on no list. The match comes from the stored
    // key alone: VST3, maker, other, effect.
    EXPECT_TRUE(scanner->isInstantiationBlocked(describe("/elsewhere/Other.vst3", "VST3", "Other")));
    EXPECT_FALSE(scanner->isInstantiationBlocked(describe("/elsewhere/N.vst3", "VST3", "N")));
    // B is on both lists, and the playback entry decides the wording. A plug-in on the blocklist
    // alone reads "crashed while loading", as in the first test.
    EXPECT_EQ(scanner->instantiationBlockDetail(describe("/b/B.vst3", "VST3")), "crashed while playing");

    // Unblocking has to clear both files, or the playback reason would outlive the block. The
    // rewritten blocklist also loses the padding and the duplicate it was read with.
    scanner->unblockInstantiationPlugin("/b/B.vst3");
    EXPECT_EQ(text("plugin-playback-crash-list.txt"), "");
    EXPECT_EQ(text("plugin-crash-blocklist.txt"), "/a/A.vst3");
    scanner->unblockInstantiationPlugin("/not/blocked.vst3"); // nothing to do, nothing breaks
    EXPECT_EQ(scanner->getInstantiationBlocklist(), juce::StringArray({ "/a/A.vst3" }));
}

TEST_F(CrashListTest, RecoveryBlamesThePluginOnceAndTellsThePageOnce)
{
    leaveFault(moduleEntry("/p/A.vst3", "A-key", "Alpha", 0x5000));
    // The report is printed during construction, so the capture must open before makeScanner and
    // close right after it.
    testing::internal::CaptureStdout();
    auto scanner = makeScanner();
    const auto out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(out.find("[Tarnvelle][plugin-fault] previous run crashed: plugin (frame 0, code 11)\n") != std::string::npos) << out;
    EXPECT_FALSE(stateFile(tarnvelle::pluginfault::recordFileName).exists());
    EXPECT_FALSE(stateFile(tarnvelle::pluginfault::modulesFileName).exists());
    // The blamed plug-in goes on both lists: the first blocks it, the second records that it
    // crashed while playing and not while loading.
    EXPECT_EQ(text("plugin-crash-blocklist.txt"), "/p/A.vst3");
    EXPECT_EQ(text("plugin-playback-crash-list.txt"), "/p/A.vst3");

    const auto notices = scanner->takeStartupNotices();
    ASSERT_EQ(notices.size(), 1);
    // The expected text is parsed and printed again so that both sides get the same formatting.
    // The order of the properties still counts, and the inner toString adds the quotes and escapes
    // around the message.
    EXPECT_EQ(juce::JSON::toString(notices[0], true),
              juce::JSON::toString(juce::JSON::parse("{\"code\":\"plugin-crashed-while-playing\",\"title\":\"A plug-in closed Tarnvelle Pro\","
                                                     "\"message\":" + juce::JSON::toString(noticeMessage("Alpha (VST3)", false)) + "}"),
                                   true));
    EXPECT_TRUE(scanner->takeStartupNotices().isEmpty());
    EXPECT_EQ(scanner->instantiationBlockDetail(describe("/p/A.vst3", "VST3")), "crashed while playing");
}

TEST_F(CrashListTest, RecoveryLeavesCrashesToTheMoreSpecificGuards)
{
    // Three entries claim the same range, two of them under A's path with different keys. A must
    // be blocked once, and the notice must use the first name, Alpha, and not Alpha 2.
    const auto both = moduleEntry("/p/A.vst3", "A-key", "Alpha", 0x5000) + "," + moduleEntry("/p/A.vst3", "A-key2", "Alpha 2", 0x5000) + ","
                      + moduleEntry("/p/B.vst3", "B-key", "Beta", 0x5000);
    struct Case
    {
        const char* what;
        juce::String modules;
        const char* frame;
        // Runs after the fault files are written and before the scanner is made, to add the pedal
        // or marker of the case. It may be empty, so the loop tests it before the call.
        std::function<void(const TempFolder&)> prepare;
        juce::StringArray playbackBlocked;
        juce::String noticeNames; // empty: no notice
        const char* culprit;
    };
    // The culprit column is what the log line says, and it stays "plugin" even where a marker
    // stops the blocking. Of the frames, 0x5010 lies in the plug-ins' 0x5000 to 0x6000, 0x1010 in
    // the program's own range, and 0x9999999 in none.
    const Case cases[] = {
        { "two files blamed: one notice, plural", both, "0x5010", {}, { "/p/A.vst3", "/p/B.vst3" }, "Alpha (VST3), Beta (VST3)", "plugin" },
        // The crash's frame lies in other plug-ins' code: they crashed while
        // the pedal's plug-in was loading, and they are the ones blocked.
        { "the instantiation pedal named another plug-in", both, "0x5010",
          [](const TempFolder& s) { s.write("plugin-instantiate-pedal.txt", "/p/Loading.vst3"); }, { "/p/A.vst3", "/p/B.vst3" },
          "Alpha (VST3), Beta (VST3)", "plugin" },
        { "the measurement marker exists", both, "0x5010", [](const TempFolder& s) { s.write("plugin-measurement-pedal.json", "not json"); },
          {}, {}, "plugin" },
        { "the editor pedal names one of them", both, "0x5010",
          [](const TempFolder& s) { s.write("plugin-editor-pedal.txt", "B-key\tBeta\r\n"); }, { "/p/A.vst3" }, "Alpha (VST3)", "plugin" },
        { "our own code", both, "0x1010", {}, {}, {}, "ours" },
        { "no known module", both, "0x9999999", {}, {}, {}, "unattributed" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The cases share one folder, so the lists written by the previous scanner must go first,
        // or its blocked plug-ins would show up in the next case.
        for (auto& f : state.file().findChildFiles(juce::File::findFiles, false))
            f.deleteFile();
        leaveFault(c.modules, c.frame);
        if (c.prepare)
            c.prepare(state);
        testing::internal::CaptureStdout();
        auto scanner = makeScanner();
        const auto out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(out.find(std::string("previous run crashed: ") + c.culprit) != std::string::npos) << out;
        EXPECT_EQ(scanner->getPlaybackCrashKeys(), c.playbackBlocked);
        const auto notices = scanner->takeStartupNotices();
        EXPECT_EQ(notices.size(), c.noticeNames.isEmpty() ? 0 : 1);
        if (! notices.isEmpty())
        {
            // The plural follows the number of blocked files and not the number of module entries:
            // three entries for two paths still read as two plug-ins.
            EXPECT_EQ(notices[0]["message"].toString(), noticeMessage(c.noticeNames, c.playbackBlocked.size() > 1));
        }
        EXPECT_FALSE(stateFile(tarnvelle::pluginfault::recordFileName).exists());
        // This matters in the case with the instantiation pedal: the frame lay in A and B, so the
        // plug-in that happened to be loading must not be blocked with them.
        EXPECT_FALSE(scanner->getInstantiationBlocklist().contains("/p/Loading.vst3"));
    }

    // A clean previous run: no line at all.
    for (auto& f : state.file().findChildFiles(juce::File::findFiles, false))
        f.deleteFile();
    // An empty record stands for a run that ended without a fault. It prints nothing, but the file
    // is still removed.
    state.write(tarnvelle::pluginfault::recordFileName, "");
    testing::internal::CaptureStdout();
    auto scanner = makeScanner();
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("plugin-fault"), std::string::npos);
    EXPECT_FALSE(stateFile(tarnvelle::pluginfault::recordFileName).exists());
}

// When an instantiation ends, the pedal goes only if this process wrote it:
// a pedal another process (a second instance) wrote since is its evidence.
TEST_F(CrashListTest, AnInstantiationClearsOnlyItsOwnProcesssPedal)
{
    const auto pid = (int) getpid();
    const auto start = tarnvelle::processidentity::processStartTimeUnixMs(pid);
    // The parent serves as the other process because it has a real id and start time that differ
    // from this one's. Both go into the pedal's process line, since an id alone can be reused.
    const auto other = (int) getppid();
    const auto otherStart = tarnvelle::processidentity::processStartTimeUnixMs(other);
    const std::pair<juce::String, bool> cases[] = {
        { "/p/Loading.so\n" + tarnvelle::pedalfile::processLine(pid, start), true },
        { "/p/Loading.so", true }, // written before pedals named their process
        { "/p/Other.so\n" + tarnvelle::pedalfile::processLine(other, otherStart), false },
    };
    for (const auto& [text, removed] : cases)
    {
        const auto pedal = state.write("plugin-instantiate-pedal.txt", text);
        tarnvelle::pedalfile::removeIfWrittenByThisProcess(pedal);
        EXPECT_EQ(! pedal.exists(), removed) << text;
    }
}

TEST_F(CrashListTest, APedalBlocksItsPluginOnlyOnceItsWriterIsGoneAndSaysSo)
{
    const auto pid = (int) getpid();
    const auto start = tarnvelle::processidentity::processStartTimeUnixMs(pid);
    // The cases below tell a live writer from a dead one by its start time, so they mean nothing
    // unless that time can be read.
    ASSERT_GT(start, 0);

    // The process that wrote it still runs (it is this one): it is in the
    // middle of the instantiation, and its pedal is left to it.
    state.write("plugin-instantiate-pedal.txt", "/p/Loading.so\n" + tarnvelle::pedalfile::processLine(pid, start));
    auto running = makeScanner();
    EXPECT_TRUE(running->getInstantiationBlocklist().isEmpty());
    EXPECT_TRUE(running->takeStartupNotices().isEmpty());
    EXPECT_TRUE(stateFile("plugin-instantiate-pedal.txt").exists());
    running.reset();

    // A writer that is gone (the same id, another start), the same crash
    // of the pedal's own plug-in, or no crash record at all: blocked, and said.
    struct Case
    {
        const char* what;
        juce::String pedal;
        juce::String modules; // empty: no fault record
    };
    // The first case keeps this process's id but moves the start back 3,600,000 ms, one hour. The
    // id is in use, yet the writer counts as gone. In the third the crash lies in the loading
    // plug-in itself, so it stays a loading crash.
    const Case cases[] = {
        { "a writer that is gone", "/p/Loading.so\n" + tarnvelle::pedalfile::processLine(pid, start - 3600000), {} },
        { "a pedal of an older run, without its writer", "/p/Loading.so", {} },
        { "a crash in the loading plug-in's own code", "/p/Loading.so", moduleEntry("/p/Loading.so", "L-key", "Loading", 0x5000) },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        for (auto& f : state.file().findChildFiles(juce::File::findFiles, false))
            f.deleteFile();
        if (c.modules.isNotEmpty())
            leaveFault(c.modules);
        state.write("plugin-instantiate-pedal.txt", c.pedal);
        auto scanner = makeScanner();
        EXPECT_EQ(scanner->getInstantiationBlocklist(), juce::StringArray({ "/p/Loading.so" }));
        // Even with a fault record the plug-in is not listed as a playback crash, so one crash
        // gives one reason and one notice.
        EXPECT_TRUE(scanner->getPlaybackCrashKeys().isEmpty());
        EXPECT_FALSE(stateFile("plugin-instantiate-pedal.txt").exists());
        const auto notices = scanner->takeStartupNotices();
        ASSERT_EQ(notices.size(), 1);
        EXPECT_EQ(notices[0]["code"].toString(), "plugin-crashed-while-loading");
        // The first two cases have no module entry to supply a name, so "Loading" has to come from
        // the file name in the pedal.
        EXPECT_TRUE(notices[0]["message"].toString().startsWith("Loading closed Tarnvelle Pro while it was being loaded. It's now blocked"))
            << notices[0]["message"].toString();
    }
}

TEST(BlockedPluginRows, RowsNameTheFormatAndTheReason)
{
    using Row = PluginScanner::BlockedPluginRow;
    // The fields are path, detail, reason code, name and an optional format. Where the format is
    // left out it follows from the extension, whatever its case: .VST3 gives VST3, while .so, .dll
    // and .vst give VST.
    const std::vector<Row> rows { { "/a/Crashy.VST3", "crashed the scan", "crashed", "Crashy" },
                                  { "/a/Old.so", "", "", "Old" },
                                  { "/a/Zyn.so", "needs libmxml.so.1, which is not installed", "no_types", "Zyn", "VST" },
                                  { "C:/x/Win.dll", "scan timed out", "timeout", "Win" },
                                  { "/a/Mac.vst", "", "", "Mac" } };
    // The detail goes in brackets after the name, and no brackets appear when it is empty. The
    // code alone becomes "reason". The raw strings need the x delimiter because the text itself
    // contains a bracket followed by a quote.
    EXPECT_EQ(juce::JSON::toString(tarnvelle::pluginscan::blockedPluginRowsToVar(rows), true),
              R"x([{"id": "/a/Crashy.VST3", "format": "VST3", "reason": "crashed", "name": "Crashy (crashed the scan)"}, )x"
              R"x({"id": "/a/Old.so", "format": "VST", "reason": "", "name": "Old"}, )x"
              R"x({"id": "/a/Zyn.so", "format": "VST", "reason": "no_types", "name": "Zyn (needs libmxml.so.1, which is not installed)"}, )x"
              R"x({"id": "C:/x/Win.dll", "format": "VST", "reason": "timeout", "name": "Win (scan timed out)"}, )x"
              R"x({"id": "/a/Mac.vst", "format": "VST", "reason": "", "name": "Mac"}])x");

    std::vector<Row> merged { { "/a", "", "", "A" } };
    // A path that already has a row keeps it and gets no second one, so two additions to a list of
    // one make two rows, not three.
    tarnvelle::pluginscan::appendThirtyTwoBitRows(merged, { { "/a", "32-bit plug-in", "32_bit", "A" }, { "/b", "32-bit plug-in", "32_bit", "B" } });
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[1].id, "/b");
}
