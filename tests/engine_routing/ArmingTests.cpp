// Arming and input monitoring: the refusals, output "none" disarming, the
// disarm when the session loses its audio input, and low-latency monitoring.
#include "RoutingFixture.h"

#include "tests/engine_devices/SessionDeviceFixture.h"

using namespace tarnvelle::test;

namespace
{
// Adds nothing to the fixture; it gives these tests a suite name of their own.
struct ArmingTest : public RoutingFixture
{
};
} // namespace

TEST_F(ArmingTest, RefusalsNameTheTrackAndChangeNoFlag)
{
    const auto a = make("Vox");
    // One refusal: the input and output routes to set, and the exact sentence expected for them.
    struct Case
    {
        juce::var in, out;
        juce::String message;
    };
    // With both routes missing, one sentence names both, input first. A "disconnected" output
    // counts as No Output just as "none" does.
    const std::vector<Case> cases {
        { route("none"), route("disconnected"),
          "Vox can't be record-enabled because it has No Input and No Output. Choose an input for Vox with the Input "
          "menu on its track and an output for Vox with the Output menu on its mixer strip, then record-enable it again." },
        { route("device"), route("none"),
          "Vox can't be record-enabled because it has No Output. Choose an output for Vox with the Output menu on its "
          "mixer strip, then record-enable it again." },
        { route("none"), route("master"),
          "Vox can't be record-enabled because it has No Input. Choose an input for Vox with the Input menu on its "
          "track, then record-enable it again." },
    };
    for (const auto& c : cases)
    {
        // Both routes are set again for every case, so nothing carries over from the one before.
        input(a, c.in);
        output(a, c.out);
        const auto result = manager.setTrackArm(a, true);
        EXPECT_EQ(result["error"]["code"].toString(), "VALIDATION");
        EXPECT_EQ(errorMessage(result), c.message);
        // The engine's own flag is read as well, since an error answer alone would not show that
        // the track stayed unarmed.
        EXPECT_FALSE(manager.isTrackArmed(EngineManager::nativeKeyOf(t(a))));
    }

    // Disarming is never refused; an unknown track answers nothing.
    EXPECT_FALSE((bool) manager.setTrackArm(a, false)["isArmed"]);
    // An unknown id gives a void value, not an error object, so callers have to tell the two
    // apart.
    EXPECT_TRUE(manager.setTrackArm("404", true).isVoid());
}

TEST_F(ArmingTest, MidiAndBusTracksWithoutInputArmAndOutputNoneDisarms)
{
    const auto m = make("Keys", "midi"), b = make("Bus", "bus"), a = make("A");
    for (auto& id : { m, b })
    {
        // The same "none" input that gets an audio track refused is no obstacle for MIDI and bus
        // tracks.
        input(id, route("none"));
        EXPECT_TRUE((bool) manager.setTrackArm(id, true)["isArmed"]) << id;
    }

    // With no device open at all, a hardware-input track arms.
    ASSERT_TRUE((bool) manager.setTrackArm(a, true)["isArmed"]);
    EXPECT_TRUE(manager.isAudioTrackArmed());
    // Nobody calls setTrackArm here: the route change itself disarms, and the track state it
    // returns already shows that.
    EXPECT_FALSE((bool) output(a, route("none"))["isArmed"]);
    // Keys and Bus were armed above and never disarmed, so this query must leave out MIDI and bus
    // tracks.
    EXPECT_FALSE(manager.isAudioTrackArmed());

    // An input route of "none" on an audio track disarms it too.
    output(a, route("master"));
    // Arming works again only because the output went back to master first; without an output it
    // would be refused.
    manager.setTrackArm(a, true);
    EXPECT_FALSE((bool) input(a, route("none"))["isArmed"]);
}

namespace
{
struct ArmingSessionTest : public SessionDeviceFixture
{
    juce::String make(const juce::String& name)
    {
        return engine().createTrack("audio", name, 1000, {}, {}, {}, 1).getProperty("id", {}).toString();
    }

    // The session's device keeps running without its input.
    void loseInput()
    {
        // Starts from the current setup and clears only the input name, so the output device and
        // the rate stay as they were.
        auto setup = framework().getAudioDeviceSetup();
        setup.inputDeviceName = {};
        framework().setAudioDeviceSetup(setup, true);
    }
};
} // namespace

TEST_F(ArmingSessionTest, LosingTheInputDisarmsHardwareTracksOnceAndNotWhileATakeRuns)
{
    juce::StringArray healthNotices;
    // Collects every notice as code and message, so the test can check both the wording and how
    // many were sent.
    engine().getAudioInputHealth().noticeCallback = [&](const AudioInputHealth::Notice& n) {
        healthNotices.add(n.code + ": " + n.message);
    };
    ASSERT_EQ(open("In", "Out", 44100.0)["success"], juce::var(true));

    const auto a = make("A"), b = make("B"), c = make("C");
    for (auto& id : { a, b, c })
        ASSERT_TRUE((bool) engine().setTrackArm(id, true)["isArmed"]);

    // A take in progress keeps them armed.
    engine().getAudioInputHealth().recordingStarted(true);
    loseInput();
    // This sync is what disarms tracks that lost their input. During a take it must leave them
    // armed, and it may not send a notice either, as the count of one below would then be wrong.
    engine().syncTrackInputAssignments(false);
    EXPECT_TRUE(engine().isAudioTrackArmed());
    engine().getAudioInputHealth().recordingStopped(false, 1.0);

    // The same call as before, and only the take has ended in between, so the disarm was put off
    // and not lost.
    engine().syncTrackInputAssignments(false);
    EXPECT_FALSE(engine().isAudioTrackArmed());
    // Three tracks are disarmed but one notice is sent, with their names joined as "A, B and C".
    ASSERT_EQ(healthNotices.size(), 1);
    EXPECT_EQ(healthNotices[0],
              "tracks-disarmed-no-input: Tarnvelle Pro has no audio input now, so A, B and C are no longer "
              "record-enabled. Choose an input device in Audio > Input, then record-enable them again.");

    // Arming now is refused with the no-audio-input sentence, also in the track JSON.
    const auto refused = engine().setTrackArm(a, true);
    EXPECT_EQ(refused["error"]["message"].toString(),
              "A can't be record-enabled because Tarnvelle Pro has no audio input. Choose an input device in "
              "Audio > Input, then record-enable it again.");
    // Compared with the answer from setTrackArm itself, so the track JSON and the refusal cannot
    // drift apart in wording.
    EXPECT_EQ(engine().serializeTrack(*engine().findTrackById(a))["recordEnableRefusal"], refused["error"]["message"]);
}

TEST_F(ArmingSessionTest, AutoLowLatencyMonitoringFollowsArmingAndPlayback)
{
    ASSERT_EQ(open("In", "Out", 44100.0)["success"], juce::var(true));
    const auto a = make("A");
    auto& edit = *engine().getEdit();

    engine().setTrackArm(a, true);
    EXPECT_FALSE(edit.getLowLatencyMonitoring());   // the setting is off by default

    engine().writeAppSetting("autoLowLatencyMonitoring", true);
    // The test asks for the update itself after writing the setting. The later changes come from
    // play(), stop() and setTrackArm() without such a call.
    engine().updateLowLatencyMonitoringState();
    EXPECT_TRUE(edit.getLowLatencyMonitoring());

    engine().play();
    // The track is still armed here, so arming alone is not enough: plain playback switches the
    // mode off until stop() brings it back.
    EXPECT_FALSE(edit.getLowLatencyMonitoring());   // playing without recording
    engine().stop();
    EXPECT_TRUE(edit.getLowLatencyMonitoring());

    engine().setTrackArm(a, false);
    // The setting is still on, so it is the loss of the last armed track that ends the mode.
    EXPECT_FALSE(edit.getLowLatencyMonitoring());
}
