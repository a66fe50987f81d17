// The scan state pieces on their own: binary headers, the bounded debug log,
// failure memory and stamps, moduleinfo.json declarations, WaveShell rules,
// readable names and the user's search folders.
#include "plugins/scan/BinaryArchitectures.h"
#include "plugins/scan/BoundedScanLog.h"
#include "plugins/scan/CacheStamps.h"
#include "plugins/scan/CompatibilityDeclarations.h"
#include "plugins/scan/FailureCheckSnapshot.h"
#include "plugins/scan/FailureMemory.h"
#include "plugins/scan/KnownListRules.h"
#include "plugins/scan/PluginScanner.h"
#include "plugins/scan/ScanStamps.h"
#include "plugins/scan/ScanWorkerProtocol.h"
#include "plugins/scan/SearchFolders.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

using namespace tarnvelle::pluginscan;
using tarnvelle::test::TempFolder;

namespace
{
// The block is zero-filled and at least size bytes long, so bytes({ ... }, 64) gives a full-length
// header in which only the listed bytes are set.
juce::MemoryBlock bytes(std::initializer_list<int> values, size_t size = 0)
{
    juce::MemoryBlock b(std::max(size, values.size()), true);
    size_t i = 0;
    for (auto v : values)
        b[i++] = (char) v;
    return b;
}

// These helpers write byte by byte, so the result doesn't depend on the machine running the test:
// 0x8664 becomes 64 86 here. They don't grow the block; the caller must have sized it.
void put16le(juce::MemoryBlock& b, size_t at, int v) { b[at] = (char) (v & 0xff); b[at + 1] = (char) ((v >> 8) & 0xff); }
void put32le(juce::MemoryBlock& b, size_t at, juce::uint32 v) { for (int i = 0; i < 4; ++i) b[at + (size_t) i] = (char) ((v >> (8 * i)) & 0xff); }
void put32be(juce::MemoryBlock& b, size_t at, juce::uint32 v) { for (int i = 0; i < 4; ++i) b[at + (size_t) i] = (char) ((v >> (8 * (3 - i))) & 0xff); }

// The smallest PE file the tests need: byte 60 holds the offset of the "PE" signature, the machine
// follows 4 bytes after that offset and the optional header's magic 24 bytes after it. The block
// ends right behind the magic, at 154 bytes for the default offset.
juce::MemoryBlock pe(int machine, int magic, juce::uint32 offset = 128)
{
    juce::MemoryBlock b(offset + 26, true);
    b[0] = 'M'; b[1] = 'Z';
    put32le(b, 60, offset);
    b[offset] = 'P'; b[offset + 1] = 'E';
    put16le(b, offset + 4, machine);
    put16le(b, offset + 24, magic);
    return b;
}

// Byte 4 is the class (1 for 32-bit, 2 for 64-bit) and byte 5 the byte order, which also governs
// the machine field at byte 18. Machine 183 is thus written 00 b7 in a big-endian file and b7 00
// in a little-endian one.
juce::MemoryBlock elf(int cls, bool bigEndian, int machine)
{
    auto b = bytes({ 0x7f, 'E', 'L', 'F', cls, bigEndian ? 2 : 1 }, 64);
    if (bigEndian) { b[18] = (char) (machine >> 8); b[19] = (char) (machine & 0xff); }
    else put16le(b, 18, machine);
    return b;
}

// A universal header is big-endian: 8 bytes, then 20 per architecture with the CPU type first. The
// count can differ from the CPUs given, but the block has room for the larger of the two. One CPU
// with a count of 17 gives 348 bytes, so such a file is turned down for its count and not for
// being cut short.
juce::MemoryBlock fat(std::initializer_list<juce::uint32> cpus, juce::uint32 count)
{
    juce::MemoryBlock b(8 + 20 * std::max<size_t>(cpus.size(), count), true);
    put32be(b, 0, 0xcafebabe);
    put32be(b, 4, count);
    size_t at = 8;
    for (auto c : cpus) { put32be(b, at, c); at += 20; }
    return b;
}

// The name may be a relative path, as the bundle tests pass it, so the parent folders are created
// first.
juce::File writeBinary(const TempFolder& t, const juce::String& name, const juce::MemoryBlock& b)
{
    auto f = t / name;
    f.getParentDirectory().createDirectory();
    f.replaceWithData(b.getData(), b.getSize());
    return f;
}
} // namespace

TEST(BinaryArchitectures, HeadersOfEveryKindAreNamed)
{
    TempFolder t;
    struct Case { const char* name; juce::MemoryBlock data; juce::StringArray expected; };
    // Known machines get a plain name; an unknown one gets its width and number, with the width
    // taken from the magic (0x20b is 64-bit, 0x10b is 32-bit). Without a valid magic there is no
    // width and so no name. In short-pe the signature's offset, 4096, points past the end of a
    // 100-byte file, which must give an empty list.
    const std::vector<Case> cases {
        { "x64.dll", pe(0x8664, 0x20b), { "x86_64" } },
        { "x86.dll", pe(0x14c, 0x10b), { "i386" } },
        { "riscv.dll", pe(0x5064, 0x20b), { "pe64-5064" } },
        { "odd32.dll", pe(0x1234, 0x10b), { "pe32-1234" } },
        { "nomagic.dll", pe(0x1234, 0x999), {} },
        { "arm64-be.so", elf(2, true, 183), { "arm64" } },
        { "elf32-8.so", elf(1, false, 8), { "elf32-8" } },
        { "x64.so", elf(2, false, 62), { "x86_64" } },
        { "fat2", fat({ 0x1000007, 0x100000c }, 2), { "x86_64", "arm64" } },
        { "fat17", fat({ 0x1000007 }, 17), {} },
        { "thin-le", [] { auto b = bytes({ 0xcf, 0xfa, 0xed, 0xfe }, 8); put32le(b, 4, 0x200000c); return b; }(), { "arm64_32" } },
        { "short-pe", [] { auto b = pe(0x8664, 0x20b, 4096); b.setSize(100); return b; }(), {} },
        { "text", bytes({ 'h', 'i' }), {} },
    };
    for (const auto& c : cases)
        EXPECT_EQ(binaryArchitectures(writeBinary(t, c.name, c.data)), c.expected) << c.name;

    // A file that can't be read gives the same empty answer as one with an unknown header.
    EXPECT_TRUE(binaryArchitectures(t / "missing").isEmpty());
}

TEST(BinaryArchitectures, BundleFoldersAndThirtyTwoBitRule)
{
    TempFolder t;
    // Lays out a bundle from paths relative to its Contents folder and returns its full path.
    auto bundle = [&](const char* name, std::initializer_list<std::pair<const char*, juce::MemoryBlock>> files) {
        for (const auto& [path, data] : files)
            writeBinary(t, juce::String(name) + "/Contents/" + path, data);
        return (t / name).getFullPathName();
    };
    // The x86_64 binary is written first but arm64 is expected first: the result is in
    // alphabetical order, not in the order of writing.
    const auto both = bundle("both.vst3", { { "x86_64-linux/both.so", elf(2, false, 62) }, { "aarch64-linux/both.so", elf(2, false, 183) } });
    EXPECT_EQ(pluginBinaryArchitectures(both), (juce::StringArray { "arm64", "x86_64" }));
    EXPECT_EQ(hostBinaryArchitectures(both), (juce::StringArray { "arm64", "x86_64" }));

    // A Windows binary counts among what the bundle contains, but not among what this Linux host
    // could load from it.
    const auto win = bundle("win.vst3", { { "x86_64-win/win.vst3", pe(0x8664, 0x20b) } });
    EXPECT_EQ(pluginBinaryArchitectures(win), juce::StringArray { "x86_64" });
    EXPECT_TRUE(hostBinaryArchitectures(win).isEmpty());

    const auto old = bundle("old.vst3", { { "i386-linux/old.so", elf(1, false, 3) } });
    EXPECT_TRUE(holdsOnly32BitCode(pluginBinaryArchitectures(old)));
    // A relative path names no bundle on disk and gives an empty list.
    EXPECT_TRUE(hostBinaryArchitectures("relative/old.vst3").isEmpty());

    // An empty list means the architecture is unknown, which must not pass for 32-bit only.
    EXPECT_FALSE(holdsOnly32BitCode({}));
    // Unknown names are judged by their form: pe32-, elf32- and a cpu number without the 64-bit
    // flag 0x01000000 are 32-bit. 16777234 is that flag plus 18, so it counts as 64-bit while
    // cpu18 does not. One entry that isn't 32-bit is enough for false, and arm64_32 is such an
    // entry.
    EXPECT_TRUE(holdsOnly32BitCode({ "i386", "arm", "pe32-1c2", "elf32-8", "cpu18" }));
    EXPECT_FALSE(holdsOnly32BitCode({ "i386", "arm64_32" }));
    EXPECT_FALSE(holdsOnly32BitCode({ "cpu16777234" }));
    // The FailureMemory tests spell out this same string as the host of their files, so a change
    // here has to be made there too.
    EXPECT_EQ(currentHostIdentity(), "1.1.3|x64");
}

TEST(BoundedScanLog, LinesAreCutBeforeACharacterAndTheRingKeepsFailures)
{
    // The limit counts bytes of text, and the note about the cut comes on top of it: 1030 - 1024 =
    // 6.
    EXPECT_EQ(BoundedScanLog::boundedLine(juce::String::repeatedString("a", 1030)),
              juce::String::repeatedString("a", 1024) + " ...truncatedBytes=6");
    // A three-byte character across byte 1024 is left out whole.
    const auto line = juce::String::repeatedString("a", 1023) + juce::String::fromUTF8("\xe2\x82\xac") + juce::String::repeatedString("b", 74);
    // The line has 1023 + 3 + 74 = 1100 bytes. Cutting inside the three-byte character would leave
    // invalid UTF-8, so 1023 bytes stay and 77 are reported.
    EXPECT_EQ(BoundedScanLog::boundedLine(line), juce::String::repeatedString("a", 1023) + " ...truncatedBytes=77");

    BoundedScanLog log;
    // Exactly 2000 lines still fit, so the log renders them without any line about drops.
    for (int i = 0; i < 2000; ++i)
        log.add("line " + juce::String(i), false);
    EXPECT_FALSE(log.render().contains("linesDropped=0"));
    EXPECT_EQ(log.render().size(), 2000);
    log.add("line 2000", false);
    auto r = log.render();
    EXPECT_EQ(r[500], "linesDropped=1");
    EXPECT_EQ(r[501], "failureLinesKept=0 failureLinesDropped=0");

    log.clear();
    for (int i = 0; i < 500; ++i)
        log.add("head", false);
    // The first line behind the fixed head is the first one the ring gives up. With 500 + 1 + 1500
    // lines it is pushed out, but as a failure line it is kept apart and shown right after the
    // counts, so it isn't counted as dropped.
    log.add("skipBlacklisted=VST3 /x", true);
    for (int i = 0; i < 1500; ++i)
        log.add("tail", false);
    r = log.render();
    EXPECT_EQ(r[500], "linesDropped=0");
    EXPECT_EQ(r[501], "failureLinesKept=1 failureLinesDropped=0");
    EXPECT_EQ(r[502], "skipBlacklisted=VST3 /x");
}

TEST(FailureMemory, RunsCountPerBuildAndTheFileKeepsHostAndFingerprint)
{
    TempFolder t;
    const auto plugin = t.write("p/Foo.so", "binary");
    const auto stateFile = t / "plugin-scan-failures.xml";
    FailureMemory memory(stateFile);

    memory.remember("VST", plugin.getFullPathName(), FailureReason::crashed, "Foo");
    // A second report in the same run leaves the count at 1, and its empty name doesn't wipe out
    // the "Foo" already known.
    memory.remember("VST", plugin.getFullPathName(), FailureReason::crashed, {});
    ASSERT_TRUE(memory.find(plugin.getFullPathName()));
    EXPECT_EQ(memory.find(plugin.getFullPathName())->failedRuns, 1); // same run
    EXPECT_EQ(memory.find(plugin.getFullPathName())->name, "Foo");
    EXPECT_TRUE(unchangedSinceFailure(*memory.find(plugin.getFullPathName())));
    ASSERT_TRUE(memory.saveIfChanged());

    auto xml = juce::parseXML(stateFile);
    ASSERT_NE(xml, nullptr);
    EXPECT_EQ(xml->getTagName(), "PLUGIN_SCAN_FAILURES");
    EXPECT_EQ(xml->getStringAttribute("host"), "1.1.3|x64");
    auto* failed = xml->getChildByName("FAILED");
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->getStringAttribute("reason"), "crashed");
    EXPECT_EQ(failed->getIntAttribute("failedRuns"), 1);
    // The PLUGIN child is a required part of the record: the next test shows that an entry without
    // one is not loaded.
    EXPECT_NE(failed->getChildByName("PLUGIN"), nullptr);

    // Another run of the same build counts; a new build starts again.
    failed->setAttribute("lastFailedRunId", "0123456789abcdef0123456789abcdef");
    failed->setAttribute("failedRuns", 0);
    xml->writeTo(stateFile);
    FailureMemory next(stateFile);
    next.load();
    EXPECT_EQ(next.find(plugin.getFullPathName())->failedRuns, 1); // zero reads as one
    // The count goes from 1 to 2 because the run differs while the file is still the one that
    // failed.
    next.remember("VST", plugin.getFullPathName(), FailureReason::crashed, {});
    EXPECT_EQ(next.find(plugin.getFullPathName())->failedRuns, 2);
    // A new modification time is enough to make the file a different build. The old record then no
    // longer describes it, and the next failure starts at 1 instead of going on to 3.
    plugin.setLastModificationTime(juce::Time::getCurrentTime() + juce::RelativeTime::hours(1));
    EXPECT_FALSE(unchangedSinceFailure(*next.find(plugin.getFullPathName())));
    next.remember("VST", plugin.getFullPathName(), FailureReason::timeout, {});
    EXPECT_EQ(next.find(plugin.getFullPathName())->failedRuns, 1);
    // The return value tells whether there was a record to remove, so the second call answers
    // false.
    EXPECT_TRUE(next.forget(plugin.getFullPathName()));
    EXPECT_FALSE(next.forget(plugin.getFullPathName()));
}

TEST(FailureMemory, DamagedOrForeignFilesLoadAsEmpty)
{
    TempFolder t;
    const auto file = t / "plugin-scan-failures.xml";
    // All three texts load as empty, but only the file of another host marks the memory as
    // changed. In the last text the host matches, and each entry is dropped for its own defect:
    // one has an unknown reason, the other no PLUGIN child.
    struct Case { const char* text; bool changed; };
    for (const auto& c : { Case { "not xml <", false },
                           Case { "<PLUGIN_SCAN_FAILURES version=\"1\" host=\"0.9|x64\"><FAILED/></PLUGIN_SCAN_FAILURES>", true },
                           Case { "<PLUGIN_SCAN_FAILURES version=\"1\" host=\"1.1.3|x64\"><FAILED format=\"VST\" file=\"/a.so\" reason=\"odd\"><PLUGIN/></FAILED>"
                                  "<FAILED format=\"VST\" file=\"/b.so\" reason=\"crashed\"/></PLUGIN_SCAN_FAILURES>", false } })
    {
        file.replaceWithText(c.text);
        FailureMemory memory(file);
        memory.load();
        EXPECT_TRUE(memory.entries().empty()) << c.text;
        EXPECT_EQ(memory.isChanged(), c.changed) << c.text;
    }
}

TEST(FailureCheckSnapshot, AnswersFromTheLastCheckOnly)
{
    TempFolder t;
    const auto plugin = t.write("Foo.so", "x");
    FailureMemory memory(t / "f.xml");
    memory.remember("VST", plugin.getFullPathName(), FailureReason::crashed, {});
    // This is a copy. Raising its count leaves the memory's own record at one failed run, and that
    // is the one refreshNow goes through below.
    auto record = *memory.find(plugin.getFullPathName());
    record.failedRuns = 2;

    FailureCheckSnapshot snapshot;
    // Before the first refresh there is nothing to compare with, and the answer is then
    // "unchanged".
    EXPECT_TRUE(snapshot.unchangedAsLastChecked(record)); // never checked
    EXPECT_EQ(snapshot.refreshNow(memory).size(), 1u);   // listed from its first failure
}

TEST(CacheStamps, BundleStampsAndTheirFile)
{
    TempFolder t;
    (t / "Empty.vst3/Contents").createDirectory();
    // A bundle without any counted file still gets a stamp, which keeps it distinct from the empty
    // string given to plug-ins that aren't bundles.
    EXPECT_EQ(bundleContentStamp(t / "Empty.vst3"), "bundle:0:0:0");
    t.write("B.vst3/Contents/x86_64-linux/B.so", "12345");
    t.write("B.vst3/Contents/Resources/moduleinfo.json", "{}");
    t.write("B.vst3/Contents/Resources/other.txt", "ignored");
    t.write("B.vst3/Contents/x86_64-linux/deep/skip.so", "ignored");
    // The last two fields are total size and number of files: 5 bytes of B.so plus 2 of
    // moduleinfo.json make ":7:2". Other resource files and anything deeper than the architecture
    // folder are left out. The field before them isn't compared, as it differs from run to run.
    const auto stamp = contentStampFor("VST3", (t / "B.vst3").getFullPathName());
    EXPECT_TRUE(stamp.startsWith("bundle:"));
    EXPECT_TRUE(stamp.endsWith(":7:2")) << stamp;
    EXPECT_EQ(contentStampFor("VST", t.write("plain.so", "x").getFullPathName()), "");

    CacheStamps stamps(t / "plugin-cache-stamps.xml");
    stamps.set("/a", "bundle:1:2:3");
    // An empty stamp is an entry like any other and must survive the round trip.
    stamps.set("/b", "");
    ASSERT_TRUE(stamps.saveIfChanged());
    CacheStamps loaded(t / "plugin-cache-stamps.xml");
    loaded.load();
    EXPECT_EQ(loaded.copy(), stamps.copy());
    // Loading alone must not mark the stamps as changed, or each load would lead to a needless
    // write.
    EXPECT_FALSE(loaded.isChanged());
}

TEST(CompatibilityDeclarations, ModuleInfoWithCommentsAndLimits)
{
    // The text is not strict JSON: it has both kinds of comment and trailing commas. The "//"
    // inside the name must not be taken for a comment, since cutting there would leave the string
    // open and lose everything after it.
    const juce::String text = R"({
        // a comment
        "Name": "x // kept in a string",
        /* block
           comment */
        "Classes": [
            { "CID": "5653547a6b6b6b6b6b6b6b6b6b6b6b6b", "Category": "Audio Module Class", },
            { "CID": "5653547A6B6B6B6B6B6B6B6B6B6B6B6C", "Category": "Component Controller Class" },
        ],
        "Compatibility": [ { "New": "x", "Old": [ "0123456789abcdef0123456789abcdef", "0123456789ABCDEF0123456789ABCDEF", "abc" ] } ],
    })";
    // The audio class's own id is listed and the controller's is not. Ids are put in upper case
    // before they are compared, so the two spellings of the old id become one entry, and "abc" is
    // dropped because it isn't 32 digits long.
    EXPECT_EQ(parseDeclaredOldClassIds(text),
              (juce::StringArray { "5653547A6B6B6B6B6B6B6B6B6B6B6B6B", "0123456789ABCDEF0123456789ABCDEF" }));

    // Gives 65 different ids, one more than is accepted. The last is 64, hexadecimal 40 padded to
    // 32 digits, and it is the one that must be missing.
    juce::String many = "{\"Compatibility\": [";
    for (int i = 0; i < 65; ++i)
        many << (i ? "," : "") << "{\"Old\": [\"" << juce::String::toHexString(i).paddedLeft('0', 32) << "\"]}";
    many << "]}";
    const auto ids = parseDeclaredOldClassIds(many);
    EXPECT_EQ(ids.size(), 64);
    EXPECT_FALSE(ids.contains(juce::String::toHexString(64).paddedLeft('0', 32).toUpperCase()));

    // Valid JSON whose top level isn't an object gives nothing, just like text that can't be
    // parsed.
    EXPECT_TRUE(parseDeclaredOldClassIds("[1, 2]").isEmpty());
    EXPECT_TRUE(parseDeclaredOldClassIds("{ nope").isEmpty());

    TempFolder t;
    // The JSON is valid and declares an id, but the 1,048,576 spaces after it take the file over 1
    // MiB. The empty result therefore comes from the size limit and not from the content.
    t.write("Big.vst3/Contents/Resources/moduleinfo.json", "{\"Compatibility\": [{\"Old\": [\"0123456789abcdef0123456789abcdef\"]}]}"
                                                         + juce::String::repeatedString(" ", 1048576));
    EXPECT_TRUE(declaredOldIdsOfBundle(t / "Big.vst3").isEmpty());

    // A bundle that declares no old ids keeps its entry, written as an element without children.
    // Reading the file back must return it with an empty list and not leave it out.
    DeclaredOldIds map { { "/a.vst3", {} }, { "/b.vst3", { "0123456789ABCDEF0123456789ABCDEF" } } };
    ASSERT_TRUE(writeCompatibilityFile(map, t / "plugin-compat.xml"));
    EXPECT_EQ(readCompatibilityFile(t / "plugin-compat.xml"), map);
    auto xml = juce::parseXML(t / "plugin-compat.xml");
    EXPECT_EQ(xml->getChildByAttribute("file", "/a.vst3")->getNumChildElements(), 0);
    (t / "other.xml").replaceWithText("<OTHER><VST3 file=\"/x\"/></OTHER>");
    // The root tag is checked first, so entries below a foreign root are ignored even when they
    // look right.
    EXPECT_TRUE(readCompatibilityFile(t / "other.xml").empty());
}

TEST(KnownListRules, WaveShellVersionsAndPruning)
{
    // Major and minor are separate whole numbers. Read as a decimal, 14.12 would rank below 14.8.
    const auto v = parseWaveShellVersion("/usr/lib/vst3/WaveShell1-VST3 14.12.vst3");
    EXPECT_EQ(v.name, "WaveShell1-VST3");
    EXPECT_EQ(v.major, 14);
    EXPECT_EQ(v.minor, 12);
    // The key joins the name in lower case and the major version only. Files with the same key
    // compete and the highest minor wins, while 14 and 15 stay side by side.
    EXPECT_EQ(waveShellKey(v), "waveshell1-vst3#14");
    EXPECT_EQ(parseWaveShellVersion("/opt/WaveShell9-VST3 15.vst3").minor, 0);
    // Each path breaks one rule: not absolute, wrong extension, no version, negative version.
    for (auto bad : { "relative/WaveShell1-VST3 14.1.vst3", "/a/WaveShell1-VST3 14.1.so", "/a/WaveShell1-VST3.vst3", "/a/WaveShell1-VST3 -2.vst3" })
        EXPECT_FALSE(parseWaveShellVersion(bad).isValid()) << bad;

    juce::KnownPluginList list;
    // The file and the unique id together identify an entry, so the differing ids let one shell
    // file hold several plug-ins.
    auto add = [&list](const char* file, int uid, const char* name = "P") {
        juce::PluginDescription d;
        d.pluginFormatName = "VST3";
        d.fileOrIdentifier = file;
        d.uniqueId = uid;
        d.name = name;
        list.addType(d);
    };
    // Entry 1 goes because 8 is less than 12. Entries 2 and 3 have the winning version but lie in
    // a second file of it, and only one file is kept per key. Entry 5 has a key of its own.
    add("/a/WaveShell1-VST3 14.8.vst3", 1);
    add("/b/WaveShell1-VST3 14.12.vst3", 2);
    add("/b/WaveShell1-VST3 14.12.vst3", 3);
    add("/c/WaveShell1-VST3 14.12.vst3", 4);
    add("/b/WaveShell1-VST3 15.0.vst3", 5);
    // These two go by different routes: 6 is recognised by its file name whatever it is called, 7
    // by its name, with case and surrounding spaces ignored.
    add("/x/Tarnvelle FX Designer.vst3", 6, "Anything");
    add("/x/y.vst3", 7, "  tarnvelle fx designer ");
    pruneOlderWaveShellTypes(list);
    pruneStandaloneTarnvelleFxDesigner(list);
    juce::Array<int> kept;
    for (const auto& d : list.getTypes())
        kept.add(d.uniqueId);
    // Sorted so that the comparison below doesn't depend on the order within the list.
    kept.sort();
    // The list puts each new entry first, so /c is the first file of 14.12.
    EXPECT_EQ(kept, (juce::Array<int> { 4, 5 }));
}

TEST(KnownListRules, ReadableNamesAndScannedRows)
{
    // Without a name the file name stands in, less its folders and extension. A given name goes
    // through the same cut at the last slash, which is why "AC/DC Drive" loses its start.
    EXPECT_EQ(readablePluginName("", "/usr/lib/vst3/Foo Reverb.vst3"), "Foo Reverb");
    EXPECT_EQ(readablePluginName("AC/DC Drive", ""), "DC Drive");
    // Backslashes separate folders here too, although Linux doesn't treat them so. The AudioUnit
    // identifier below is not a path and stays whole.
    EXPECT_EQ(readablePluginName("", "C:\\Plugins\\Bar.dll"), "Bar");
    EXPECT_EQ(readablePluginName("", "AudioUnit:x/y"), "AudioUnit:x/y");
    EXPECT_EQ(readablePluginName("", ""), "");

    juce::PluginDescription d;
    // The id is shown as unsigned hexadecimal, so -1 reads ffffffff. Zero gives an empty text
    // there, while the numeric uniqueId field still holds 0.
    d.uniqueId = -1;
    EXPECT_EQ(scannedPluginRow(d)["pluginUniqueId"].toString(), "ffffffff");
    d.uniqueId = 0;
    EXPECT_EQ(scannedPluginRow(d)["pluginUniqueId"].toString(), "");
    EXPECT_EQ((int) scannedPluginRow(d)["uniqueId"], 0);
}

TEST(ScanNames, Vst2PlugInsOfDifferentFilesNeverShareAName)
{
    // The file stem also serves as the name, which the renaming leaves alone, so the results can
    // be looked up by it. The shared name under test goes into descriptiveName. Hashing the stem
    // gives each entry its own id.
    auto vst2 = [](const char* file, const char* name, int ins, int outs, const char* format = "VST") {
        juce::PluginDescription d;
        d.pluginFormatName = format;
        d.fileOrIdentifier = juce::String("/vst/") + file + ".so";
        d.name = file;
        d.descriptiveName = name;
        d.uniqueId = d.deprecatedUid = (int) juce::String(file).hashCode();
        d.numInputChannels = ins;
        d.numOutputChannels = outs;
        return d;
    };
    juce::KnownPluginList list;
    for (const auto& d : { vst2("verb-mono", "Reverb", 1, 1), vst2("verb-stereo", "Reverb", 2, 2), vst2("verb-wide", "Reverb", 1, 2),
                           vst2("gate-a", "Gate", 2, 2), vst2("gate-b", "Gate", 2, 2), vst2("comp", "Comp", 2, 2),
                           vst2("Comp", "Comp", 2, 2, "VST3") })
        list.addType(d);
    // The return value counts the renamed entries: three Reverb and two Gate.
    EXPECT_EQ(distinguishSharedVst2Names(list), 5);
    std::map<juce::String, juce::String> names;
    // The format is part of the key, so entries of different formats can't overwrite each other in
    // the map.
    for (const auto& d : list.getTypes())
        names[d.pluginFormatName + " " + d.name] = d.descriptiveName;
    const std::map<juce::String, juce::String> expected {
        { "VST verb-mono", "Reverb (mono)" }, { "VST verb-stereo", "Reverb (stereo)" }, { "VST verb-wide", "Reverb (mono to stereo)" },
        // The same layout: the file tells them apart.
        { "VST gate-a", "Gate (gate-a)" }, { "VST gate-b", "Gate (gate-b)" },
        // One VST2 plug-in of that name: unchanged, whatever another format calls itself.
        { "VST comp", "Comp" }, { "VST3 Comp", "Comp" },
    };
    EXPECT_EQ(names, expected);
    EXPECT_EQ(distinguishSharedVst2Names(list), 0) << "distinct names stay as they are";
}

TEST(ScanNames, AVst2PluginIsListedUnderItsWholeOwnName)
{
    struct Case
    {
        // In order: the file's stem, the name the effect reports, its product string, and the name
        // expected in the list.
        const char *file, *effect, *product, *listed;
    };
    // An effect name of 30 or 31 characters may have been cut, and only then is the product string
    // searched for a longer form. "Parametric Equalizer x16 LeftRi" has 31 and is completed to
    // "LeftRight", without the leading "LSP" or a trailing "[VST]". "Compressor Stereo" has 17 and
    // is taken as it is.
    const Case cases[] = {
        { "compressor-stereo", "Compressor Stereo", "LSP Compressor Stereo [VST]", "Compressor Stereo" },
        // Cut at the field's 31 characters (a trailing space trimmed): the product string goes on from it.
        { "sc-mb-compressor-lr", "Sidechain Multiband Compressor", "LSP Sidechain Multiband Compressor LeftRight x8 [VST]",
          "Sidechain Multiband Compressor LeftRight x8" },
        { "para-eq-lr", "Parametric Equalizer x16 LeftRi", "LSP Parametric Equalizer x16 LeftRight", "Parametric Equalizer x16 LeftRight" },
        // Cut, but the product string does not go on from it: the effect name stays.
        { "x", "An Effect Name Thirty Chars Lo", "Something Else", "An Effect Name Thirty Chars Lo" },
        // No effect name of its own (the file's stands there): the product string, unless it says less.
        { "lsp-comp", "lsp-comp", "LSP Compressor", "LSP Compressor" },
        { "ZynReverb", "ZynReverb", "Reverb", "ZynReverb" },
        { "MyVerb", "MyVerb", "Chorus", "MyVerb" },
        { "a", "a", "Chorus", "a" }, // a generic word even when longer
        { "plain", "plain", "", "plain" },
        { "plain", "", "Plain Product", "Plain Product" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(vst2ListName(c.file, c.effect, c.product), juce::String(c.listed)) << c.file << " / " << c.effect;
}

TEST(SearchFolders, BundleRootsAndNormalForms)
{
    // In a Windows bundle the inner binary ends in .vst3 as well, so a file search can find it as
    // if it were a plug-in; this leads back to the bundle. The Linux .so below gives an empty
    // string, although it does lie inside a bundle.
    EXPECT_EQ(vst3BundleRootForBinary("/p/Foo.vst3/Contents/x86_64-win/Foo.vst3"), "/p/Foo.vst3");
    EXPECT_EQ(vst3BundleRootForBinary("/p/Foo.vst3/Contents/x86_64-linux/Foo.so"), "");
    EXPECT_EQ(vst3BundleRootForBinary("Foo.vst3"), "");
    EXPECT_TRUE(liesInsideVst3Bundle("/p/Foo.vst3/Contents/x86_64-linux/Foo.so"));
    EXPECT_FALSE(liesInsideVst3Bundle("/usr/lib/vst/Foo.so"));
    // Trailing slashes, "." and ".." are resolved so that one folder has one spelling. A relative
    // path has no fixed meaning and gives an empty string.
    EXPECT_EQ(normalisedFolderPath("/home/u/p/"), "/home/u/p");
    EXPECT_EQ(normalisedFolderPath("/home/u/x/../p/."), "/home/u/p");
    EXPECT_EQ(normalisedFolderPath("relative"), "");

    // VST_PATH is read at each call. Its entries take the place of the default VST folders, while
    // the three VST3 folders stay in front.
    setenv("VST_PATH", "/a:/b", 1);
    const auto standard = PluginScanner::standardSearchFolders();
    // Cleared before anything is checked, because the second call below expects the defaults and
    // the variable would otherwise last for the rest of the process.
    unsetenv("VST_PATH");
    EXPECT_EQ(standard, (juce::StringArray { "~/.vst3/", "/usr/lib/vst3/", "/usr/local/lib/vst3/", "/a", "/b" }));
    // Without it, the Linux VST folders Debian's packages use come after the framework's.
    EXPECT_EQ(PluginScanner::standardSearchFolders(),
              (juce::StringArray { "~/.vst3/", "/usr/lib/vst3/", "/usr/local/lib/vst3/", "/usr/lib/vst", "/usr/local/lib/vst", "~/.vst",
                                   "/usr/lib/lxvst", "/usr/local/lib/lxvst", "~/.lxvst" }));
}
