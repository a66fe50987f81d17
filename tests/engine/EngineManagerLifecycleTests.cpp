// The engine manager as an object: construction, edit replacement, graph
// holds, settings, click files and shutdown.
#include "EngineFixture.h"

#include "audioengine/plugins/PluginManager.h"
#include "diagnostics/DiagnosticManager.h"
#include "engine/AudioFormats.h"
#include "engine/MetronomeClick.h"
#include "settings/AppSettings.h"
#include "tests/support/MessageLoop.h"

using namespace tarnvelle::test;

namespace
{
// The peak and the RMS meter share the type "level", so one set counts as two and a set added
// twice would count as four.
int countLevelMeters(audioengine::PluginList& list)
{
    int n = 0;
    for (auto* p : list.getPlugins())
        if (p->getPluginType() == "level")
            ++n;
    return n;
}
} // namespace

// A track, a bus and an armed entry are put in place first, so the empty tables at the end show
// that the replacement cleared them.
TEST_F(EngineManagerFixture, ReplacingTheEditTwiceLeavesOneEmptyEditWithOneSetOfMasterMeters)
{
    create();
    manager.createBusTrack({}, {}, 2);
    // The key "x" belongs to no track, so deleting tracks one by one would leave it behind. The
    // whole table has to be cleared.
    manager.armedTracks["x"] = true;
    auto generation = manager.editGeneration;

    manager.createNewEdit();
    manager.createNewEdit();

    // The comparison is relative because the fixture's constructor has already created one edit.
    EXPECT_EQ(manager.editGeneration, generation + 2);
    EXPECT_TRUE(audioengine::getAudioTracks(edit()).isEmpty());
    EXPECT_TRUE(manager.busTrackKeys.empty());
    EXPECT_TRUE(manager.armedTracks.empty());
    EXPECT_EQ(countLevelMeters(edit().getMasterPluginList()), 2); // the peak and the RMS meter, once each
    EXPECT_EQ(manager.getAllTracks().size(), 1); // the master only
    EXPECT_NEAR(edit().getMasterVolumePlugin()->getVolumeDb(), 0.0f, 1e-4f);
    EXPECT_TRUE(edit().areClickTrackBarsEmphasised());
    EXPECT_NEAR(edit().getClickTrackVolume(), 0.7f, 1e-6f);
    EXPECT_TRUE(edit().getAutomationReadEnabled());
    EXPECT_FALSE(edit().getAutomationWriteEnabled());
    // The playback context is there without a call to play.
    EXPECT_TRUE(edit().getTransport().isPlayContextActive());
}

TEST_F(EngineManagerFixture, ReplacingTheEditStopsPlaybackAndEndsABulkEditWithoutARebuild)
{
    ASSERT_TRUE(manager.play());
    auto* oldEdit = manager.getEdit();
    // The hold is tied to the old edit's transport, so it must not survive the replacement of that
    // edit.
    manager.bulkEditHold = std::make_unique<audioengine::TransportControl::ReallocationInhibitor>(oldEdit->getTransport());

    manager.createNewEdit();

    EXPECT_EQ(manager.bulkEditHold, nullptr);
    EXPECT_FALSE(edit().getTransport().isPlaying());
    // The hold on the old transport must not carry over: the new transport is free to build its
    // graph.
    EXPECT_TRUE(edit().getTransport().isAllowedToReallocate());
}

TEST_F(EngineManagerFixture, HydrationHoldEndsOnceAndDeinitialisesTheDeferredPluginsNoGraphUses)
{
    // Without a hold nothing happens, also with a rebuild asked for.
    edit().getTransport().dispatchPendingRebuild();
    // Pending work is dispatched before the count is read and again after the call, so a rebuild
    // left over from setup is not mistaken for one that the call asked for.
    auto rebuildsBefore = edit().getTransport().getNumRebuilds();
    manager.endHydrationGraphHold("no hydration in progress", true);
    edit().getTransport().dispatchPendingRebuild();
    EXPECT_EQ(edit().getTransport().getNumRebuilds(), rebuildsBefore);

    auto json = create();
    auto* meter = track(json)->getPluginList().findFirstPluginOfType<audioengine::LevelMeterPlugin>();
    ASSERT_NE(meter, nullptr);
    // Initialised by hand, so that the later checks can tell a plugin that was left running from
    // one that was deinitialised.
    meter->baseClassInitialise({ {}, 44100.0, 512 });
    audioengine::Plugin::Ptr alreadyDone = track(json)->getVolumePlugin();
    // This meter is created in the plugin cache but put on no track, so no graph can contain it.
    auto unplaced = edit().getPluginCache().createNewPlugin(audioengine::LevelMeterPlugin::create());
    unplaced->baseClassInitialise({ {}, 44100.0, 512 });

    manager.hydrationGraphHold = std::make_unique<audioengine::TransportControl::ReallocationInhibitor>(edit().getTransport());
    // The list mixes a plugin on a track, one on no track, and the volume plugin, which this test
    // does not initialise itself. Ending the hold has to cope with all three.
    manager.deferredPluginDeinits = { meter, unplaced, alreadyDone };
    // Holding the inhibitor object is what blocks reallocation; releasing it in
    // endHydrationGraphHold lifts the block.
    EXPECT_FALSE(edit().getTransport().isAllowedToReallocate());

    manager.endHydrationGraphHold("page reload", true);
    EXPECT_EQ(manager.hydrationGraphHold, nullptr);
    EXPECT_TRUE(manager.deferredPluginDeinits.empty());
    EXPECT_TRUE(meter->isInitialised());   // the live graph runs it
    EXPECT_FALSE(unplaced->isInitialised());
    EXPECT_TRUE(edit().getTransport().isAllowedToReallocate());
    // The rebuild asked for by the second argument is left pending and not carried out inside the
    // call.
    EXPECT_TRUE(edit().getTransport().isRebuildPending());
}

// Shutdown starts from a playing transport and is then repeated, when the edit is already gone.
TEST_F(EngineManagerFixture, ShutdownTwiceIsHarmlessAndLeavesNoEdit)
{
    manager.play();
    manager.prepareToShutdown();
    EXPECT_TRUE(manager.shutdownPrepared);
    EXPECT_EQ(manager.getEdit(), nullptr);

    manager.prepareToShutdown();
    EXPECT_EQ(manager.getEdit(), nullptr);

    // Every operation answers as without an edit.
    EXPECT_FALSE(manager.play());
    // The answers differ in shape: a void state, an error object from createTrack, an empty list,
    // a null host, a zero time and plain false. Callers have to test for the right one.
    EXPECT_TRUE(manager.getTransportState().isVoid());
    EXPECT_TRUE(manager.createTrack("audio", {}, -1, {}, {}, {}, 0).getProperty("error", {}).isObject());
    EXPECT_EQ(manager.getAllTracks().size(), 0);
    // The id 999 finds the master track while an edit exists, so null here shows that the lookup
    // checks for the edit first.
    EXPECT_EQ(manager.findInsertHostById("999"), nullptr);
    EXPECT_EQ(manager.ticksToTime(960), 0.0);
    EXPECT_FALSE(manager.allocatePlaybackContextUnlessRendering());
}

// Two separate guards are covered: the manager's own renderInProgress flag and the render count
// kept by the edit. Either one keeps play from starting.
TEST_F(EngineManagerFixture, AllocationDuringARenderIsRefusedAndRemembered)
{
    manager.renderInProgress = true;
    EXPECT_FALSE(manager.allocatePlaybackContextUnlessRendering());
    // The refused request is noted in this flag, so it is not lost while the render runs.
    EXPECT_TRUE(manager.allocateAfterRender);
    EXPECT_FALSE(manager.play());
    manager.renderInProgress = false;

    // The increment must be matched by a decrement, or play would stay refused for this edit.
    edit().incrementRenderCount();
    EXPECT_FALSE(manager.play());
    edit().decrementRenderCount();
    EXPECT_TRUE(manager.play());
}

TEST_F(EngineManagerFixture, BehavioursAnswerTheProgramsLimits)
{
    auto& behaviour = manager.getEngineBehaviour();
    EXPECT_EQ(behaviour.getMinimumLoopRecordingLength(), 1.0);
    auto limits = behaviour.getEditLimits();
    EXPECT_EQ(limits.maxNumTracks, 400);
    EXPECT_EQ(limits.maxClipsInTrack, 1500);
    EXPECT_EQ(limits.maxPluginsOnClip, 5);
    EXPECT_EQ(limits.maxPluginsOnTrack, 64);
    EXPECT_EQ(limits.maxNumMasterPlugins, 16);

    // The warning goes in through the engine and is read back through the manager, so both have to
    // reach the same UI behaviour object.
    manager.getEngine().getUIBehaviour().showWarningMessage("Recording is only possible with an input");
    EXPECT_EQ(manager.getUIBehaviour().getLastWarning(), "Recording is only possible with an input");

    // This is the type name that track plugin lists report for the channel panner, so the engine
    // must be able to create a plugin from it.
    EXPECT_TRUE(manager.getEngine().getPluginManager().canCreate("channelpan"));
}

// Order matters because JUCE's format manager goes through its formats in the order of
// registration, and two entries here are WAV formats.
TEST(AudioFormats, RegisteredInOrderWithWavAsDefault)
{
    juce::AudioFormatManager formats;
    registerTarnvelleAudioFormats(formats, true);

    juce::StringArray names;
    for (int i = 0; i < formats.getNumKnownFormats(); ++i)
        names.add(formats.getKnownFormat(i)->getFormatName());

    // Joining the names checks their number, spelling and order in one comparison.
    EXPECT_EQ(names.joinIntoString("|"), "WAV file|WAV file (64-bit float)|AIFF file|FLAC file|Ogg-Vorbis file|MP3 file");
    EXPECT_EQ(formats.getDefaultFormat()->getFormatName(), "WAV file");
}

// The test writes nothing itself: the files and both settings have to be there once the fixture
// has built its manager.
TEST_F(EngineManagerFixture, ClickFilesAreWrittenAndBecomeEngineSettings)
{
    auto folder = metronomeClickFolder();
    auto big = folder.getChildFile("click-big.wav");
    ASSERT_TRUE(big.existsAsFile());
    ASSERT_TRUE(folder.getChildFile("click-little.wav").existsAsFile());

    auto& storage = manager.getEngine().getPropertyStorage();
    EXPECT_EQ(storage.getProperty("clickTrackSampleBig").toString(), big.getFullPathName());
    // The file is called "little" while the setting says "Small"; both spellings have to be kept.
    EXPECT_EQ(storage.getProperty("clickTrackSampleSmall").toString(),
              folder.getChildFile("click-little.wav").getFullPathName());

    juce::WavAudioFormat wav;
    // The reader takes over the released stream, and the true argument has the stream deleted if
    // no reader can be made.
    std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(big.createInputStream().release(), true));
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->sampleRate, 48000.0);
    EXPECT_EQ(reader->numChannels, 1u);
    EXPECT_EQ(reader->bitsPerSample, 16u);
    // At 48000 Hz this is about 37.7 ms.
    EXPECT_EQ(reader->lengthInSamples, 1809);

    // The envelope peaks at 0.5 after 1 ms and is silent after 31 ms.
    juce::AudioBuffer<float> samples(1, 1809);
    reader->read(&samples, 0, 1809, 0, true, false);
    // One millisecond is 48 samples, so the first 200 hold the peak. The bound is 0.4 because the
    // wave need not reach its own maximum exactly where the envelope does.
    EXPECT_GT(samples.getMagnitude(0, 0, 200), 0.4f);
    EXPECT_LE(samples.getMagnitude(0, 0, 1809), 0.5f);
    // Sample 1400 lies at about 29.2 ms, slightly before the silent part, and the tolerance covers
    // the rest of the decay. The 409 samples run to the end of the file.
    EXPECT_NEAR(samples.getMagnitude(0, 1400, 409), 0.0f, 1e-4f);
}

TEST(MetronomeClick, AnUnwritableFolderLeavesNoFile)
{
    TempFolder temp;
    // A plain file stands where the folder should be, so writing below it fails whatever rights
    // the test process has.
    auto blocker = temp.write("blocker", "not a folder");
    EXPECT_TRUE(writeMetronomeClickWav(blocker, "click-big.wav", 880.0).isEmpty());
    EXPECT_FALSE(blocker.getChildFile("click-big.wav").exists());
}

TEST_F(EngineManagerFixture, WriteAppSettingSetsAndRemovesAKey)
{
    manager.writeAppSetting("tarnvelleRequestedOutputDevice", "Out 1");
    ASSERT_NE(manager.getAppSettings(), nullptr);
    EXPECT_EQ(manager.getAppSettings()->getValue("tarnvelleRequestedOutputDevice"), "Out 1");

    // A void value means removal, not an empty entry.
    manager.writeAppSetting("tarnvelleRequestedOutputDevice", juce::var());
    EXPECT_FALSE(manager.getAppSettings()->containsKey("tarnvelleRequestedOutputDevice"));
    // The settings are opened again, so the removal has to show there as well as in the manager's
    // own object.
    EXPECT_FALSE(tarnvelle::settings::openAppSettings()->containsKey("tarnvelleRequestedOutputDevice"));
}

// The callbacks are called directly, so the test needs neither a real change message nor a wait
// for the timer.
TEST_F(EngineManagerFixture, DeviceChangeTimerOnlyRunsWhileTheSessionAudioIsOpen)
{
    manager.changeListenerCallback(nullptr);
    EXPECT_FALSE(manager.isTimerRunning());

    manager.sessionAudioOpen = true;
    manager.changeListenerCallback(nullptr);
    EXPECT_TRUE(manager.isTimerRunning());

    // No input device listed yet: not ready, and the timer is armed again.
    manager.timerCallback();
    EXPECT_FALSE(manager.deviceSetupReady);
    EXPECT_TRUE(manager.isTimerRunning());
    // Stopped by hand, because the callback keeps arming the timer while no device is ready.
    manager.stopTimer();
}

TEST_F(EngineManagerFixture, DropoutNoticeNeedsOpenAudioAndIsNotRaisedWhileRecording)
{
    int notices = 0;
    manager.onNotice = [&](auto&, auto&, auto&) { ++notices; };

    manager.handleDropoutNotice(1); // session audio closed
    manager.sessionAudioOpen = true;
    manager.handleDropoutNotice(2); // the monitor saw a recording
    // The session counts as open, but no device was opened, so there is no buffer size to report.
    manager.handleDropoutNotice(1); // no current device

    EXPECT_EQ(notices, 0);
    // Suppressed calls must not use up the one notice of a session.
    EXPECT_FALSE(manager.dropoutNoticeGiven);
}

// The diagnostic manager is shared by the whole process, so the test first puts it into a known
// state and a folder of its own.
TEST_F(EngineManagerFixture, TransportFollowerKeepsTheDiagnosticStateInStep)
{
    TempFolder diagnosticsFolder;
    auto& diagnostics = DiagnosticManager::instance();
    diagnostics.initialise(diagnosticsFolder.file());
    diagnostics.setAppState("idle", false);

    ASSERT_TRUE(manager.play());
    // The follower reacts through the message loop, so the loop has to run before the new state
    // can be seen.
    EXPECT_TRUE(runMessageLoopUntil([&] { return diagnostics.getAppState() == "playing"; }));
    EXPECT_TRUE(manager.getTransportFollower().isTimerRunningForTests());

    manager.pause();
    EXPECT_TRUE(runMessageLoopUntil([&] { return diagnostics.getAppState() == "idle"; }));
    EXPECT_FALSE(manager.getTransportFollower().isTimerRunningForTests());

    // A state the follower does not own is never overwritten.
    diagnostics.setAppState("quitting", false);
    manager.play();
    // Called directly instead of waiting for the timer, so the check below cannot pass merely
    // because the follower had not run yet.
    manager.getTransportFollower().evaluate();
    EXPECT_EQ(diagnostics.getAppState(), "quitting");
    // Replacing the edit ends playback, and this path must leave the foreign state alone too.
    manager.createNewEdit();
    EXPECT_EQ(diagnostics.getAppState(), "quitting");
}
