// The bounce rows on the main window: its asynchronous dispatcher, the timer's
// progress pushes in both forms, the guard's notices, and deleting the window
// while a render hangs.
#include "tests/render_bounces/BounceFixture.h"
#include "tests/render_bounces/FakeRender.h"
#include "tests/window/WindowFixture.h"

#include "engine/EngineManager.h"
#include "render/MeasurementPluginGuard.h"
#include "tests/support/JsonValues.h"
#include "tests/support/MessageLoop.h"
#include "tests/support/WallClockScale.h"
#include "tests/support/TempFolder.h"

using namespace tarnvelle::test;

namespace
{
// The data of every captured push of one event, parsed.
juce::Array<juce::var> pushed(const juce::StringArray& scripts, const juce::String& event)
{
    juce::Array<juce::var> result;
    for (const auto& script : scripts)
    {
        // Each script is stripped to its JSON envelope, an object with the event's name and its
        // data; pushes of other events are passed over.
        const auto envelope = juce::JSON::parse(tarnvelle::bridge::PushChannel::envelopeOfScript(script));
        if (envelope["event"].toString() == event)
            result.add(envelope["data"]);
    }
    return result;
}

// The names come out in the order the properties were set, so comparing this string checks the
// order as well as the set of keys. Anything that is not an object gives an empty string.
juce::String keysOf(const juce::var& object)
{
    juce::StringArray keys;
    if (auto* o = object.getDynamicObject())
        for (const auto& p : o->getProperties())
            keys.add(p.name.toString());
    return keys.joinIntoString(",");
}
} // namespace

// The fake is only a member here and is not installed by SetUp(): a test that wants control of the
// timing installs it itself, and the others run the real render.
struct BounceWindow : WindowFixture
{
    TempFolder temp;
    FakeRender fake;

    void SetUp() override
    {
        WindowFixture::SetUp();
        // Tracks, clips and bounces need an edit to work on, so a failure here ends the test
        // before its body runs.
        ASSERT_TRUE(window->createInitialEdit());
    }

    // A track with one clip, through the bridge's own commands.
    juce::String trackWithClip(const juce::String& name)
    {
        const auto id = window->dispatchCommand("tracks.create", jsonObject({ { "type", "audio" }, { "name", name } }), {})["id"].toString();
        const auto file = temp / (name + ".wav");
        {
            // The writer completes the WAV header when it is destroyed, so this scope has to close
            // before the import opens the file. The 22050 frames at 44100 Hz last 0.5 seconds,
            // which matches the region's 500 ms, and one sample is set so that the clip is not
            // pure silence.
            juce::WavAudioFormat wav;
            std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(file.createOutputStream().release(), 44100.0, 1, 16, {}, 0));
            juce::AudioBuffer<float> buffer(1, 22050);
            buffer.clear();
            buffer.setSample(0, 100, 0.5f);
            writer->writeFromAudioSampleBuffer(buffer, 0, buffer.getNumSamples());
        }
        // The import answers through the message loop, and the region below names the clip by its
        // id, so the answer is awaited first.
        const auto imported = dispatch("clips.import", jsonObject({ { "filePath", file.getFullPathName() }, { "clipId", "clip-" + name } }));
        EXPECT_TRUE(runMessageLoopUntil([&] { return imported.answered(); }, 30000)) << "the clip was imported";
        window->dispatchCommand("regions.create", jsonObject({ { "trackId", id }, { "clipId", "clip-" + name }, { "startMillis", 0.0 },
                                                               { "endMillis", 500.0 } }), {});
        return id;
    }

    // Sends one request through the asynchronous dispatcher and fails the test if no row there
    // takes the method. The answer may already be in the returned Replies or may arrive later,
    // when the loop is pumped.
    Replies dispatch(const juce::String& method, const juce::var& params = {})
    {
        Replies r;
        EXPECT_TRUE(window->tryDispatchAsync(method, params, r.reply(), {})) << method;
        return r;
    }

    // Calls the timer's callback directly without running the message loop, so a test decides how
    // many ticks pass between two looks at the pushes.
    void ticks(int count)
    {
        for (int i = 0; i < count; ++i)
            window->timerCallback();
    }
};

TEST_F(BounceWindow, TheRowsAnswerWhatTheManagerAnswers)
{
    // The count is checked without pumping the loop, so an unsupported format has to be refused
    // inside the dispatch call itself.
    auto mp3 = dispatch("bounce.mix", jsonObject({ { "format", "mp3" } }));
    ASSERT_EQ(mp3.count(), 1u);
    EXPECT_EQ(mp3.error(), juce::String::fromUTF8("Unsupported export format 'mp3' \xe2\x80\x94 this engine can only encode WAV (see supportedExportFormats)"));

    // Start and end are both tick 960, so the range is empty, and that is refused even though the
    // track has a clip.
    auto region = dispatch("bounce.trackRegion", jsonObject({ { "trackId", trackWithClip("a") }, { "startTicks", 960 }, { "endTicks", 960 } }));
    EXPECT_EQ(region.error(), "Invalid bounce range");

    auto bad = dispatch("bounce.mix", jsonObject({ { "startTicks", "soon" } }));
    ASSERT_EQ(bad.count(), 1u);
    EXPECT_EQ(errorCode(bad.first()), "VALIDATION");

    // A tail past a minute is refused at once, naming it, and nothing is written.
    trackWithClip("b");
    const auto stems = temp / "long-tail-stems";
    // Both methods get a huge but finite tail and one only half a second over the limit, so the
    // bound itself is tested and not just absurd values. The folder named in each request must not
    // have been created by the end.
    for (const auto* method : { "bounce.mix", "bounce.tracks" })
        for (const double tail : { 1.0e308, 60.5 })
        {
            auto refused = dispatch(method, jsonObject({ { "tailSeconds", tail }, { "outputDirectory", stems.getFullPathName() } }));
            ASSERT_EQ(refused.count(), 1u) << method << " " << tail;
            EXPECT_EQ(errorCode(refused.first()), "VALIDATION") << method;
            EXPECT_EQ(errorMessage(refused.first()), "tailSeconds must be at most 60") << method;
        }
    EXPECT_FALSE(stems.exists());

    // The fake is not installed in this test, so this is a real render writing a real file; hence
    // the long limit.
    auto mix = dispatch("bounce.mix");
    ASSERT_TRUE(runMessageLoopUntil([&] { return mix.answered(); }, 60000));
    EXPECT_EQ(keysOf(mix.first()), "success,filePath,sampleRate,bitDepth,durationSec,fileSizeBytes") << juce::JSON::toString(mix.first());

    // The mix has already been answered, so nothing is left to stop and the cancel is answered at
    // once.
    auto cancel = dispatch("bounce.cancel");
    ASSERT_EQ(cancel.count(), 1u);
    EXPECT_EQ(juce::JSON::toString(cancel.first(), true), R"({"cancelled": true, "stopped": true})");

    // The render goes by the synchronous dispatcher's delete row.
    const auto deleted = window->dispatchCommand("bounce.deleteRender", jsonObject({ { "filePath", mix.first()["filePath"] } }), {});
    EXPECT_EQ(juce::JSON::toString(deleted, true), R"({"success": true, "deleted": true})");
    // The asynchronous dispatcher returns false for a method it has no row for; deleting a render
    // belongs to the synchronous one only.
    EXPECT_FALSE(window->tryDispatchAsync("bounce.deleteRender", {}, [](const juce::var&) {}, {}));
}

TEST_F(BounceWindow, TheTimerPushesMixAndStemProgressInTheirOwnForms)
{
    fake.install(window->getBounceManager());
    trackWithClip("one");
    trackWithClip("two");

    auto mix = dispatch("bounce.mix", jsonObject({ { "tailSeconds", 0.0 } }));
    ASSERT_TRUE(runMessageLoopUntil([&] { return fake.state->started == 1; }));
    // Half-way lies below the cap near the end, so the pushed position must be exactly half of the
    // total.
    fake.state->latest.load()->progress = 0.5f;
    // Fewer pushes than ticks are expected: six ticks bring a single one.
    ticks(6);
    const auto mixPushes = pushed(scripts, "bounceMixProgress");
    ASSERT_EQ(mixPushes.size(), 1);
    EXPECT_EQ(keysOf(mixPushes[0]), "currentSeconds,totalSeconds");
    EXPECT_DOUBLE_EQ((double) mixPushes[0]["currentSeconds"], 0.5 * (double) mixPushes[0]["totalSeconds"]);
    fake.state->finish = true;
    ASSERT_TRUE(runMessageLoopUntil([&] { return mix.answered(); }));
    // All the fake's renders share this flag; left set, the first stem would finish as soon as it
    // started and there would be no running state to look at.
    fake.state->finish = false;

    // Clears the mix pushes so that the check for none during the stems looks at this bounce
    // alone.
    scripts.clear();
    auto stems = dispatch("bounce.tracks", jsonObject({ { "outputDirectory", (temp / "stems").getFullPathName() } }));
    ASSERT_TRUE(runMessageLoopUntil([&] { return fake.state->started == 2; }));
    ticks(6);
    const auto fromCallback = pushed(scripts, "bounceProgress");
    // The two forms differ by one key: only the timer's push carries overallProgress.
    ASSERT_EQ(fromCallback.size(), 2); // the callback's, then the timer's
    EXPECT_EQ(keysOf(fromCallback[0]), "currentTrackIndex,totalTracks,currentTrackName");
    EXPECT_EQ(keysOf(fromCallback[1]), "currentTrackIndex,totalTracks,currentTrackName,overallProgress");
    EXPECT_TRUE(pushed(scripts, "bounceMixProgress").isEmpty());

    // The flag stays set this time, so the second track's render ends right after it starts and
    // one setting completes both stems.
    fake.state->finish = true;
    ASSERT_TRUE(runMessageLoopUntil([&] { return stems.answered(); }));
    EXPECT_EQ(stems.first()["tracks"].size(), 2);
}

TEST_F(BounceWindow, AReplacementHoldsNewBouncesOff)
{
    auto ready = dispatch("session.prepareReplacement");
    ASSERT_TRUE(runMessageLoopUntil([&] { return ready.answered(); }));
    EXPECT_EQ(juce::JSON::toString(ready.first(), true), R"({"ready": true})");
    // The edit has no clips yet, and the answer is still the hold's, not some complaint about the
    // content.
    EXPECT_EQ(dispatch("bounce.mix").error(), "The session is being replaced; try again in a moment");
    EXPECT_TRUE(window->prepareForEditReplacement()); // the replacement begins: the hold ends
    trackWithClip("after");
    auto mix = dispatch("bounce.mix");
    ASSERT_TRUE(runMessageLoopUntil([&] { return mix.answered(); }, 60000));
    EXPECT_TRUE((bool) mix.first()["success"]) << juce::JSON::toString(mix.first());
}

TEST_F(BounceWindow, DeletingTheWindowWhileARenderHangsEndsInTime)
{
    auto& bounces = window->getBounceManager();
    fake.install(bounces);
    // Deleting the window waits for the worker, so this time-out has to be short for the bound on
    // the elapsed time below to mean anything.
    bounces.workerTimeoutMs = 200;
    fake.state->letCancelEnd = false; // the render ignores its cancel

    auto mix = dispatch("bounce.mix");
    ASSERT_TRUE(runMessageLoopUntil([&] { return fake.state->started == 1; }));
    const auto before = juce::Time::getMillisecondCounterHiRes();
    window.reset();
    EXPECT_LT(juce::Time::getMillisecondCounterHiRes() - before, (double) tarnvelle::test::scaledMs(10000));
    // No loop runs between the deletion and this check, so the pending request must be answered
    // during the deletion.
    ASSERT_EQ(mix.count(), 1u);
    EXPECT_EQ(mix.error(), "Bounce cancelled");

    // The abandoned thread still polls the shared state; releasing it and waiting for its end
    // keeps it from running on into later tests.
    fake.state->letCancelEnd = true;
    ASSERT_TRUE(runMessageLoopUntil([&] { return fake.state->ended == 1; }));
    runMessageLoopFor(50); // the let-go reaper's message finds nobody
}

// Uses no fixture because the marker must be on disk before the window is constructed, and the
// window fixture makes its own window first.
TEST(BounceWindowNotices, AMarkerLeftByACrashIsNoticedOnceAtStart)
{
    const auto folder = juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory).getChildFile("Tarnvelle Pro");
    folder.createDirectory();
    folder.getChildFile("plugin-measurement-pedal.json")
        .replaceWithText(R"({"mode": "wholeList", "plugins": [{"identifier": "/p/Echo.vst3", "name": "Echo"}]})");

    useWebViewTestHost();
    auto window = std::make_unique<MainWindow>("Tarnvelle Pro");
    const auto first = window->dispatchCommand("app.takeStartupNotices", {}, {});
    ASSERT_EQ(first.size(), 1);
    EXPECT_EQ(first[0]["code"].toString(), "measurement-plugin-crashed");
    // The message names the plug-in by the marker's name field and gives its format, here VST3 for
    // an identifier ending in .vst3.
    EXPECT_TRUE(first[0]["message"].toString().contains("a copy of Echo (VST3). Echo still plays"));
    // Taking the notices empties the list, so a second request gets none.
    EXPECT_EQ(window->dispatchCommand("app.takeStartupNotices", {}, {}).size(), 0);
    // The marker is used up while its finding is kept in the blocklist, so another start would not
    // report the same crash from it.
    EXPECT_FALSE(folder.getChildFile("plugin-measurement-pedal.json").exists());
    EXPECT_TRUE(folder.getChildFile("plugin-measurement-blocklist.json").existsAsFile());
    window.reset();
}
