// The session commands on a main window: the hydrate reply and the page's
// finalize, replacement by a newer hydrate, cancellation, the watchdog on an
// injected clock, reset, inserts held for the page's paint answer, malformed
// documents, and the activation of placeholders in a finalised session.
#include "app/session/SessionCommands.h"
#include "engine/EngineManager.h"
#include "tests/support/JsonValues.h"
#include "plugins/inserts/InsertManager.h"
#include "audioengine/engine/Engine.h"
#include "audioengine/plugins/PluginManager.h"
#include "render/BounceManager.h"
#include "tests/support/TempFolder.h"
#include "tests/window/WindowFixture.h"
#include "audioengine/model/AudioTrack.h"
#include "engine/ScanWorkerOverride.h"
#include "plugins/scan/PluginScanner.h"
#include "tests/audioengine_plugins/PluginEventLog.h"
#include "tests/support/OfflineEditRender.h"
#include "tests/support/ChildRole.h"
#include "tests/support/RequiredPackage.h"
#include "tests/support/WallClockScale.h"
#include "tests/page/DesktopUnderTest.h"
#include "diagnostics/DiagnosticManager.h"
#include "monitoring/PerformanceProfiler.h"
#include "plugins/inserts/PluginStateFiles.h"

#include <TestPluginPaths.h>

#include <iostream>
#include <memory>
#include <sstream>

using tarnvelle::SessionCommands;
using tarnvelle::test::errorCode;
using tarnvelle::test::errorMessage;

namespace
{
struct SessionFixture : WindowFixture
{
    void SetUp() override
    {
        WindowFixture::SetUp();
        window->hiResNowMs = [this] { return clockMs; };
        commands = std::make_unique<SessionCommands>(*window);
    }

    void TearDown() override
    {
        commands.reset();
        WindowFixture::TearDown();
    }

    // Sends "session.hydrate"; the replies arrive in the returned list.
    std::shared_ptr<std::vector<juce::var>> hydrateDocument(const juce::var& document)
    {
        auto replies = std::make_shared<std::vector<juce::var>>();
        EXPECT_TRUE(commands->tryDispatchAsync("session.hydrate", document, [replies](const juce::var& reply) {
            replies->push_back(reply);
        }));
        return replies;
    }

    std::shared_ptr<std::vector<juce::var>> hydrate(const juce::String& json) { return hydrateDocument(juce::JSON::parse(json)); }

    // "session.setProjectPath", as the page sends it before opening a saved session.
    bool setProjectPath(const juce::File& file)
    {
        auto replies = std::make_shared<std::vector<juce::var>>();
        auto params = std::make_unique<juce::DynamicObject>();
        params->setProperty("path", file.getFullPathName());
        EXPECT_TRUE(commands->tryDispatchAsync("session.setProjectPath", juce::var(params.release()),
                                               [replies](const juce::var& reply) { replies->push_back(reply); }));
        return waitFor(replies) && ! replies->front().hasProperty("error");
    }

    juce::var call(const juce::String& method, const juce::String& json = "{}")
    {
        return commands->dispatch(method, juce::JSON::parse(json));
    }

    // The data of every "hydrationProgress" push so far.
    juce::Array<juce::var> progressPushes() const
    {
        juce::Array<juce::var> pushes;
        for (const auto& script : scripts)
        {
            const auto envelope = juce::JSON::parse(tarnvelle::bridge::PushChannel::envelopeOfScript(script));
            if (envelope.getProperty("event", {}).toString() == "hydrationProgress")
                pushes.add(envelope.getProperty("data", {}));
        }
        return pushes;
    }

    static bool waitFor(const std::shared_ptr<std::vector<juce::var>>& replies, size_t count = 1)
    {
        return tarnvelle::test::pumpUntil([&] { return replies->size() >= count; }, 30000);
    }

    // A VST3 bundle (or a file of another format) described as a scan would describe it.
    juce::PluginDescription describeVst3(const juce::String& bundle, const juce::String& formatName = "VST3")
    {
        juce::OwnedArray<juce::PluginDescription> found;
        for (auto* format : window->getEngineManager().getEngine().getPluginManager().pluginFormatManager.getFormats())
            if (format->getName() == formatName)
                format->findAllTypesForFile(found, bundle);
        EXPECT_EQ(found.size(), 1) << bundle;
        return found.isEmpty() ? juce::PluginDescription() : *found.getFirst();
    }

    double clockMs = 1000.0;
    std::unique_ptr<SessionCommands> commands;
};

// Keeps the log lines written while it exists.
struct CapturedLog : juce::Logger
{
    CapturedLog() { juce::Logger::setCurrentLogger(this); }
    ~CapturedLog() override { juce::Logger::setCurrentLogger(nullptr); }
    void logMessage(const juce::String& line) override
    {
        const juce::ScopedLock sl(lock);
        lines.add(line);
    }
    bool contains(const juce::String& text)
    {
        const juce::ScopedLock sl(lock);
        for (const auto& line : lines)
            if (line.contains(text))
                return true;
        return false;
    }
    juce::CriticalSection lock;
    juce::StringArray lines;
};
} // namespace

TEST_F(SessionFixture, ADocumentWithoutInsertsIsAnsweredAtOnceAndStaysOpenUntilFinalized)
{
    const auto replies = hydrate(R"({"tracks": [{"id": "3", "name": "Gtr"}]})");
    ASSERT_EQ(replies->size(), 1u);
    const auto reply = replies->front();
    EXPECT_EQ(juce::JSON::toString(reply, true), R"({"success": true, "hydrationGeneration": 1})");
    EXPECT_TRUE(window->isHydrationInProgress());

    tarnvelle::test::pumpUntil([] { return false; }, 50);
    EXPECT_EQ(pushesOf("trackList"), 0); // held until the page finalizes
    EXPECT_GT(progressPushes().size(), 0);
    EXPECT_EQ((int) progressPushes().getLast().getProperty("hydrationGeneration", 0), 1);

    EXPECT_EQ(juce::JSON::toString(call("session.hydrateFinalize", R"({"generation": 0})"), true),
              R"({"success": true, "stale": true})");
    EXPECT_TRUE(window->isHydrationInProgress());

    const auto finalized = call("session.hydrateFinalize", R"({"generation": 1})");
    EXPECT_FALSE((bool) finalized.getProperty("pending", true));
    EXPECT_FALSE(window->isHydrationInProgress());
    EXPECT_EQ(pushesOf("trackList"), 1);
    EXPECT_EQ(window->hydratedEditGeneration, window->getEngineManager().editGeneration);
    EXPECT_EQ(window->getEngineManager().hydrationGraphHold, nullptr);

    EXPECT_TRUE((bool) call("session.hydrateFinalize").getProperty("alreadyFinalized", false));
    EXPECT_EQ((int) call("engine.getEditGeneration").getProperty("generation", -1), window->getEngineManager().editGeneration);
}

TEST_F(SessionFixture, ANewerHydrateCancelsTheOneStillRestoringInserts)
{
    const auto first = hydrate(R"({"inserts": [{"trackId": "1", "pluginType": "EQ"}, {"trackId": "1", "pluginType": "EQ"}]})");
    EXPECT_TRUE(first->empty());
    const auto second = hydrate(R"({"tracks": []})");
    ASSERT_EQ(second->size(), 1u);
    EXPECT_EQ((int) second->front().getProperty("hydrationGeneration", 0), 2);

    ASSERT_TRUE(waitFor(first));
    EXPECT_EQ(errorCode(first->front()), "HYDRATION_CANCELLED");
    EXPECT_EQ(errorMessage(first->front()), "Session loading stopped because the session was closed or replaced.");
    EXPECT_TRUE(window->isHydrationInProgress()); // the newer hydration goes on
    EXPECT_EQ((int) call("session.hydrateFinalize", R"({"generation": 2})").getProperty("pluginsTotal", -1), 0);
}

TEST_F(SessionFixture, CancelMatchesOnlyTheRunningGenerationAndEndsTheHydration)
{
    const auto replies = hydrate(R"({"inserts": [{"trackId": "1", "pluginType": "EQ"}]})");
    EXPECT_FALSE((bool) call("session.cancelHydrate", R"({"generation": 7})").getProperty("cancelled", true));
    EXPECT_TRUE((bool) call("session.cancelHydrate", R"({"generation": -1})").getProperty("cancelled", false));
    EXPECT_EQ(window->hydratedEditGeneration, -1);

    ASSERT_TRUE(waitFor(replies));
    EXPECT_EQ(errorCode(replies->front()), "HYDRATION_CANCELLED");
    EXPECT_FALSE(window->isHydrationInProgress());
    EXPECT_FALSE((bool) call("session.cancelHydrate").getProperty("cancelled", true)); // nothing runs now
}

TEST_F(SessionFixture, TheWatchdogCompletesAnUnfinalizedHydrationAfter120Seconds)
{
    hydrate(R"({})");
    clockMs += 119000.0;
    commands->hydrationWatchdogFired();
    EXPECT_TRUE(window->isHydrationInProgress());

    clockMs += 1000.0;
    commands->hydrationWatchdogFired();
    EXPECT_FALSE(window->isHydrationInProgress());
    EXPECT_EQ(pushesOf("trackList"), 1);
    // Completed by the watchdog, not finalized: the session counts as not opened by the page.
    EXPECT_NE(window->hydratedEditGeneration, window->getEngineManager().editGeneration);
}

TEST_F(SessionFixture, TheWatchdogWaitsAgainWhileInsertsAreStillRestoring)
{
    window->setVisible(true);
    window->getInsertManager().scannedExternalPlugins["EXT"] = juce::PluginDescription();
    const auto replies = hydrate(R"({"inserts": [{"trackId": "1", "pluginType": "EXT", "pluginName": "Ext Verb"}]})");
    ASSERT_TRUE(tarnvelle::test::pumpUntil([&] { return progressPushes().getLast().hasProperty("paintToken"); }, 30000));

    clockMs += 120000.0;
    commands->hydrationWatchdogFired();
    EXPECT_TRUE(window->isHydrationInProgress());
    EXPECT_TRUE(commands->hasCurrentRun());
    ASSERT_TRUE(waitFor(replies));
}

TEST_F(SessionFixture, AnExternalInsertWaitsForThePagesPaintAnswer)
{
    window->setVisible(true);
    auto& inserts = window->getInsertManager();
    inserts.scannedExternalPlugins["EXT"] = juce::PluginDescription();
    const auto replies = hydrate(R"({"tracks": [{"id": "1"}], "inserts": [
        {"trackId": "1", "pluginType": "EXT", "pluginName": "Ext Verb", "id": "i1", "keepWhenUnavailable": {"isExternal": true}, "bypassed": true},
        {"trackId": "", "pluginType": "EQ", "id": "skipped"},
        {"trackId": "1", "pluginType": "COMPRESSOR", "id": "i3"}
    ]})");

    ASSERT_TRUE(tarnvelle::test::pumpUntil([&] { return progressPushes().getLast().hasProperty("paintToken"); }, 30000));
    const auto announce = progressPushes().getLast();
    EXPECT_EQ(announce.getProperty("pluginName", {}).toString(), "Ext Verb");
    const int token = announce.getProperty("paintToken", 0);

    EXPECT_FALSE((bool) call("session.hydrateProgressPainted", R"({"token": )" + juce::String(token + 5) + "}").getProperty("released", true));
    tarnvelle::test::pumpUntil([] { return false; }, 50);
    EXPECT_TRUE(replies->empty());
    const auto painted = call("session.hydrateProgressPainted",
                              R"({"token": )" + juce::String(token) + R"(, "paintedText": "Loading Ext Verb"})");
    EXPECT_TRUE((bool) painted.getProperty("released", false));

    ASSERT_TRUE(waitFor(replies));
    const auto reply = replies->front();
    // The kept external insert, whose plug-in names no file, is an inactive placeholder; the built-in one is live.
    EXPECT_TRUE((bool) reply.getProperty("success", false));
    const auto kept = inserts.getInsertById("i1");
    EXPECT_TRUE((bool) kept.getProperty("bypassed", false));
    EXPECT_EQ(kept.getProperty("unavailable", {}).getProperty("reason", {}).toString(), "failed_to_load");
    EXPECT_EQ(inserts.getInsertById("i3").getProperty("pluginType", {}).toString(), "COMPRESSOR");
    EXPECT_EQ(inserts.getAllInserts().size(), 2);
    EXPECT_EQ((int) progressPushes().getLast().getProperty("current", 0), 3);
}

TEST_F(SessionFixture, MalformedDocumentsRestoreWhatTheyCanAndAlwaysAnswer)
{
    juce::String deep;
    for (int i = 0; i < 300; ++i)
        deep << "{\"a\":";
    deep << "1";
    for (int i = 0; i < 300; ++i)
        deep << "}";

    const juce::String documents[] = {
        R"({"tracks": "x", "buses": {}, "tempo": "fast", "timeSignature": [], "loopRange": 7, "inserts": "x"})",
        R"({"tracks": [1, null, {"type": 5, "automationLanes": [1, "x", {"trackId": "999"}]}], "inserts": [1, null, {}]})",
        R"({"tracks": [{"id": "1", "name": "deep", "automationLanes": [)" + deep + R"(]}], "playheadTicks": "NaN"})",
        R"([1, 2, 3])",
        R"("a string")",
    };
    int generation = 0;
    for (const auto& json : documents)
    {
        const auto replies = hydrate(json);
        ASSERT_TRUE(waitFor(replies)) << json;
        const auto& reply = replies->front();
        EXPECT_EQ((int) reply.getProperty("hydrationGeneration", 0), ++generation) << json;
        EXPECT_EQ((bool) reply.getProperty("success", false), ! reply.hasProperty("failures")) << json;
        EXPECT_FALSE((bool) call("session.hydrateFinalize").getProperty("pending", true)) << json;
        EXPECT_FALSE(window->isHydrationInProgress());
    }
}

TEST_F(SessionFixture, ResetStartsAnEmptySessionUnlessACancelledBounceIsStillStopping)
{
    hydrate(R"({"tracks": [{"id": "4", "name": "a"}]})");
    call("session.hydrateFinalize");
    const int generation = window->getEngineManager().editGeneration;

    window->getBounceManager().renderStillStopping = true;
    const auto busy = call("session.reset");
    EXPECT_EQ(errorCode(busy), "ENGINE_BUSY");
    EXPECT_EQ(errorMessage(busy), "A bounce you cancelled is still stopping. Wait a moment, then open the session again.");
    EXPECT_EQ(window->getEngineManager().editGeneration, generation);
    EXPECT_EQ(window->hydratedEditGeneration, -1);

    window->getBounceManager().renderStillStopping = false;
    EXPECT_EQ(juce::JSON::toString(call("session.reset"), true), R"({"success": true})");
    EXPECT_EQ(window->getEngineManager().editGeneration, generation + 1);
    EXPECT_EQ(window->getEngineManager().getAllTracks().size(), 1); // the master only
    EXPECT_EQ(errorCode(call("session.hydrate")), "INVALID_STATE");
}

TEST_F(SessionFixture, PlaceholdersAreActivatedOnlyInAFinalizedSession)
{
    // Two external plug-ins that no scan found wait as placeholders; once a
    // scan describes one of them, an activation pass brings it back.
    auto& inserts = window->getInsertManager();
    auto placeholderIds = [&] {
        juce::StringArray ids;
        for (const auto& placeholder : inserts.getUnavailableInserts())
            ids.add(placeholder.insertId);
        return ids;
    };
    const auto replies = hydrate(R"({"tracks": [{"id": "1"}], "inserts": [
        {"trackId": "1", "pluginType": "EXT-BACK", "id": "comes-back", "keepWhenUnavailable": {"isExternal": true}},
        {"trackId": "1", "pluginType": "EXT", "id": "stays", "keepWhenUnavailable": {"isExternal": true}}]})");
    ASSERT_TRUE(waitFor(replies));
    EXPECT_EQ(placeholderIds(), juce::StringArray({ "comes-back", "stays" }));

    // Before the page finalised the session nothing is tried: the call asks
    // again a second later, and again, until the session is finalised. That
    // last retry, over every placeholder, is spent before the plug-in comes
    // back, so that the pass asked for below is the only one that could
    // bring it back (a slow run would otherwise see the retry do it).
    commands->activateUnavailableInserts({});
    tarnvelle::test::pumpUntil([] { return false; }, 30);
    EXPECT_EQ(placeholderIds().size(), 2);
    EXPECT_EQ(commands->getPendingActivationRetries(), 1);
    call("session.hydrateFinalize");
    ASSERT_TRUE(tarnvelle::test::pumpUntil([&] { return commands->getPendingActivationRetries() == 0 && ! window->activationPassActive; }, 30000));
    EXPECT_EQ(placeholderIds().size(), 2);

    juce::OwnedArray<juce::PluginDescription> found;
    for (auto* format : window->getEngineManager().getEngine().getPluginManager().pluginFormatManager.getFormats())
        if (format->getName() == "VST3")
            format->findAllTypesForFile(found, tarnvelle::test::plugins::vst3("TestGain"));
    ASSERT_EQ(found.size(), 1);
    inserts.scannedExternalPlugins["EXT-BACK"] = *found.getFirst();

    commands->activateUnavailableInserts({ "stays" });
    ASSERT_TRUE(tarnvelle::test::pumpUntil([&] { return ! window->activationPassActive; }, 30000));
    EXPECT_EQ(placeholderIds(), juce::StringArray({ "comes-back", "stays" }));

    commands->activateUnavailableInserts({});
    commands->activateUnavailableInserts({}); // while a pass runs: one rerun afterwards, over all
    EXPECT_TRUE(commands->isActivationRerunRequested());
    ASSERT_TRUE(tarnvelle::test::pumpUntil([&] { return ! window->activationPassActive && ! commands->isActivationRerunRequested(); }, 30000));
    EXPECT_EQ(placeholderIds(), juce::StringArray({ "stays" }));
    const auto back = inserts.getInsertById("comes-back");
    EXPECT_EQ(back.getProperty("pluginType", {}).toString(), found.getFirst()->createIdentifierString());
    EXPECT_FALSE(back.hasProperty("unavailable"));
}

// Activations asked for while the session is busy wait as one retry, however
// often they are asked for, and that retry makes one pass once it is free.
TEST_F(SessionFixture, ActivationsAskedForWhileBusyWaitAsOneRetry)
{
    const auto replies = hydrate(R"({"tracks": [{"id": "1"}], "inserts": [
        {"trackId": "1", "pluginType": "EXT", "id": "stays", "keepWhenUnavailable": {"isExternal": true}}]})");
    ASSERT_TRUE(waitFor(replies));
    call("session.hydrateFinalize");

    CapturedLog log;
    window->setHydrationInProgress(true);
    for (int i = 0; i < 3; ++i)
        commands->activateUnavailableInserts({});
    EXPECT_EQ(commands->getPendingActivationRetries(), 1);
    EXPECT_FALSE(window->activationPassActive);

    window->setHydrationInProgress(false);
    ASSERT_TRUE(tarnvelle::test::pumpUntil([&] {
        return commands->getPendingActivationRetries() == 0 && ! window->activationPassActive
               && ! commands->isActivationRerunRequested() && log.contains("trying 1 inactive insert(s)");
    }, 30000));
    const juce::ScopedLock sl(log.lock);
    int passes = 0;
    for (const auto& line : log.lines)
        passes += line.contains("trying 1 inactive insert(s)") ? 1 : 0;
    EXPECT_EQ(passes, 1) << log.lines.joinIntoString("\n");
}

// The start-up scan that went on behind the page ends as a scan of the page
// does: the page is told, and an insert whose plug-in it found comes back.
TEST_F(SessionFixture, AStartUpScanEndingBehindThePageTellsItAndBringsBackWaitingInserts)
{
    tarnvelle::test::TempFolder plugins;
    const auto bundle = plugins.file().getChildFile("TestGain.vst3");
    ASSERT_TRUE(juce::File(tarnvelle::test::plugins::vst3("TestGain")).copyDirectoryTo(bundle));
    const auto type = describeVst3(bundle.getFullPathName()).createIdentifierString();

    auto& inserts = window->getInsertManager();
    const auto replies = hydrate(R"({"tracks": [{"id": "1"}], "inserts": [{"trackId": "1", "pluginType": ")" + type
                                 + R"(", "id": "waits", "pluginPath": ")" + bundle.getFullPathName()
                                 + R"(", "keepWhenUnavailable": {"isExternal": true}}]})");
    ASSERT_TRUE(waitFor(replies));
    ASSERT_EQ(inserts.getInsertById("waits")["unavailable"]["reason"].toString(), "not_installed");
    call("session.hydrateFinalize", R"({"generation": 1})");

    tarnvelle::scanWorkerOverrideForTests() = TARNVELLE_SCAN_TEST_WORKER;
    auto& scanner = window->getPluginScanner();
    scanner.setCustomSearchFolders({ plugins.file().getFullPathName() });
    ASSERT_EQ(scanner.prepareIncrementalScanOffMessageThread(false, [] { tarnvelle::test::pumpUntil([] { return false; }, 5); }), 1);
    window->runPreparedPluginScanInBackground();
    EXPECT_TRUE(tarnvelle::test::pumpUntil([&] { return pushesOf("pluginScanComplete") == 1; }, 60000)) << "the page was told";
    EXPECT_TRUE(tarnvelle::test::pumpUntil([&] { return ! inserts.getInsertById("waits").hasProperty("unavailable"); }, 30000))
        << juce::JSON::toString(inserts.getInsertById("waits"));
    EXPECT_EQ(inserts.getInsertById("waits")["pluginType"].toString(), type);
    tarnvelle::scanWorkerOverrideForTests() = {};
}

// A saved key input comes back with its insert, and the key track's audio
// reaches the plug-in's key channels.
TEST_F(SessionFixture, AKeyedInsertComesBackWithItsKeyAndHearsItsKeyTrack)
{
    tarnvelle::test::TempFolder audio;
    window->getInsertManager().scannedExternalPlugins["SIDECHAIN"] = describeVst3(tarnvelle::test::plugins::vst3("TestSidechain4"));
    audioengine::test::PluginEventLog log(audio.file().getChildFile("sidechain.log"));
    const auto replies = hydrate(R"({"tracks": [{"id": "1", "name": "Kick"}, {"id": "2", "name": "Bass"}], "inserts": [
        {"trackId": "2", "pluginType": "SIDECHAIN", "id": "keyed", "keyInput": {"kind": "track", "trackId": "1"}}]})");
    ASSERT_TRUE(tarnvelle::test::pumpUntil([&] { return ! replies->empty(); }, 30000));
    ::unsetenv(tarnvelle::test::plugins::logVariable);
    call("session.hydrateFinalize", R"({"generation": 1})");

    auto& inserts = window->getInsertManager();
    EXPECT_EQ(juce::JSON::toString(inserts.getInsertById("keyed")["keyInput"], true), R"({"kind": "track", "trackId": 1})");

    auto& engine = window->getEngineManager();
    const audioengine::ClipPosition second { audioengine::TimeRange(audioengine::TimePosition(), audioengine::TimePosition::fromSeconds(1.0)), {} };
    engine.findTrackById("1")->insertWaveClip("kick", tarnvelle::test::writeDcWav(audio.file(), 0.5f), second);
    engine.findTrackById("2")->insertWaveClip("bass", tarnvelle::test::writeDcWav(audio.file(), 0.25f), second);
    tarnvelle::test::renderEditChannels(*engine.getEdit(), 0.1);
    const auto heard = log.events("audio", "TestSidechain4");
    ASSERT_FALSE(heard.empty()) << log.file.loadFileAsString();
    const auto peak = [](const juce::String& peaks) { return peaks == "-" ? 0.0f : peaks.upToFirstOccurrenceOf(",", false, false).getFloatValue(); };
    const float main = peak(heard.back()["main"]), key = peak(heard.back()["key"]);
    EXPECT_NEAR(main, 0.25f, 1.0e-4f);
    // Kick's 0.5 after its own track's pan law: no key would be silence.
    EXPECT_GT(key, 0.3f);
}

TEST_F(SessionFixture, AHydrateDuringANativeEditorCallStartsOnceTheCallHasReturned)
{
    auto& inserts = window->getInsertManager();
    inserts.beginExternalEditorCall();
    const auto replies = hydrate(R"({"tracks": [{"id": "6", "name": "late"}]})");
    EXPECT_TRUE(replies->empty());
    EXPECT_FALSE(window->isHydrationInProgress());

    inserts.endExternalEditorCall();
    EXPECT_TRUE(replies->empty()); // held work runs on a later turn, never inside the call's end
    ASSERT_TRUE(tarnvelle::test::pumpUntil([&] { return ! replies->empty(); }, 30000));
    ASSERT_EQ(replies->size(), 1u);
    EXPECT_TRUE((bool) replies->front().getProperty("success", false));
    EXPECT_NE(window->getEngineManager().findTrackById("6"), nullptr);
}

TEST_F(SessionFixture, StoredPluginStatesAreReadFromTheProjectFolderAndVerifiedBeforeCreation)
{
    tarnvelle::test::TempFolder project;
    juce::MemoryOutputStream stream;
    juce::ValueTree("PLUGIN").setProperty("preset", "warm", nullptr).writeToStream(stream);
    const auto state = stream.getMemoryBlock();
    juce::String error;
    ASSERT_TRUE(tarnvelle::plugin_state::writeSidecar(state, project.file(), error)) << error;
    const auto reference = tarnvelle::plugin_state::makeReference(state);

    const auto projectPath = project.file().getChildFile("Song.tvs").getFullPathName();
    auto tampered = reference.getDynamicObject()->clone();
    tampered->setProperty("sha256", juce::String::repeatedString("a", 64));

    const auto good = SessionCommands::prepareExternalState(projectPath, reference);
    ASSERT_TRUE(good.state.has_value());
    EXPECT_EQ(good.state->getProperty("preset").toString(), "warm");
    EXPECT_EQ(good.folder, project.file());
    EXPECT_FALSE(SessionCommands::prepareExternalState(projectPath, juce::var(tampered.get())).state.has_value());
    EXPECT_FALSE(SessionCommands::prepareExternalState(projectPath, {}).state.has_value());
    EXPECT_FALSE(SessionCommands::prepareExternalState({}, reference).state.has_value());
}

TEST_F(SessionFixture, APluginTheDialogAlreadyNamesIsNotHeldAgainAndAnUnansweredHoldEndsAtItsBound)
{
    CapturedLog log;
    window->setVisible(true);
    window->getInsertManager().scannedExternalPlugins["EXT"] = juce::PluginDescription();
    const auto replies = hydrate(R"({"inserts": [
        {"trackId": "1", "pluginType": "EXT", "pluginName": "Ext Verb", "id": "a"},
        {"trackId": "1", "pluginType": "EXT", "pluginName": "Ext Verb", "id": "b"},
        {"trackId": "1", "pluginType": "EXT", "pluginName": "Other", "id": "c"}]})");

    ASSERT_TRUE(tarnvelle::test::pumpUntil([&] { return progressPushes().getLast().hasProperty("paintToken"); }, 30000));
    const int first = progressPushes().getLast().getProperty("paintToken", 0);
    EXPECT_TRUE((bool) call("session.hydrateProgressPainted", R"({"token": )" + juce::String(first) + "}").getProperty("released", false));

    // The second insert of the named plug-in is announced without a hold; the third is held
    // and, never answered, waits out its bound.
    ASSERT_TRUE(tarnvelle::test::pumpUntil([&] { return (int) progressPushes().getLast().getProperty("paintToken", 0) > first; }, 30000));
    juce::Array<juce::var> named;
    for (const auto& push : progressPushes())
        if (push.getProperty("pluginName", {}).toString() == "Ext Verb" && ! push.hasProperty("paintToken"))
            named.add(push);
    ASSERT_EQ(named.size(), 1);
    EXPECT_TRUE((bool) named[0].getProperty("namesPlugin", false));
    EXPECT_TRUE(replies->empty());

    // The bound runs on the window's clock: however long this takes the
    // machine, the hold lasts until that clock has passed it, and the logged
    // reason says the bound ended it.
    tarnvelle::test::pumpUntil([] { return false; }, 600);
    EXPECT_TRUE(replies->empty());
    clockMs += 500.0;
    ASSERT_TRUE(waitFor(replies));
    EXPECT_TRUE(log.contains("paint wait for Other ended (timed out without an answer from the page)"))
        << log.lines.joinIntoString("\n");
    EXPECT_EQ((int) replies->front().getProperty("failures", 0), 3); // no plug-ins can be created here
}

// Nobody can see the dialog of a hidden or minimised window: the held plug-in
// goes on at once, and the next is not held while the window stays hidden.
TEST_F(SessionFixture, HidingTheWindowEndsAHeldPaintWaitAtOnce)
{
    CapturedLog log;
    window->setVisible(true);
    window->getInsertManager().scannedExternalPlugins["EXT"] = juce::PluginDescription();
    const auto replies = hydrate(R"({"inserts": [
        {"trackId": "1", "pluginType": "EXT", "pluginName": "Ext Verb", "id": "a"},
        {"trackId": "1", "pluginType": "EXT", "pluginName": "Other", "id": "b"}]})");
    ASSERT_TRUE(tarnvelle::test::pumpUntil([&] { return progressPushes().getLast().hasProperty("paintToken"); }, 3000));

    window->setVisible(false);
    // The window's clock stands still: only the hidden window can end the wait.
    ASSERT_TRUE(waitFor(replies));
    EXPECT_TRUE(log.contains("paint wait for Ext Verb ended (window hidden or minimised during the wait)"))
        << log.lines.joinIntoString("\n");
    int held = 0;
    for (const auto& push : progressPushes())
        held += push.hasProperty("paintToken") ? 1 : 0;
    EXPECT_EQ(held, 1) << "the second plug-in was not held";
}

// Minimised by a window manager (Debian's openbox on a display of its own, so
// that no other test shares it): the dialog can no longer be painted, and the
// held plug-in goes on at once. Openbox iconifies without moving or resizing
// the window, so nothing but the window's own state says it is minimised.
TARNVELLE_CHILD_ROLE(MinimisedDuringAPaintWait)
{
    tarnvelle::test::WindowManager manager;
    ASSERT_TRUE(manager.started) << "openbox took the display";
    tarnvelle::test::XServer x;
    ASSERT_NE(x.display, nullptr);
    struct Run : SessionFixture
    {
        void TestBody() override {}
    } run;
    run.SetUp();
    CapturedLog log;
    auto& window = *run.window;
    window.setVisible(true);
    ASSERT_TRUE(tarnvelle::test::pumpUntil([&] { return window.isShowing() && ! window.isMinimised(); }, 20000));

    // A request to minimise reaches only a window the window manager has
    // taken on, which a busy machine makes later than the window's showing.
    // A window shown while openbox still started up can stay unmapped and
    // not taken on: it is shown again, asking anew, before the paint wait
    // begins (hiding it during the wait would end the wait itself).
    const auto handle = [&] { return (unsigned long) window.getWindowHandle(); };
    ASSERT_TRUE(tarnvelle::test::pumpUntil([&] {
        if (tarnvelle::test::pumpUntil([&] { return x.isManaged(handle()); }, 10000))
            return true;
        window.setVisible(false);
        window.setVisible(true);
        return false;
    }, 120000)) << "openbox took the window on (display " << juce::SystemStats::getEnvironmentVariable("DISPLAY", {})
                << ", openbox running " << manager.process.isRunning() << ", window viewable " << x.isViewable(handle())
                << ", windows " << x.describeTree(x.root()) << ")";

    window.getInsertManager().scannedExternalPlugins["EXT"] = juce::PluginDescription();
    const auto replies = run.hydrate(R"({"inserts": [{"trackId": "1", "pluginType": "EXT", "pluginName": "Ext Verb", "id": "a"}]})");
    ASSERT_TRUE(tarnvelle::test::pumpUntil([&] { return run.progressPushes().getLast().hasProperty("paintToken"); }, 20000));

    // The window's clock stands still: only the minimised window can end the
    // wait. The request is repeated until the window is minimised.
    ASSERT_TRUE(tarnvelle::test::pumpUntil([&] {
        if (! window.isMinimised())
            window.setMinimised(true);
        return tarnvelle::test::pumpUntil([&] { return window.isMinimised(); }, 5000);
    }, 120000)) << "the window manager minimised the window";
    EXPECT_TRUE(tarnvelle::test::pumpUntil([&] { return ! replies->empty(); }, 20000)) << "the minimised window held the plug-in";
    EXPECT_TRUE(window.isMinimised()) << "the window manager minimised the window";
    EXPECT_TRUE(log.contains("paint wait for Ext Verb ended (window hidden or minimised during the wait)"))
        << log.lines.joinIntoString("\n");
    run.TearDown();
}

TEST(PaintWaitUnderAWindowManager, MinimisingTheWindowEndsAHeldPaintWaitAtOnce)
{
    TARNVELLE_REQUIRE_PACKAGE(tarnvelle::test::hasProgram("openbox"), "openbox", "openbox is not installed");
    TARNVELLE_REQUIRE_PACKAGE(tarnvelle::test::hasProgram("xvfb-run"), "xvfb", "xvfb-run is not installed");
    const auto self = juce::File::getSpecialLocation(juce::File::currentExecutableFile).getFullPathName();
    juce::ChildProcess child;
    ASSERT_TRUE(child.start(juce::StringArray { "xvfb-run", "-a", "-s", "-screen 0 1280x800x24", self,
                                                "--tarnvelle-child-role=MinimisedDuringAPaintWait" }));
    const auto output = child.readAllProcessOutput();
    ASSERT_TRUE(child.waitForProcessToFinish(tarnvelle::test::scaledMs(170000))); // within the suite's own limit
    EXPECT_EQ(child.getExitCode(), 0u) << output.getLastCharacters(6000);
}

TEST_F(SessionFixture, PrepareReplacementIsReadyOnceNoCancelledBounceIsLeft)
{
    hydrate(R"({})");
    call("session.hydrateFinalize");
    ASSERT_GE(window->hydratedEditGeneration, 0);

    struct Case { bool stillStopping; juce::String reply; };
    const Case cases[] = {
        { true, R"({"error": {"code": "ENGINE_BUSY", "message": "A bounce you cancelled is still stopping. Wait a moment, then open the session again."}})" },
        { false, R"({"ready": true})" },
    };
    for (const auto& c : cases)
    {
        window->getBounceManager().renderStillStopping = c.stillStopping;
        auto replies = std::make_shared<std::vector<juce::var>>();
        EXPECT_TRUE(commands->tryDispatchAsync("session.prepareReplacement", {}, [replies](const juce::var& r) { replies->push_back(r); }));
        // Answered by the bounce manager's worker-gone callback: at once when nothing renders.
        ASSERT_TRUE(waitFor(replies));
        ASSERT_EQ(replies->size(), 1u);
        EXPECT_EQ(juce::JSON::toString(replies->front(), true), c.reply);
    }
    // Nothing finalized may run against the outgoing edit.
    EXPECT_EQ(window->hydratedEditGeneration, -1);
    EXPECT_FALSE(commands->tryDispatchAsync("session.cancelHydrate", {}, [](const juce::var&) {}));
}

// The lines of a session open that a later crash report must show: the
// restore's own lines and the activation of placeholders reach the
// breadcrumbs of the run record, which the next start's report carries.
TEST_F(SessionFixture, TheRestoreAndActivationLinesReachTheRunRecordACrashReportCarries)
{
    tarnvelle::test::TempFolder diagnostics;
    auto& reports = DiagnosticManager::instance();
    reports.initialise(diagnostics.file());
    window->setVisible(true);
    auto& inserts = window->getInsertManager();
    inserts.scannedExternalPlugins["EXT"] = juce::PluginDescription();
    const auto replies = hydrate(R"({"tracks": [{"id": "1"}], "inserts": [
        {"trackId": "1", "pluginType": "EXT", "pluginName": "Ext Verb", "id": "a"},
        {"trackId": "1", "pluginType": "EXT-BACK", "id": "comes-back", "keepWhenUnavailable": {"isExternal": true}}]})");
    ASSERT_TRUE(tarnvelle::test::pumpUntil([&] { return progressPushes().getLast().hasProperty("paintToken"); }, 30000));
    const int token = progressPushes().getLast().getProperty("paintToken", 0);
    call("session.hydrateProgressPainted", R"({"token": )" + juce::String(token) + R"(, "paintedText": "Loading Ext Verb"})");
    ASSERT_TRUE(waitFor(replies));
    call("session.hydrateFinalize");

    inserts.scannedExternalPlugins["EXT-BACK"] = describeVst3(tarnvelle::test::plugins::vst3("TestGain"));
    commands->activateUnavailableInserts({});
    ASSERT_TRUE(tarnvelle::test::pumpUntil([&] { return ! window->activationPassActive; }, 30000));
    ASSERT_FALSE(inserts.getInsertById("comes-back").hasProperty("unavailable"));

    const auto events = juce::JSON::toString(reports.currentRunState()["recentEvents"]);
    for (const auto* line : { "[session.hydrate] paint wait for Ext Verb ended (painted)", "[session.hydrate] instantiation of EXT (paint token ",
                              "[inserts] trying 1 inactive insert(s) again after a plug-in list change" })
        EXPECT_TRUE(events.contains(line)) << line << "\n" << events;
}

// A plug-in's state file damaged or deleted since the save: the insert opens
// at its plug-in's defaults, and the reply says whose settings could not be
// read instead of answering success.
TEST_F(SessionFixture, ADamagedOrMissingPluginStateFileIsAFailureNamingThePluginAndItsTrack)
{
    auto& inserts = window->getInsertManager();
    inserts.scannedExternalPlugins["GAIN"] = describeVst3(tarnvelle::test::plugins::vst3("TestGain"));
    tarnvelle::test::TempFolder project;
    const auto song = project.file().getChildFile("Song.tvs");
    ASSERT_TRUE(setProjectPath(song));
    const juce::String tracks = R"("tracks": [{"id": "1", "name": "Vox"}])";
    const auto entry = [](const juce::var& reference) {
        return R"({"trackId": "1", "pluginType": "GAIN", "pluginName": "TestGain", "id": "g", "externalStateRef": )"
               + juce::JSON::toString(reference, true) + "}";
    };
    const auto gain = [&] {
        auto* plugin = inserts.findPluginById("g");
        return plugin != nullptr && plugin->getNumAutomatableParameters() > 0 ? plugin->getAutomatableParameter(0)->getCurrentValue() : -1.0f;
    };

    // Saved once with the gain turned down, as the save job writes it.
    const auto first = hydrate("{" + tracks + R"(, "inserts": [{"trackId": "1", "pluginType": "GAIN", "id": "g"}]})");
    ASSERT_TRUE(waitFor(first));
    call("session.hydrateFinalize");
    const float defaultGain = gain();
    inserts.setInsertParameter("g", inserts.findPluginById("g")->getAutomatableParameter(0)->paramID, 0.25);
    const float savedGain = gain();
    ASSERT_GT(std::abs(savedGain - defaultGain), 0.01f);
    std::vector<InsertManager::ExternalPluginStateCapture> captures;
    inserts.captureInsertForExternalState("g", captures);
    ASSERT_EQ(captures.size(), 1u);
    const auto bytes = captures[0].blob;
    juce::String error;
    ASSERT_TRUE(InsertManager::writeExternalPluginStateSidecar(bytes, song, error)) << error;
    const auto reference = tarnvelle::plugin_state::makeReference(bytes);
    const auto file = project.file().getChildFile(reference["path"].toString());
    ASSERT_TRUE(file.existsAsFile());

    struct Case
    {
        const char* what;
        std::function<void()> damage;
        juce::String failure;
    };
    const Case cases[] = {
        { "intact", [] {}, {} },
        { "one byte flipped", [&] {
              auto damaged = bytes;
              static_cast<char*>(damaged.getData())[damaged.getSize() / 2] ^= 0x01;
              file.replaceWithData(damaged.getData(), damaged.getSize());
          }, "settings of TestGain on Vox could not be read: failed hash verification" },
        { "cut short", [&] { file.replaceWithData(bytes.getData(), bytes.getSize() - 1); },
          "settings of TestGain on Vox could not be read: failed hash verification" },
        { "deleted", [&] { file.deleteFile(); }, "settings of TestGain on Vox could not be read: its state file is missing" },
    };
    for (const auto& c : cases)
    {
        ASSERT_TRUE(file.replaceWithData(bytes.getData(), bytes.getSize()));
        c.damage();
        const auto replies = hydrate("{" + tracks + R"(, "inserts": [)" + entry(reference) + "]}");
        ASSERT_TRUE(waitFor(replies)) << c.what;
        const auto& reply = replies->front();
        EXPECT_EQ((bool) reply["success"], c.failure.isEmpty()) << c.what << ": " << juce::JSON::toString(reply);
        EXPECT_EQ(reply["failureDetails"].toString(), c.failure) << c.what;
        EXPECT_EQ((int) reply.getProperty("failures", 0), c.failure.isEmpty() ? 0 : 1) << c.what;
        EXPECT_NEAR(gain(), c.failure.isEmpty() ? savedGain : defaultGain, 1.0e-4f) << c.what << ": the insert is there either way";
        call("session.hydrateFinalize");
    }
}

// A VST2 insert opened from its state file keeps that file's value where the
// document lists 0 or 1 instead (an older save listed values a plug-in had
// reported in its own units clamped to those ends). The list is set where it
// lists another value, where there is no file to read, and where the page
// marks its values as changed after the file was written (a kept copy of a
// session changed since its save).
TEST_F(SessionFixture, AVst2InsertKeepsItsStateFilesValueOverOneListedAtAnEnd)
{
    auto& inserts = window->getInsertManager();
    inserts.scannedExternalPlugins["GAIN"] = describeVst3(tarnvelle::test::plugins::vst("TestGain"), "VST");
    tarnvelle::test::TempFolder project;
    const auto song = project.file().getChildFile("Song.tvs");
    ASSERT_TRUE(setProjectPath(song));
    const juce::String tracks = R"("tracks": [{"id": "1", "name": "Vox"}])";
    const auto gain = [&] {
        auto* plugin = inserts.findPluginById("g");
        return plugin != nullptr && plugin->getNumAutomatableParameters() > 0 ? plugin->getAutomatableParameter(0)->getCurrentValue() : -1.0f;
    };

    const auto first = hydrate("{" + tracks + R"(, "inserts": [{"trackId": "1", "pluginType": "GAIN", "id": "g"}]})");
    ASSERT_TRUE(waitFor(first));
    call("session.hydrateFinalize");
    const auto paramId = inserts.findPluginById("g")->getAutomatableParameter(0)->paramID;
    inserts.setInsertParameter("g", paramId, 0.25);
    const float saved = gain();
    std::vector<InsertManager::ExternalPluginStateCapture> captures;
    inserts.captureInsertForExternalState("g", captures);
    ASSERT_EQ(captures.size(), 1u);
    juce::String error;
    ASSERT_TRUE(InsertManager::writeExternalPluginStateSidecar(captures[0].blob, song, error)) << error;
    const auto reference = juce::JSON::toString(tarnvelle::plugin_state::makeReference(captures[0].blob), true);
    const auto listed = R"("parameters": {")" + paramId + R"(": 1.0})";

    struct Case
    {
        const char* what;
        juce::String entry;
        float expected;
    };
    const Case cases[] = {
        { "a state file and a list at an end", R"("externalStateRef": )" + reference + ", " + listed, saved },
        { "a state file and a list between the ends", R"("externalStateRef": )" + reference + R"(, "parameters": {")" + paramId + R"(": 0.5})", 0.5f },
        { "a list changed after the state file", R"("externalStateRef": )" + reference + ", " + listed + R"(, "parametersAfterState": true)", 1.0f },
        { "a list alone", listed, 1.0f },
        { "a state file that cannot be read", R"("externalStateRef": {"version": 1, "path": "plugin-state/missing", "sha256": ")"
                                                   + juce::String::repeatedString("0", 64) + R"(", "size": 8}, )" + listed, 1.0f },
    };
    for (const auto& c : cases)
    {
        const auto replies = hydrate("{" + tracks + R"(, "inserts": [{"trackId": "1", "pluginType": "GAIN", "id": "g", )" + c.entry + "}]}");
        ASSERT_TRUE(waitFor(replies)) << c.what;
        EXPECT_NEAR(gain(), c.expected, 1.0e-4f) << c.what;
        call("session.hydrateFinalize");
    }
}

// An opening is timed for what each part of it is: the time the page takes
// to restore its clips and regions after the hydrate reply is not plug-in
// initialisation, so a session without plug-ins has no such phase and is not
// reported slow for it.
TEST_F(SessionFixture, ThePagesRestoreIsNotTimedAsPlugInInitialisation)
{
    struct CapturedOutput
    {
        CapturedOutput() : before(std::cout.rdbuf(text.rdbuf())) {}
        ~CapturedOutput() { std::cout.rdbuf(before); }
        std::ostringstream text;
        std::streambuf* before;
    } output;
    auto& profiler = PerformanceProfiler::instance();
    profiler.setClockForTesting([this] { return clockMs; });

    profiler.begin("session_open", {});
    ASSERT_TRUE(waitFor(hydrate(R"({"tracks": [{"id": "3", "name": "Gtr"}]})")));
    clockMs += 6500.0; // the page restores a thousand regions
    EXPECT_FALSE((bool) call("session.hydrateFinalize", R"({"generation": 1})").getProperty("pending", true));
    profiler.end("completed", {});
    DiagnosticManager::instance().waitForWriter(5000);
    profiler.setClockForTesting({});

    const auto printed = juce::String(output.text.str());
    EXPECT_FALSE(printed.contains("plug-in initialisation")) << printed;
    EXPECT_TRUE(printed.contains("slow=no")) << printed;
}
