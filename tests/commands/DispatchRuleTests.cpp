// The rules the dispatchers apply before any domain: which requests keep an
// open bulk edit, what the recovery gate lets through, and the checks of a
// request handed over in a file.
#include "bridge/commands/BulkEditRule.h"
#include "bridge/commands/RequestResourceDispatch.h"
#include "bridge/commands/WakeRecoveryGate.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace bulkedit = tarnvelle::bulkedit;
namespace requestresource = tarnvelle::commands::requestresource;
using tarnvelle::commands::WakeRecoveryState;

// Every row is put to outcomeFor, which answers with an Outcome, so a row marked false accepts any
// outcome other than keep. The name under test is streamed into the message, because the loop
// would otherwise not say which row failed.
TEST(BulkEditRule, KeepListFileRequestsAndGettersKeepEverythingElseReleases)
{
    struct Case
    {
        const char* method;
        bool keeps;
    };
    // The near misses fix how names are matched. "Tracks.create" and "tracks.create " must
    // release, so case counts and nothing is trimmed. "tracks.getAll" and "getCapabilities" keep
    // as getters, while "x.forgetIt" and "getter.set" release: a "get" inside a word, or at the
    // start of the domain part, does not make a getter.
    const Case cases[] = {
        { "tracks.create", true },         { "regions.createMidi", true },   { "app.log", true },
        { "diagnostics.breadcrumb", true }, { "engine.endBulkEdit", true },   { "bridge.dispatchResource", true },
        { "fs.writeFileAtomic", true },     { "fs.chooseAudioFiles", true },  { "tracks.getAll", true },
        { "plugins.getScanStatus", true },  { "regions.getWaveformPeaks", true }, { "getCapabilities", true },
        { "tracks.setMute", false },        { "openExternalUrl", false },     { "bounce.mix", false },
        { "Tracks.create", false },         { "tracks.create ", false },      { "transport.play", false },
        { "x.forgetIt", false },            { "getter.set", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(bulkedit::outcomeFor(c.method) == bulkedit::Outcome::keep, c.keeps) << c.method;
    EXPECT_FALSE(bulkedit::keepsBulkEdit("fs.readFile")); // kept by the file rule, not by name
}

// gateRefusal returns a void var when the method may run and an error object when it may not, so
// isVoid() reads as "let through" in this test.
TEST(WakeRecoveryGate, RefusesAllButQuitLogAndDiagnosticsWhileRecovering)
{
    WakeRecoveryState state;
    EXPECT_TRUE(state.gateRefusal("transport.play").isVoid());
    // outputCheck is a phase of its own but leaves the gate open, just as the initial phase does.
    // A gate that closed on any phase but the initial one would fail here.
    state.setPhase(WakeRecoveryState::Phase::outputCheck);
    EXPECT_TRUE(state.gateRefusal("transport.play").isVoid());

    for (auto phase : { WakeRecoveryState::Phase::waitingForAcknowledgement, WakeRecoveryState::Phase::reopeningDevice,
                        WakeRecoveryState::Phase::waitingForDevice })
    {
        // The phase is set directly instead of being reached through a recovery, so each of the
        // three is checked by itself.
        state.setPhase(phase);
        const auto refusal = state.gateRefusal("transport.play");
        EXPECT_EQ(refusal["error"]["code"].toString(), "AUDIO_DEVICE_RECOVERY");
        EXPECT_EQ(refusal["error"]["message"].toString(), "The audio device and playback context are being rebuilt");
        // "diagnostics.anything" shows that the whole diagnostics domain passes by its prefix. The
        // app methods pass by name instead, which is why "app.frontendReady" is still refused
        // below.
        for (auto allowed : { "app.confirmQuit", "app.cancelQuit", "app.shutdownUiReady", "app.log",
                              "diagnostics.breadcrumb", "diagnostics.anything" })
            EXPECT_TRUE(state.gateRefusal(allowed).isVoid()) << allowed;
        EXPECT_FALSE(state.gateRefusal("app.frontendReady").isVoid());
    }
}

// One state object runs through the test. The acknowledgements sent in the initial phase and in
// reopeningDevice must have no effect, and the same call takes effect once the phase is
// waitingForAcknowledgement.
TEST(WakeRecoveryGate, ThePageAcknowledgesOnlyWhileTheRecoveryWaitsForIt)
{
    WakeRecoveryState state;
    state.acknowledgeFromPage();
    EXPECT_FALSE(state.isAcknowledged());
    state.setPhase(WakeRecoveryState::Phase::reopeningDevice);
    state.acknowledgeFromPage();
    EXPECT_FALSE(state.isAcknowledged());
    state.setPhase(WakeRecoveryState::Phase::waitingForAcknowledgement);
    state.acknowledgeFromPage();
    EXPECT_TRUE(state.isAcknowledged());
    // The flag is dropped by its own call while the phase stays the same, so clearing does not
    // depend on leaving the waiting phase.
    state.clearAcknowledgement();
    EXPECT_FALSE(state.isAcknowledged());
}

// refusal() takes the parsed request and the name of the window it came from. It returns a void
// var when the request may be dispatched and reports through its last argument which gate applies.
TEST(RequestResource, CarriedRequestsMustBeObjectsNamingAResourceBackedMethod)
{
    const auto parse = [](const char* text) { return juce::JSON::parse(text); };
    const juce::String notAllowed = "UNSUPPORTED Bridge resource method is not allowed.";
    struct Case
    {
        const char* request;
        const char* source;
        juce::String refusal; // code and message; empty when dispatched
        // Among the dispatched rows, the MIDI editor window gives 1, the event list tool window
        // gives 2, and an empty source or "insert-3" gives 0. The value is compared for dispatched
        // rows alone, so the 0 in a refused row is just a filler.
        int gate;
    };
    // "tracks.create" is an ordinary command elsewhere but may not arrive in a file, so being a
    // known method is not enough. The source matters as well: "insert-3" may send
    // "tarnvelleFx.setChain" but not "regions.setMidiNotes", which the empty source may send.
    const Case cases[] = {
        { R"({"method":"regions.setMidiNotes","params":{}})", "", "", 0 },
        { R"({"method":"tracks.reorderBatch"})", "", "", 0 },
        { R"({"method":"tracks.create"})", "", notAllowed, 0 },
        // What is wrong with a request that names no method is said.
        { R"([{"method":"regions.setMidiNotes"}])", "", "VALIDATION Bridge request resource is not a JSON object.", 0 },
        { R"("regions.setMidiNotes")", "", "VALIDATION Bridge request resource is not a JSON object.", 0 },
        { R"({"params":{}})", "", "VALIDATION Bridge request resource names no method.", 0 },
        { R"({"method":{"name":"regions.setMidiNotes"}})", "", "VALIDATION Bridge request resource names no method.", 0 },
        { R"({"method":["regions.setMidiNotes"]})", "", "VALIDATION Bridge request resource names no method.", 0 },
        { R"({"method":"regions.setMidiNotes"})", "#midi-editor-window", "", 1 },
        { R"({"method":"regions.setMidiNotes"})", "#midi-tool-window:eventList", "", 2 },
        // Any other window must also be allowed the method.
        { R"({"method":"regions.setMidiNotes"})", "#midi-tool-window:other", notAllowed, 0 },
        { R"({"method":"tarnvelleFx.setChain"})", "insert-3", "", 0 },
        { R"({"method":"regions.setMidiNotes"})", "insert-3", notAllowed, 0 },
    };
    for (const auto& c : cases)
    {
        // No row expects -1, so a dispatched request whose gate was never written fails the
        // comparison below.
        int gate = -1;
        const auto refusal = requestresource::refusal(parse(c.request), c.source, gate);
        // Indexing a void var gives void again, so a dispatched request yields "" + " " + "",
        // which trim() reduces to the empty string its row expects. A refusal becomes its code, a
        // space and its message.
        EXPECT_EQ((refusal["error"]["code"].toString() + " " + refusal["error"]["message"].toString()).trim(), c.refusal)
            << c.request << " from " << c.source;
        if (c.refusal.isEmpty())
            EXPECT_EQ(gate, c.gate) << c.request << " from " << c.source;
    }
}

TEST(RequestResource, TheFileIsReadWithoutFollowingALinkAndDeletedWhateverItHolds)
{
    // There are two folders so that links can be tried with a target beside them and with one
    // outside the folder.
    tarnvelle::test::TempFolder folder, outside;
    const juce::String request = R"({"method":"tracks.reorderBatch","params":{"trackIds":[]}})";
    const auto elsewhere = outside.write("elsewhere.json", request);
    const auto inside = folder.write("inside.json", request);
    // symlink() does not need its target to exist, which lets the i.json case use a dangling link.
    // The check is an EXPECT because a fatal ASSERT cannot be used in a function that returns a
    // value.
    const auto link = [&](const char* name, const juce::File& target) {
        const auto file = folder / name;
        EXPECT_EQ(::symlink(target.getFullPathName().toRawUTF8(), file.getFullPathName().toRawUTF8()), 0);
        return file;
    };
    // The reader allows 512 levels. Brackets 1 to 512 open those levels and the next one is too
    // deep, hence column 513 in the d.json message, however many brackets follow.
    const auto deep = juce::String::repeatedString("[", 100000);

    struct Case
    {
        juce::File file;
        juce::String refusal; // the message; empty when the request is read
        bool left;            // the name still there afterwards
    };
    // The files are all made while this table is initialised, before the first read, so deleting
    // one must not disturb the rest. A repeated key is refused even where its last value would be
    // acceptable, as in e.json, because readers differ in which of the two they keep. The
    // directory j.json is the one entry that stays in place.
    const Case cases[] = {
        { folder.write("a.json", request), "", false },
        { folder.write("b.json", ""), "Bridge request resource size is invalid.", false },
        { folder / "missing.json", "Bridge request resource size is invalid.", false },
        { folder.write("c.json", "not json at all"),
          "Bridge request resource is not valid JSON: expected a JSON value at line 1, column 1", false },
        // Nesting deeper than the reader allows is not JSON either.
        { folder.write("d.json", deep), "Bridge request resource is not valid JSON: nesting deeper than 512 levels at line 1, column 513", false },
        { folder.write("e.json", R"({"method":"clips.remove","method":"tracks.reorderBatch"})"),
          "Bridge request resource gives \"method\" more than once.", false },
        { folder.write("f.json", R"({"id":1,"method":"tracks.reorderBatch","id":2})"),
          "Bridge request resource gives \"id\" more than once.", false },
        // A link is refused and removed; what it points to is neither read nor touched.
        { link("g.json", elsewhere), "Bridge request resource is a link, not a regular file.", false },
        { link("h.json", inside), "Bridge request resource is a link, not a regular file.", false },
        { link("i.json", outside / "nothing.json"), "Bridge request resource is a link, not a regular file.", false },
        { [&] { (folder / "j.json").createDirectory(); return folder / "j.json"; }(),
          "Bridge request resource is not a regular file.", true },
    };
    for (const auto& c : cases)
    {
        const auto read = requestresource::readAndDelete(c.file);
        EXPECT_EQ(read.refusal["error"]["message"].toString(), c.refusal) << c.file.getFileName();
        // The two halves of the result exclude each other: the request is void exactly when there
        // is a refusal.
        EXPECT_EQ(read.request.isVoid(), c.refusal.isNotEmpty()) << c.file.getFileName();
        if (c.refusal.isEmpty())
            EXPECT_EQ(read.request["method"].toString(), "tracks.reorderBatch");
        // lstat looks at the name itself. A call that follows links would report the dangling
        // i.json as missing even if the link had been left behind.
        struct stat info {};
        EXPECT_EQ(::lstat(c.file.getFullPathName().toRawUTF8(), &info) == 0, c.left) << c.file.getFileName();
    }
    // The targets must keep their content, including inside.json, which lies in the same folder as
    // the links that were removed.
    EXPECT_EQ(elsewhere.loadFileAsString(), request);
    EXPECT_EQ(inside.loadFileAsString(), request);

    // A named pipe is refused without waiting for a writer.
    const auto pipe = folder / "k.json";
    // Opening a pipe for reading normally blocks until a writer appears, so a reader that simply
    // opened it would hang this test instead of failing it.
    ASSERT_EQ(::mkfifo(pipe.getFullPathName().toRawUTF8(), 0600), 0);
    EXPECT_EQ(requestresource::readAndDelete(pipe).refusal["error"]["message"].toString(),
              "Bridge request resource is not a regular file.");

    // Another user's file is refused and left where it is.
    const auto foreign = folder.write("l.json", request);
    // Changing the owner needs root, so under another account this part is skipped without a
    // failure. Root could read the file whatever its mode, so the refusal has to come from
    // comparing owners and not from a failed open.
    if (::geteuid() == 0 && ::chown(foreign.getFullPathName().toRawUTF8(), 65534, 65534) == 0)
    {
        EXPECT_EQ(requestresource::readAndDelete(foreign).refusal["error"]["message"].toString(),
                  "Bridge request resource belongs to another user.");
        EXPECT_TRUE(foreign.existsAsFile());
    }

    // One byte over the limit is refused unread (a sparse file costs no disk).
    const auto huge = folder.write("m.json", "");
    // truncate() extends the empty file to maximumFileBytes + 1. The limit is cast to off_t before
    // the addition, so the sum is made in the type the call takes.
    ASSERT_EQ(::truncate(huge.getFullPathName().toRawUTF8(), (off_t) requestresource::maximumFileBytes + 1), 0);
    EXPECT_EQ(requestresource::readAndDelete(huge).refusal["error"]["message"].toString(),
              "Bridge request resource size is invalid.");
    // An oversized file is deleted after its refusal, unlike the foreign file above, which stays.
    EXPECT_FALSE(huge.exists());
}
