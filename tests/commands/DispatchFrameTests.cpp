// The dispatch frame through a real main window: the routing chain and its
// unknown-method texts, the bulk-edit hold with its keep and release rules
// and the timer's idle release, the recovery gate, plug-in key forwarding,
// the window routers, and the request file handed over for dispatch.
#include "app/window/MainWindow.h"
#include "bridge/commands/WakeRecoveryGate.h"
#include "engine/EngineManager.h"
#include "tests/support/JsonValues.h"
#include "bridge/PushChannel.h"
#include "platform/AppFolders.h"
#include "tests/support/MessageLoop.h"
#include "tests/support/TempFolder.h"
#include "tests/webview/WebViewTestSupport.h"

#include <juce_cryptography/juce_cryptography.h>

#include <gtest/gtest.h>

#include <unistd.h>

using tarnvelle::commands::WakeRecoveryState;

using namespace tarnvelle::test;

namespace
{
// Drives one window through three entrances: call() goes straight to the dispatcher, request()
// through the page's envelope and async() to the asynchronous dispatcher. All share one log and
// one clock moved by hand.
struct DispatchFixture : ::testing::Test
{
    void SetUp() override
    {
        tarnvelle::test::useWebViewTestHost();
        window = std::make_unique<MainWindow>("Tarnvelle Pro");
        window->setPushScriptSink([this](const juce::String& script) {
            // Cuts the envelope at its first comma, leaving just the event name, as in push
            // {"event":"trackList". Tests search the log for exactly that text.
            log.add("push " + tarnvelle::bridge::PushChannel::envelopeOfScript(script).upToFirstOccurrenceOf(",", false, false));
        });
        // The dispatcher and the timer read this clock, so a test ages a bulk-edit hold by adding
        // to now instead of sleeping.
        window->wallNowMs = [this] { return now; };
        ASSERT_TRUE(window->createInitialEdit());
    }

    // The sink and the clock capture the fixture, and log is declared after window, so it would be
    // destroyed first. The window has to go before that.
    void TearDown() override { window.reset(); }

    // source names the calling window: empty for the main page, otherwise an insert id or a tag
    // such as #automation-window. The result is the raw value, without the envelope's shaping.
    juce::var call(const juce::String& method, const juce::var& params = {}, const juce::String& source = {})
    {
        return window->dispatchCommand(method, params, source);
    }

    // A request through the envelope, as the page sends it; answers the parsed reply.
    juce::var request(const juce::String& method, const juce::var& params = {})
    {
        auto text = juce::JSON::toString(jsonObject({ { "method", method }, { "id", "r" }, { "params", params } }), true);
        juce::var reply;
        bool answered = false;
        // The callback writes to locals by reference, so the loop below must run until it has
        // fired, before they go out of scope. Logging reply here puts it in one sequence with the
        // pushes.
        window->handleBridgeMessage({ juce::var(text) }, [&](const juce::var& r) {
            answered = true;
            log.add("reply");
            reply = r.isString() ? juce::JSON::parse(r.toString()) : r;
        }, {}, {});
        tarnvelle::test::runMessageLoopUntil([&] { return answered; });
        return reply;
    }

    // A request offered to the asynchronous dispatcher; its answer, if any.
    std::optional<juce::var> async(const juce::String& method, const juce::var& params, bool& taken, int waitMs = 5000)
    {
        std::optional<juce::var> answer;
        taken = window->tryDispatchAsync(method, params, [&answer](const juce::var& r) { answer = r; }, {});
        if (taken)
            tarnvelle::test::runMessageLoopUntil([&] { return answer.has_value(); }, waitMs);
        return answer;
    }

    bool holding() { return window->getEngineManager().hasBulkEditHold(); }

    std::unique_ptr<MainWindow> window;
    juce::StringArray log;
    juce::int64 now = 1000000;
};
} // namespace

TEST_F(DispatchFixture, UnknownNamesAnswerTheirDomainsTextOrTheGenericOne)
{
    struct Case
    {
        const char* method;
        const char* reply;
    };
    // Domain names are matched with their case, so Transport.play gets the generic text while
    // transport.bogus gets its domain's. clips.bogus is answered under the name regions;
    // recording, instruments, bridge and session have no text of their own.
    const Case cases[] = {
        { "sends.bogus", "error: unknown sends method: sends.bogus" },
        { "Transport.play", "error: unknown method: Transport.play" },
        { "clips.bogus", "error: unknown regions method: clips.bogus" },
        { "transport.bogus", "error: unknown transport method: transport.bogus" },
        { "tracks.bogus", "error: unknown tracks method: tracks.bogus" },
        { "recording.bogus", "error: unknown method: recording.bogus" },
        { "instruments.unknown", "error: unknown method: instruments.unknown" },
        { "fs.bogus", "error: unknown fs method: fs.bogus" },
        { "bridge.bogus", "error: unknown method: bridge.bogus" },
        { "session.bogus", "error: unknown method: session.bogus" },
        { "", "error: unknown method: " },
    };
    for (const auto& c : cases)
        EXPECT_EQ(call(c.method).toString(), c.reply) << c.method;
}

TEST_F(DispatchFixture, TracksCreateThroughTheEnvelopePushesTheListBeforeTheReply)
{
    const auto reply = request("tracks.create");
    const auto result = reply["result"];
    ASSERT_TRUE(result.hasProperty("resourcePath")) << juce::JSON::toString(reply);
    // The result is a path to a snapshot held by the window, so the track itself has to be fetched
    // and parsed.
    const auto text = window->findBridgeSnapshot(result["resourcePath"].toString());
    ASSERT_TRUE(text.has_value());
    const auto track = juce::JSON::parse(*text);
    EXPECT_EQ(track["automationMode"].toString(), "read");
    EXPECT_EQ((int) track["channelCount"], 1);

    // indexOf gives -1 when the push is not there, which would pass as earlier than the reply; the
    // assertion rules that out first.
    const auto pushAt = log.indexOf("push {\"event\":\"trackList\"");
    ASSERT_GE(pushAt, 0) << log.joinIntoString("\n");
    EXPECT_LT(pushAt, log.indexOf("reply"));

    // Errors take the snapshot route as well for this method, so the message is read from there
    // and not from the reply.
    const auto master = request("tracks.create", jsonObject({ { "type", "MASTER" } }));
    EXPECT_EQ(errorMessage(juce::JSON::parse(*window->findBridgeSnapshot(master["result"]["resourcePath"].toString()))),
              "Cannot create a master track");
}

TEST_F(DispatchFixture, BulkEditIsKeptByGettersAndReleasedByTheFirstOtherRequest)
{
    EXPECT_TRUE((bool) call("engine.beginBulkEdit"));
    ASSERT_TRUE(holding());
    EXPECT_EQ(window->getEngineManager().lastBulkEditActivityMs.load(), now);

    // Two begins take one hold; the second refreshes the activity.
    now += 100;
    call("engine.beginBulkEdit");
    EXPECT_EQ(window->getEngineManager().lastBulkEditActivityMs.load(), now);

    // tracks.create keeps the hold though it is no getter. The clock moves 100 ms per round, so an
    // equal stamp proves that this very request refreshed it.
    for (auto kept : { "tracks.getAll", "plugins.getScanStatus", "getCapabilities", "tracks.create" })
    {
        now += 100;
        call(kept);
        EXPECT_TRUE(holding()) << kept;
        EXPECT_EQ(window->getEngineManager().lastBulkEditActivityMs.load(), now) << kept;
    }
    // The asynchronous dispatcher applies the same rule, then declines.
    bool taken = true;
    // taken starts as true, so the false below comes from the dispatcher and not from the initial
    // value.
    async("tracks.create", {}, taken);
    EXPECT_FALSE(taken);
    EXPECT_TRUE(holding());

    // The track does not exist, yet the hold is released: the method's name decides, not whether
    // it succeeds.
    call("tracks.setMute", jsonObject({ { "trackId", "nope" } }));
    EXPECT_FALSE(holding());

    call("engine.beginBulkEdit");
    call("openExternalUrl");
    EXPECT_FALSE(holding());

    call("engine.beginBulkEdit");
    EXPECT_TRUE((bool) call("engine.endBulkEdit"));
    EXPECT_FALSE(holding());
    // Ending without a hold also answers true, so a page may send it twice.
    EXPECT_TRUE((bool) call("engine.endBulkEdit"));
}

TEST_F(DispatchFixture, OffloadedRequestsNoteActivityOnTheirLaneAndLeaveReleasingToTheTimer)
{
    call("engine.beginBulkEdit");
    now += 500;
    request("fs.fileExists", jsonObject({ { "path", "/nonexistent" } }));
    EXPECT_EQ(window->getEngineManager().lastBulkEditActivityMs.load(), now);

    // A lane does not touch the hold; the idle release ends it later.
    now += 500;
    request("auth.saveState");
    EXPECT_TRUE(holding());
    // Counted from the newest request, whatever it stamped, 10001 ms is past the limit of 10000,
    // so this tick releases the hold.
    now += 10001;
    window->timerCallback();
    EXPECT_FALSE(holding());
}

TEST_F(DispatchFixture, AnIdleHoldEndsOnTheFirstTickPastTenSecondsAndPlaybackTakesNone)
{
    call("engine.beginBulkEdit");
    // Exactly 10000 ms of idling still keeps the hold; the extra millisecond below ends it.
    now += 10000;
    window->timerCallback();
    EXPECT_TRUE(holding());
    now += 1;
    window->timerCallback();
    EXPECT_FALSE(holding());

    // The hold follows the dispatcher's clock, not the calendar: the timer
    // reads the same counter the dispatcher stamped.
    call("engine.beginBulkEdit");
    now += 5000;
    call("tracks.getAll");
    // 14000 ms have passed since the begin but 9000 since tracks.getAll, which restarted the
    // count, so the hold stays.
    now += 9000;
    window->timerCallback();
    EXPECT_TRUE(holding());
    call("engine.endBulkEdit");

    // Needs a transport that really plays, so a machine where it cannot start skips the rest.
    if (! window->getEngineManager().play())
        GTEST_SKIP() << "the transport cannot play here";
    // The begin answers true even though no hold is taken during playback, so the answer does not
    // tell whether one exists.
    EXPECT_TRUE((bool) call("engine.beginBulkEdit"));
    EXPECT_FALSE(holding());
    window->getEngineManager().stop();
}

TEST_F(DispatchFixture, TheRecoveryGateRefusesWhileTheDeviceIsRebuilt)
{
    auto& recovery = window->getWakeRecovery();
    recovery.setPhase(WakeRecoveryState::Phase::reopeningDevice);
    const auto refused = call("transport.play");
    EXPECT_EQ(refused["error"]["code"].toString(), "AUDIO_DEVICE_RECOVERY");
    EXPECT_FALSE((bool) window->getEngineManager().getEdit()->getTransport().isPlaying());
    // A refusal is an object with an error in it, so an answer that is not an object shows the
    // method got past the gate.
    for (auto passes : { "app.cancelQuit", "diagnostics.breadcrumb", "app.log" })
        EXPECT_FALSE(call(passes).isObject()) << passes;

    // The acknowledgement counts only while the recovery waits for it.
    EXPECT_TRUE((bool) call("devices.recoveryUiReady"));
    // The command answers true in either phase; the flag alone shows whether it counted.
    EXPECT_FALSE(recovery.isAcknowledged());
    recovery.setPhase(WakeRecoveryState::Phase::waitingForAcknowledgement);
    EXPECT_TRUE((bool) call("devices.recoveryUiReady"));
    EXPECT_TRUE(recovery.isAcknowledged());

    // The asynchronous dispatcher is not gated.
    bool taken = false;
    // The path is relative and will be refused by the request-file check, but being taken at all
    // is what shows there was no gate.
    async("bridge.dispatchResource", jsonObject({ { "resourceFile", "relative.json" } }), taken);
    EXPECT_TRUE(taken);

    recovery.setPhase(WakeRecoveryState::Phase::idle);
    EXPECT_TRUE(call("transport.play").isObject());
    window->getEngineManager().stop();
}

TEST_F(DispatchFixture, PluginKeysAreForwardedOnlyFromTheInsertsOwnWindow)
{
    const auto key = jsonObject({ { "key", "a" }, { "code", "KeyA" } });
    // The main page has an empty source, so it cannot forward a key for i1, and neither can the
    // window of i2.
    EXPECT_EQ(errorMessage(call("pluginWindow.forwardKey", jsonObject({ { "insertId", "i1" }, { "key", key } }))),
              "insertId must name the plug-in window's own insert");
    EXPECT_EQ(errorMessage(call("pluginWindow.forwardKey", jsonObject({ { "insertId", "i1" }, { "key", key } }), "i2")),
              "insertId must name the plug-in window's own insert");
    // A key the main page could not replay as the press it was is refused, and nothing reaches the page.
    const struct
    {
        juce::var key;
        const char* error;
    } refused[] = {
        { juce::var(5), "key must be an object with a key" },
        { juce::var("a"), "key must be an object with a key" },
        { juce::var(), "key must be an object with a key" },
        { jsonObject({ { "key", 5 } }), "key must be an object with a key" },
        { jsonObject({ { "key", "" } }), "key must be an object with a key" },
        { jsonObject({ { "code", "KeyA" } }), "key must be an object with a key" },
        { jsonObject({ { "key", "a" }, { "code", 65 } }), "key.code must be a string" },
        { jsonObject({ { "key", "a" }, { "ctrlKey", "true" } }), "key.ctrlKey must be true or false" },
        { jsonObject({ { "key", "a" }, { "metaKey", 1 } }), "key.metaKey must be true or false" },
    };
    // Drops what was pushed while the window started, so the log must be empty after the refusals.
    log.clear();
    for (const auto& c : refused)
        EXPECT_EQ(errorMessage(call("pluginWindow.forwardKey", jsonObject({ { "insertId", "i1" }, { "key", c.key } }), "i1")),
                  c.error)
            << juce::JSON::toString(c.key, true);
    EXPECT_TRUE(log.isEmpty()) << log.joinIntoString("\n");

    // A space counts as a key because the text is not empty; flags may be left out, but those
    // present must be real booleans.
    const auto plain = jsonObject({ { "key", " " }, { "code", "Space" }, { "ctrlKey", false }, { "shiftKey", true } });
    EXPECT_TRUE((bool) call("pluginWindow.forwardKey", jsonObject({ { "insertId", "i1" }, { "key", plain } }), "i1"));
    EXPECT_EQ(log, juce::StringArray { "push {\"event\":\"pluginWindowKey\"" });

    EXPECT_EQ(errorMessage(call("pluginWindow.close", {}, "i1")), "Plugin window not found");
}

TEST_F(DispatchFixture, WindowRoutersRefuseCallersThatAreNotTheirWindow)
{
    struct Case
    {
        const char* method;
        const char* source;
        const char* message;
    };
    // Two stages show here: a wrong source is refused by kind, while #automation-window has the
    // right tag and fails later because that window is not open. Likewise #midi-editor-window
    // passes as a source but names no track.
    const Case cases[] = {
        { "midiToolWindow.getState", "#midi-tool-window:other", "This command is only available from a MIDI tool window." },
        { "midiToolWindow.getState", "", "This command is only available from a MIDI tool window." },
        { "automationWindow.open", "insert-1", "This command is not available from a plugin window." },
        { "midiEditor.open", "insert-1", "This command is not available from a plugin window." },
        { "automationWindowPage.ready", "", "This command is only available from the Automation window." },
        { "automationWindowPage.ready", "#automation-window", "The Automation window is not open." },
        { "midiEditorWindow.getState", "#midi-editor-window", "trackId must name the MIDI editor window's own track" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(errorMessage(call(c.method, {}, c.source)), c.message) << c.method << " from " << c.source;
}

TEST_F(DispatchFixture, AsynchronousRowsTakeTheirMethodsAndDeclineTheRest)
{
    bool taken = true;
    // Without parameters the method is left to the ordinary dispatcher; the same name with
    // includeExternalState is taken below, while hydration is on.
    async("inserts.getAll", {}, taken);
    EXPECT_FALSE(taken);
    async("no.such", {}, taken);
    EXPECT_FALSE(taken);

    window->setHydrationInProgress(true);
    const auto hydrating = async("inserts.getAll", jsonObject({ { "includeExternalState", true } }), taken);
    EXPECT_TRUE(taken);
    ASSERT_TRUE(hydrating.has_value());
    EXPECT_EQ((*hydrating)["error"]["code"].toString(), "HYDRATING");
    window->setHydrationInProgress(false);
}

TEST_F(DispatchFixture, ARequestFileIsCheckedReadDeletedAndItsRequestDispatched)
{
    const auto folder = tarnvelle::appfolders::configurationFolder().getChildFile("BridgeRequests");
    // 32 hex digits in mixed case, the length a request name needs: substring(1) leaves 31 and the
    // path is refused, while the upper-case and lower-case forms pass.
    const auto hex = juce::String("0123456789abcdefABCDEF0123456789");
    bool taken = false;

    // Written through the request-resource commands, then dispatched.
    const auto tracksA = window->getEngineManager().createTrack("audio", "A", -1, "11", {}, {}, 0);
    window->getEngineManager().createTrack("audio", "B", 1000, "12", {}, {}, 0);
    const juce::String contents(R"({"method":"tracks.reorderBatch","params":{"trackIds":["11"]}})");
    const auto sha = juce::SHA256(contents.toRawUTF8(), contents.getNumBytesAsUTF8()).toHexString();
    const auto written = call("bridge.writeRequestResource", jsonObject({ { "contents", contents }, { "sha256", sha } }));
    ASSERT_TRUE((bool) written["success"]) << juce::JSON::toString(written);
    const juce::File file(written["resourceFile"].toString());
    ASSERT_TRUE(file.existsAsFile());

    auto answer = async("bridge.dispatchResource", jsonObject({ { "resourceFile", file.getFullPathName() } }), taken);
    EXPECT_TRUE(taken);
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->hasProperty("resourcePath")) << juce::JSON::toString(*answer); // shaped as its own method
    const auto list = juce::JSON::parse(*window->findBridgeSnapshot((*answer)["resourcePath"].toString()));
    EXPECT_EQ(list[0]["name"].toString(), "B");
    EXPECT_FALSE(file.exists());

    struct Case
    {
        juce::String path, contents, message;
    };
    // Rows reach different depths: a bad path stops at once, an empty file at the size check, and
    // others at parsing or at the method's name. The broken text has 32 characters, so the parser
    // reports its end at column 33. The lower-case name is used three times, which works because
    // each file that was read has been deleted.
    const Case cases[] = {
        { folder.getChildFile("request-" + hex.substring(1) + ".json").getFullPathName(), "{}",
          "Invalid bridge request resource path." },
        { folder.getChildFile("sub/request-" + hex + ".json").getFullPathName(), "{}",
          "Invalid bridge request resource path." },
        { folder.getChildFile("Request-" + hex + ".json").getFullPathName(), "{}",
          "Invalid bridge request resource path." },
        { folder.getChildFile("request-" + hex + ".JSON").getFullPathName(), "",
          "Bridge request resource size is invalid." },
        { folder.getChildFile("request-" + hex.toUpperCase() + ".json").getFullPathName(), R"({"method":"tracks.create"})",
          "Bridge resource method is not allowed." },
        { folder.getChildFile("request-" + hex.toLowerCase() + ".json").getFullPathName(), "[1,2]",
          "Bridge request resource is not a JSON object." },
        { folder.getChildFile("request-" + hex.toLowerCase() + ".json").getFullPathName(), R"({"method":"tracks.reorderBatch",)",
          "Bridge request resource is not valid JSON: unexpected end of text at line 1, column 33" },
        { folder.getChildFile("request-" + hex.toLowerCase() + ".json").getFullPathName(), R"({"params":{}})",
          "Bridge request resource names no method." },
        { "relative/request-" + hex + ".json", "{}", "Invalid bridge request resource path." },
    };
    for (const auto& c : cases)
    {
        // A juce::File needs an absolute path, so the relative row writes nothing and uses the
        // empty File as its mark; the raw text is still sent.
        const juce::File target = juce::File::isAbsolutePath(c.path) ? juce::File(c.path) : juce::File();
        if (target != juce::File())
        {
            target.getParentDirectory().createDirectory();
            target.replaceWithText(c.contents);
        }
        answer = async("bridge.dispatchResource", jsonObject({ { "resourceFile", c.path } }), taken);
        ASSERT_TRUE(answer.has_value()) << c.path;
        EXPECT_EQ(errorMessage(*answer), c.message) << c.path;
        // A refused path leaves the file; anything read is deleted.
        if (target != juce::File())
        {
            EXPECT_EQ(target.exists(), c.message == "Invalid bridge request resource path.") << c.path;
        }
    }
    // A tracks.create request was among the rows, so an unchanged count shows it was not run.
    EXPECT_EQ(window->getEngineManager().getAllTracks().size(), 3); // the two tracks and the master

    // A link named as a request file is refused and removed; the request it leads to does not run.
    tarnvelle::test::TempFolder outside;
    // A valid request for an allowed method, so following the link would run a reorder, which the
    // comparison of the track lists below is there to notice.
    const auto elsewhere = outside.write("request.json", R"({"method":"tracks.reorderBatch","params":{"trackIds":["12"]}})");
    // The link's name passes the path check, so the refusal comes from its being a link.
    const auto link = folder.getChildFile("request-" + hex + ".json");
    ASSERT_EQ(::symlink(elsewhere.getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8()), 0);
    const auto tracksBefore = juce::JSON::toString(window->getEngineManager().getAllTracks());
    answer = async("bridge.dispatchResource", jsonObject({ { "resourceFile", link.getFullPathName() } }), taken);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(errorMessage(*answer), "Bridge request resource is a link, not a regular file.");
    EXPECT_EQ(juce::JSON::toString(window->getEngineManager().getAllTracks()), tracksBefore);
    // The link itself is removed while the file it points to stays.
    EXPECT_FALSE(link.isSymbolicLink());
    EXPECT_TRUE(elsewhere.existsAsFile());
}

TEST_F(DispatchFixture, TransportThroughTheChainSeeksByMillisAndSetsTheSignature)
{
    call("transport.setTempo", jsonObject({ { "bpm", 120 } }));
    // At 120 bpm 1500 ms are 3 beats, and 3 beats of 960 ticks make 2880. Millis count here
    // because ticks is 0; with ticks 480 in the next call the ticks win.
    EXPECT_NEAR((double) call("transport.seek", jsonObject({ { "ticks", 0 }, { "millis", 1500 } }))["position"]["ticks"], 2880.0, 0.5);
    EXPECT_NEAR((double) call("transport.seek", jsonObject({ { "ticks", 480 }, { "millis", 1500 } }))["position"]["ticks"], 480.0, 0.5);
    const auto sig = call("transport.setTimeSignature", jsonObject({ { "numerator", 3 } }));
    EXPECT_EQ((int) sig["timeSignature"]["numerator"], 3);
    EXPECT_EQ((int) sig["timeSignature"]["denominator"], 4);
}

TEST_F(DispatchFixture, OnlyTheMainPageMirrorsItsStorageAndOnlyAsTexts)
{
    // The envelope already keeps this method from secondary windows; the
    // branch refuses them too, for requests that reach it another way.
    const auto texts = juce::JSON::parse(R"({"set": {"a": "1"}})");
    // The texts are valid, since the same object is accepted at the end, so the refusal rests on
    // the source alone.
    const auto fromWindow = call("app.mirrorLocalStorage", texts, "insert-7");
    EXPECT_EQ(fromWindow["error"]["code"].toString(), "UNSUPPORTED");
    EXPECT_EQ(fromWindow["error"]["message"].toString(), "Only the main window mirrors its storage");

    // A single number among the values refuses the request; values are not turned into strings.
    const auto number = call("app.mirrorLocalStorage", juce::JSON::parse(R"({"set": {"a": 1}})"));
    EXPECT_EQ(number["error"]["code"].toString(), "VALIDATION");
    EXPECT_EQ(number["error"]["message"].toString(), "replace or set must be an object of strings");
    EXPECT_EQ(call("app.mirrorLocalStorage", texts), juce::var(true));
}
