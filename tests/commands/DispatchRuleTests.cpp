// The rules the dispatchers apply before any domain: which requests keep an
// open bulk edit, what the recovery gate lets through, and the checks of a
// request handed over in a file.
#include "bridge/commands/BulkEditRule.h"
#include "bridge/commands/RequestResourceDispatch.h"
#include "bridge/commands/WakeRecoveryGate.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace bulkedit = tarnvelle::bulkedit;
namespace requestresource = tarnvelle::commands::requestresource;
using tarnvelle::commands::WakeRecoveryState;

TEST(BulkEditRule, KeepListFileRequestsAndGettersKeepEverythingElseReleases)
{
    struct Case
    {
        const char* method;
        bool keeps;
    };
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

TEST(WakeRecoveryGate, RefusesAllButQuitLogAndDiagnosticsWhileRecovering)
{
    WakeRecoveryState state;
    EXPECT_TRUE(state.gateRefusal("transport.play").isVoid());
    state.setPhase(WakeRecoveryState::Phase::outputCheck);
    EXPECT_TRUE(state.gateRefusal("transport.play").isVoid());

    for (auto phase : { WakeRecoveryState::Phase::waitingForAcknowledgement, WakeRecoveryState::Phase::reopeningDevice,
                        WakeRecoveryState::Phase::waitingForDevice })
    {
        state.setPhase(phase);
        const auto refusal = state.gateRefusal("transport.play");
        EXPECT_EQ(refusal["error"]["code"].toString(), "AUDIO_DEVICE_RECOVERY");
        EXPECT_EQ(refusal["error"]["message"].toString(), "The audio device and playback context are being rebuilt");
        for (auto allowed : { "app.confirmQuit", "app.cancelQuit", "app.shutdownUiReady", "app.log",
                              "diagnostics.breadcrumb", "diagnostics.anything" })
            EXPECT_TRUE(state.gateRefusal(allowed).isVoid()) << allowed;
        EXPECT_FALSE(state.gateRefusal("app.frontendReady").isVoid());
    }
}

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
    state.clearAcknowledgement();
    EXPECT_FALSE(state.isAcknowledged());
}

TEST(RequestResource, CarriedRequestsMustBeObjectsNamingAResourceBackedMethod)
{
    const auto parse = [](const char* text) { return juce::JSON::parse(text); };
    struct Case
    {
        const char* request;
        const char* source;
        bool refused;
        int gate;
    };
    const Case cases[] = {
        { R"({"method":"regions.setMidiNotes","params":{}})", "", false, 0 },
        { R"({"method":"tracks.reorderBatch"})", "", false, 0 },
        { R"({"method":"tracks.create"})", "", true, 0 },
        { R"([{"method":"regions.setMidiNotes"}])", "", true, 0 },
        { R"("regions.setMidiNotes")", "", true, 0 },
        { R"({"method":"regions.setMidiNotes"})", "#midi-editor-window", false, 1 },
        { R"({"method":"regions.setMidiNotes"})", "#midi-tool-window:eventList", false, 2 },
        // Any other window must also be allowed the method.
        { R"({"method":"regions.setMidiNotes"})", "#midi-tool-window:other", true, 0 },
        { R"({"method":"tarnvelleFx.setChain"})", "insert-3", false, 0 },
        { R"({"method":"regions.setMidiNotes"})", "insert-3", true, 0 },
    };
    for (const auto& c : cases)
    {
        int gate = -1;
        const auto refusal = requestresource::refusal(parse(c.request), c.source, gate);
        EXPECT_EQ(! refusal.isVoid(), c.refused) << c.request << " from " << c.source;
        if (c.refused)
            EXPECT_EQ(refusal["error"]["message"].toString(), "Bridge resource method is not allowed.");
        else
            EXPECT_EQ(gate, c.gate) << c.request << " from " << c.source;
    }
}

TEST(RequestResource, TheFileIsReadAndDeletedWhateverItHolds)
{
    tarnvelle::test::TempFolder folder;
    const auto good = folder.write("a.json", R"({"method":"tracks.reorderBatch","params":{"trackIds":[]}})");
    auto read = requestresource::readAndDelete(good);
    EXPECT_TRUE(read.sizeValid);
    EXPECT_EQ(read.request["method"].toString(), "tracks.reorderBatch");
    EXPECT_FALSE(good.exists());

    const auto empty = folder.write("b.json", "");
    EXPECT_FALSE(requestresource::readAndDelete(empty).sizeValid);
    EXPECT_FALSE(empty.exists());

    EXPECT_FALSE(requestresource::readAndDelete(folder.file().getChildFile("missing.json")).sizeValid);

    const auto notJson = folder.write("c.json", "not json at all");
    read = requestresource::readAndDelete(notJson);
    EXPECT_TRUE(read.sizeValid);
    EXPECT_FALSE(read.request.isObject());

    // One byte over the limit is refused unread (a sparse file costs no disk).
    const auto huge = folder.write("e.json", "");
    ASSERT_EQ(::truncate(huge.getFullPathName().toRawUTF8(), (off_t) requestresource::maximumFileBytes + 1), 0);
    EXPECT_FALSE(requestresource::readAndDelete(huge).sizeValid);
    EXPECT_FALSE(huge.exists());

    // Nesting deeper than the reader allows counts as not JSON.
    const auto deep = folder.write("d.json", juce::String::repeatedString("[", 100000));
    read = requestresource::readAndDelete(deep);
    EXPECT_TRUE(read.sizeValid);
    EXPECT_TRUE(read.request.isVoid());
    EXPECT_FALSE(deep.exists());
}
