// The plug-in fault recorder: the previous run's record and module map read
// back and attributed, and real faults recorded in forked children (the
// recorder installs once per process and its handler ends the process).
#include "diagnostics/DiagnosticManager.h"
#include "diagnostics/PluginFaultRecorder.h"
#include "platform/AppFolders.h"
#include "tests/diagnostics/ChildProcess.h"
#include "tests/support/TempFolder.h"

#include <TestPluginPaths.h>
#include <gtest/gtest.h>

#include <csignal>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tarnvelle::pluginfault;
using tarnvelle::test::TempFolder;
using tarnvelle::test::runInChild;

namespace
{
// Both arguments are finished JSON fragments, so a caller joins several entries with a comma and
// leaves a list empty by passing an empty string.
juce::String modules(const juce::String& app, const juce::String& plugins)
{
    return R"({"version":1,"app":[)" + app + R"(],"plugins":[)" + plugins + "]}";
}

// The key is repeated in the name, so a test can tell from the name which of two entries for one
// file was used.
juce::String plugin(const juce::String& identifier, const juce::String& key, const juce::String& ranges)
{
    return R"({"identifier":")" + identifier + R"(","key":")" + key + R"(","name":"N )" + key + R"(","format":"VST3","ranges":[)"
           + ranges + "]}";
}

juce::String range(const juce::String& start, const juce::String& end)
{
    return R"({"start":")" + start + R"(","end":")" + end + R"(","path":"/x.so"})";
}

// Frames are listed from the innermost outwards. The head can be replaced as a whole to try
// another magic, version or kind.
juce::String record(std::initializer_list<const char*> frames, const juce::String& head = "tarnvelle-plugin-fault 1\nkind=signal\ncode=11\n")
{
    auto text = head;
    for (auto* frame : frames)
        text << "frame=" << frame << "\n";
    return text;
}

// An empty module text writes no file at all, which is the case of the missing map. An empty
// record is still written, as a file without content.
PreviousRun read(const juce::String& recordText, const juce::String& modulesText)
{
    TempFolder folder;
    folder.write(recordFileName, recordText);
    if (modulesText.isNotEmpty())
        folder.write(modulesFileName, modulesText);
    return readPreviousRun(folder.file());
}

// A write through a pointer the compiler cannot see is null. Left alone by
// the undefined-behaviour checks, so the fault itself happens.
__attribute__((no_sanitize("undefined"))) int faultHere()
{
    static int* volatile target = nullptr;
    *target = 1;
    return 0;
}
} // namespace

TEST(PluginFaultRecord, AttributionTable)
{
    const auto app = range("0x1000", "0x2000");
    const auto a = plugin("/p/A.vst3", "A-1", range("0x5000", "0x6000"));
    const auto a2 = plugin("/p/A.vst3", "A-2", range("0x5000", "0x6000"));
    const auto b = plugin("/p/B.vst3", "B", range("0x7000", "0x8000"));

    // One row of the table. Culprit::none means the record does not count as a crash; unattributed
    // means there was a crash but no frame led to a known module, and frameIndex is then -1.
    struct Case
    {
        const char* what;
        juce::String record, modules;
        Culprit culprit;
        int frameIndex;
        juce::StringArray blamed;
    };
    // 32 frames that lie in no module, then one inside A as the 33rd. Reading one frame too many
    // would blame A.
    juce::String deep = "tarnvelle-plugin-fault 1\nkind=signal\ncode=11\n";
    for (int i = 0; i < 32; ++i)
        deep << "frame=0x9000\n";
    deep << "frame=0x5001\n";

    // The first frame that lies in a known module decides. With 0xdead0 and 0x7010, the first
    // matches nothing and the second lies in B's 0x7000 to 0x8000, so B is blamed with index 1.
    // Index 0 in the row with "0x0" and "zz" shows that ignored frames are not counted. In the row
    // with the empty ranges, 0x5010 would hit E or C if a missing identifier or a start behind its
    // end were accepted.
    const Case cases[] = {
        { "innermost frame in a plug-in", record({ "0x5010", "0x1010" }), modules(app, a + "," + b), Culprit::plugin, 0, { "/p/A.vst3" } },
        { "two entries of one file blame it once", record({ "0x5010" }), modules(app, a + "," + a2), Culprit::plugin, 0, { "/p/A.vst3" } },
        { "our code at the fault, plug-in further out", record({ "0x1010", "0x5010" }), modules(app, a), Culprit::ours, 0, {} },
        { "a system library decides nothing", record({ "0xdead0", "0x7010" }), modules(app, a + "," + b), Culprit::plugin, 1, { "/p/B.vst3" } },
        { "no known module", record({ "0xdead0" }), modules(app, a), Culprit::unattributed, -1, {} },
        { "module file not JSON", record({ "0x5010" }), "not json", Culprit::unattributed, -1, {} },
        { "module file missing", record({ "0x5010" }), {}, Culprit::unattributed, -1, {} },
        { "another version after the magic", record({ "0x5010" }, "tarnvelle-plugin-fault 7\nkind=signal\ncode=11\n"), modules(app, a),
          Culprit::plugin, 0, { "/p/A.vst3" } },
        { "zero and non-hex frames ignored", record({ "0x0", "zz", "0x5010" }), modules(app, a), Culprit::plugin, 0, { "/p/A.vst3" } },
        { "empty ranges and identifiers ignored", record({ "0x5010" }),
          modules(range("0x3000", "0x3000"), plugin("", "E", range("0x5000", "0x6000")) + "," + plugin("/p/C.vst3", "C", range("0x6000", "0x5000"))),
          Culprit::unattributed, -1, {} },
        { "frames past the 32nd are not used", deep, modules(app, a), Culprit::unattributed, -1, {} },
        { "another magic", record({ "0x5010" }, "crash-record 1\nkind=signal\ncode=11\n"), modules(app, a), Culprit::none, -1, {} },
        { "no frames", record({}), modules(app, a), Culprit::none, -1, {} },
        { "empty kind", record({ "0x5010" }, "tarnvelle-plugin-fault 1\nkind=\ncode=11\n"), modules(app, a), Culprit::none, -1, {} },
        { "empty record", "", modules(app, a), Culprit::none, -1, {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const auto run = read(c.record, c.modules);
        // A crash that cannot be attributed still counts as a crash; only a record that is not
        // usable makes this false.
        EXPECT_EQ(run.crashed, c.culprit != Culprit::none);
        EXPECT_EQ(run.attribution.culprit, c.culprit);
        EXPECT_EQ(run.attribution.frameIndex, c.frameIndex);
        juce::StringArray blamed;
        for (const auto& entry : run.attribution.blamed)
            blamed.add(entry.identifier);
        EXPECT_EQ(blamed, c.blamed);
        if (run.crashed)
            EXPECT_EQ(run.attribution.code, 11);
    }

    // Two entries for one file are both kept in the map, but the file is blamed once.
    const auto run = read(record({ "0x5010" }), modules(app, a + "," + a2));
    ASSERT_EQ(run.attribution.blamed.size(), 1u);
    EXPECT_EQ(run.attribution.blamed[0].name, "N A-1"); // the first entry's name
    EXPECT_EQ(run.attribution.blamed[0].format, "VST3");
    EXPECT_EQ(run.plugins.size(), 2u);
    // The limit of 32 applies to the attribution only; the record itself keeps all 33 frames.
    EXPECT_EQ(read(deep, modules(app, a)).record.frames.size(), 33u);
}

// Zero is the answer for everything that is not a hex number, so one bad character spoils the
// whole text: "0x12g" gives 0 and not 0x12. The prefix is optional, and case and surrounding
// spaces do not matter. Trailing slashes are cut from a path, except for the root, which would
// otherwise become empty.
TEST(PluginFaultRecord, HexAndPaths)
{
    EXPECT_EQ(parseHex("0x1F"), 0x1fu);
    EXPECT_EQ(parseHex(" 0XaB "), 0xabu);
    EXPECT_EQ(parseHex("ff"), 0xffu);
    EXPECT_EQ(parseHex("0x"), 0u);
    EXPECT_EQ(parseHex("0x12g"), 0u);
    EXPECT_EQ(parseHex("-1"), 0u);
    EXPECT_EQ(normalisedPath("/a/b.vst3//"), "/a/b.vst3");
    EXPECT_EQ(normalisedPath("/"), "/");
}

//==============================================================================
// Real faults, each in a child that installs the recorder of its own.
//
// ThreadSanitizer and AddressSanitizer handle a fault themselves once the
// recorder passes it on (the child exits with the sanitizer's code instead of
// the signal) and run libc's string functions as their own interceptors, so
// neither the death nor the attribution is what the application sees there.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
 #define SKIP_REAL_FAULT_UNDER_SANITIZER() GTEST_SKIP() << "the sanitizer takes over faults and libc's string functions"
#else
 // An empty statement, so the macro can be followed by a semicolon like the skipping one.
 #define SKIP_REAL_FAULT_UNDER_SANITIZER() (void) 0
#endif

// GoogleTest builds a new fixture for each test, so every test has a folder of its own. The child
// writes its evidence there and the parent reads it once the child has ended.
class PluginFaultChild : public ::testing::Test
{
protected:
    TempFolder folder;
    juce::String recordText() const { return (folder / recordFileName).loadFileAsString(); }
};

TEST_F(PluginFaultChild, AFaultInOurCodeIsOurs)
{
    SKIP_REAL_FAULT_UNDER_SANITIZER();
    const int status = runInChild([&] {
        // Small exit codes such as 3 mark a failed set-up and cannot be mistaken for a death by
        // signal, which starts at 128.
        if (! install(folder.file()))
            return 3;
        return faultHere();
    });
    // The recorder passes the fault on after writing, so the child still dies by the real signal:
    // 128 + 11 = 139.
    EXPECT_EQ(status, 128 + SIGSEGV);
    EXPECT_TRUE(recordText().startsWith("tarnvelle-plugin-fault 1\nkind=signal\ncode=11\nframe=0x")) << recordText();
    const auto run = readPreviousRun(folder.file());
    EXPECT_EQ(run.attribution.culprit, Culprit::ours);
    EXPECT_EQ(run.attribution.frameIndex, 0);
}

TEST_F(PluginFaultChild, ALibcFaultCalledFromAPluginBlamesThePlugin)
{
    SKIP_REAL_FAULT_UNDER_SANITIZER();
    const auto bundle = juce::String(tarnvelle::test::plugins::vst3("TestFaultInLibc"));
    const auto binary = bundle + "/Contents/x86_64-linux/TestFaultInLibc.so";
    ASSERT_TRUE(juce::File(binary).existsAsFile());
    const int status = runInChild([&] {
        if (! install(folder.file()))
            return 3;
        // The library must be loaded before it is noted, because the recorder looks for its
        // address ranges among the objects loaded at that moment.
        void* handle = ::dlopen(binary.toRawUTF8(), RTLD_NOW);
        if (handle == nullptr)
            return 4;
        // The path has a slash at the end here, while the loaded object lies below the bundle. The
        // match has to work regardless, and the identifier has to come back as it was given, slash
        // included.
        noteExternalPluginLoaded(bundle + "/", "VST3-TestFaultInLibc-1", "TestFaultInLibc");
        auto* fault = reinterpret_cast<int (*)()>(::dlsym(handle, "tarnvelleFaultInLibc"));
        return fault != nullptr ? fault() : 5;
    });
    EXPECT_EQ(status, 128 + SIGSEGV);
    const auto run = readPreviousRun(folder.file());
    EXPECT_EQ(run.attribution.culprit, Culprit::plugin) << recordText();
    ASSERT_EQ(run.attribution.blamed.size(), 1u);
    EXPECT_EQ(run.attribution.blamed[0].identifier, bundle + "/");
    EXPECT_EQ(run.attribution.blamed[0].name, "TestFaultInLibc");
    EXPECT_EQ(run.attribution.blamed[0].format, "Unknown"); // the identifier ends with "/"
    EXPECT_GE(run.attribution.frameIndex, 1); // the faulting address lies in libc
}

TEST_F(PluginFaultChild, AnAbortSentByAnotherProcessIsNotRecordedButStillEndsTheChild)
{
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // Forked by hand because the parent needs the child's pid to send the signal while the child
    // is still running.
    const pid_t child = ::fork();
    if (child == 0)
    {
        ::close(ready[0]);
        // The answer is written only after install() has returned, so the parent cannot send the
        // signal before the handler is there.
        const char ok = install(folder.file()) ? '1' : '0';
        (void) ::write(ready[1], &ok, 1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(ok, '1');
    ::kill(child, SIGABRT);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    // Leaving the record empty must not swallow the signal: the child still has to die by SIGABRT.
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    EXPECT_EQ(recordText(), "");
    EXPECT_FALSE(readPreviousRun(folder.file()).crashed);
}

TEST_F(PluginFaultChild, AGrandchildsFaultLeavesTheRecordEmpty)
{
    SKIP_REAL_FAULT_UNDER_SANITIZER();
    const int status = runInChild([&] {
        if (! install(folder.file()))
            return 3;
        // The grandchild inherits the handler and the open record across the fork, but its fault
        // is not the end of the run that installed the recorder.
        const pid_t grandchild = ::fork();
        if (grandchild == 0)
            ::_exit(faultHere());
        int inner = 0;
        ::waitpid(grandchild, &inner, 0);
        // 0 only if the grandchild really died by SIGSEGV; otherwise the empty record below would
        // prove nothing.
        return WIFSIGNALED(inner) && WTERMSIG(inner) == SIGSEGV ? 0 : 6;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(recordText(), "");
}

TEST_F(PluginFaultChild, TheModuleMapKeepsOneEntryPerDescription)
{
    const auto bundle = juce::String(tarnvelle::test::plugins::vst3("TestFaultInLibc"));
    const int status = runInChild([&] {
        if (! install(folder.file()))
            return 3;
        if (::dlopen((bundle + "/Contents/x86_64-linux/TestFaultInLibc.so").toRawUTF8(), RTLD_NOW) == nullptr)
            return 4;
        noteExternalPluginLoaded(bundle, "k1", "One");
        // The same bundle and key replace the entry, with the later name; a new key for the same
        // bundle adds a second one. That makes two entries after four calls.
        noteExternalPluginLoaded(bundle, "k1", "One again");
        noteExternalPluginLoaded(bundle, "k2", "Two");
        noteExternalPluginLoaded("/nowhere/Other.vst3", "k3", "Other"); // no module: nothing
        // Checked inside the child because the live map exists only in the process that did the
        // loading. The file it leaves behind is checked by the parent below.
        return (int) liveModuleMap().plugins.size() == 2 && ! liveModuleMap().app.empty() ? 0 : 7;
    });
    EXPECT_EQ(status, 0);
    const auto map = juce::JSON::parse((folder / modulesFileName).loadFileAsString());
    ASSERT_TRUE(map.isObject());
    EXPECT_EQ((int) map["version"], 1);
    ASSERT_EQ(map["plugins"].size(), 2);
    // The replaced entry keeps its place in front of "Two" and carries the later name.
    EXPECT_EQ(map["plugins"][0]["name"].toString(), "One again");
    EXPECT_EQ(map["plugins"][0]["format"].toString(), "VST3");
    EXPECT_TRUE(map["app"][0]["start"].toString().startsWith("0x"));
    EXPECT_EQ(recordText(), ""); // a clean run leaves an empty record
}

// The whole road in the application's order: diagnostics own the crash
// signals first, the recorder chains in front of them, two plug-ins are
// loaded and one faults. The next start's report names that one only.
TEST(PluginFaultNextStart, TheReportNamesOnlyThePlugInThatFaulted)
{
    SKIP_REAL_FAULT_UNDER_SANITIZER();
    const auto faulty = juce::String(tarnvelle::test::plugins::vst3("TestFaultInLibc"));
    const auto gain = juce::String(tarnvelle::test::plugins::vst3("TestGain"));
    // The recorder's files go to the configuration folder and not to the diagnostics folder, since
    // that is where the next start looks for them.
    const auto state = tarnvelle::appfolders::configurationFolder();
    const int status = runInChild([&] {
        DiagnosticManager::instance().initialise(juce::File());
        if (! install(state))
            return 3;
        void* faultyModule = ::dlopen((faulty + "/Contents/x86_64-linux/TestFaultInLibc.so").toRawUTF8(), RTLD_NOW);
        void* gainModule = ::dlopen((gain + "/Contents/x86_64-linux/TestGain.so").toRawUTF8(), RTLD_NOW);
        if (faultyModule == nullptr || gainModule == nullptr)
            return 4;
        // Both plug-ins are loaded and noted, so the map alone cannot tell which one is at fault;
        // only the recorded frames can.
        noteExternalPluginLoaded(gain, "VST3-TestGain-1", "TestGain");
        noteExternalPluginLoaded(faulty, "VST3-TestFaultInLibc-1", "TestFaultInLibc");
        auto* fault = reinterpret_cast<int (*)()>(::dlsym(faultyModule, "tarnvelleFaultInLibc"));
        return fault != nullptr ? fault() : 5;
    });
    // Any signal will do: with diagnostics chained behind the recorder, the last signal need not
    // be the SIGSEGV of the fault.
    ASSERT_GE(status, 128) << "the child ended by a signal";
    ASSERT_EQ(readPreviousRun(state).attribution.blamed.size(), 1u);

    // The next start on the default folder, which reads the state folder's evidence.
    const auto diagnostics = DiagnosticManager::defaultFolder();
    // Needs a new process, as the recorder's evidence is read during a start and the manager in
    // this test process has not been started.
    ASSERT_EQ(runInChild([&] {
        DiagnosticManager::instance().initialise(juce::File());
        return 0;
    }), 0);
    const auto files = diagnostics.getChildFile("report-queue").findChildFiles(juce::File::findFiles, false, "*.json");
    ASSERT_EQ(files.size(), 1);
    const auto report = juce::JSON::parse(files[0]);
    EXPECT_EQ(report["incidentType"].toString(), "native_process_crash");
    const auto fault = report["details"]["pluginFault"];
    EXPECT_EQ(fault["culprit"].toString(), "plugin") << juce::JSON::toString(fault);
    EXPECT_EQ(fault["kind"].toString(), "signal");
    EXPECT_EQ((int) fault["code"], SIGSEGV);
    // TestGain was loaded and noted as well, so a second entry here would mean that a plug-in was
    // blamed just for being present.
    ASSERT_EQ(fault["plugins"].size(), 1) << juce::JSON::toString(fault);
    EXPECT_EQ(fault["plugins"][0]["pluginName"].toString(), "TestFaultInLibc");
    // The report carries only the bundle's file name, although the recorder was given the full
    // path.
    EXPECT_EQ(fault["plugins"][0]["pluginIdentifier"].toString(), "TestFaultInLibc.vst3");
    // The scanner's recovery consumes the record later in the start-up, not diagnostics.
    EXPECT_TRUE(state.getChildFile(recordFileName).existsAsFile());
}
