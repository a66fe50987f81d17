// Hand-backs: a control that automation stops driving keeps the value the
// automation left it at; live writes hold their written value; and the MIDI
// rows reach the keyboard and the thru track.
#include "SendsFixture.h"

#include "plugins/builtin/effects/TarnvelleChannelPan.h"

using namespace tarnvelle::test;
namespace props = tarnvelle::props;

namespace
{
// Lanes here hold a single point at 0 ms, so their value is the same at any playhead position and
// the value handed back can be foretold. Tests clear events just before the step they examine, so
// the list then shows what that step alone sent.
struct HandbackTest : public SendsFixture
{
    static juce::var lane(const juce::String& id, const juce::String& trackId, const juce::String& json, double value)
    {
        // The json argument is the text of the target object and is spliced into a larger one. It
        // has to be valid JSON, since the lines below use the parsed object without checking it.
        auto l = juce::JSON::parse(R"({"target": )" + json + "}");
        l.getDynamicObject()->setProperty("id", id);
        l.getDynamicObject()->setProperty("trackId", trackId);
        l.getDynamicObject()->setProperty(
            "points", juce::Array<juce::var> { jsonObject({ { "position", jsonObject({ { "millis", 0 } }) }, { "value", value } }) });
        return l;
    }

    juce::var setLane(const juce::var& l) { return call("automation.setLane", jsonObject({ { "lane", l } })); }
    void bypass(const juce::String& id) { call("automation.setBypass", jsonObject({ { "laneId", id }, { "bypassed", true } })); }
};
} // namespace

TEST_F(HandbackTest, TrackControlsKeepTheirLastAutomatedValues)
{
    make("1");
    manager.setTrackGain("1", 0.0);
    setLane(lane("v", "1", R"({"type": "TRACK", "parameterId": "volume"})", -3.2));
    setLane(lane("p", "1", R"({"type": "TRACK", "parameterId": "pan"})", 0.4));
    setLane(lane("m", "1", R"({"type": "TRACK", "parameterId": "mute"})", 1.0));
    events.clear();

    // Bypassing one lane hands back its control alone. The pan and mute lanes play on until the
    // mode is switched off further down.
    bypass("v");
    EXPECT_NEAR(audioengine::volumeFaderPositionToDB(t("1").getVolumePlugin()->volParam->getCurrentBaseValue()), -3.2, 1e-4);
    EXPECT_EQ(events, juce::StringArray { "handback" });

    // Stops the two remaining lanes together, so one call hands back both the pan and the mute.
    manager.setTrackAutomationMode("1", "off");
    EXPECT_NEAR(t("1").getVolumePlugin()->getPan(), 0.4f, 1e-6);
    EXPECT_TRUE(manager.handbackPanTrackIds.contains("1"));
    EXPECT_TRUE((bool) t("1").state[props::tvUserMuted]) << "the lane ended muting";
    EXPECT_TRUE(t("1").isMuted(false));
    auto* panner = t("1").getPluginList().findFirstPluginOfType<tarnvelle::TarnvelleChannelPan>();
    ASSERT_NE(panner, nullptr);
    // Once handed back, the mute is held by the track's own mute. The panner's mute parameter
    // returns to 0, so the track is not muted in two places.
    EXPECT_EQ(panner->trackMute->getCurrentValue(), 0.0f);

    // Back in read mode the lanes play again over the handed-back settings.
    manager.setTrackAutomationMode("1", "read");
    EXPECT_FALSE(t("1").isMuted(false));
}

TEST_F(HandbackTest, AControlStillDrivenByAnotherLaneIsNotHandedBack)
{
    make("1");
    manager.setTrackGain("1", 0.0);
    setLane(lane("a", "1", R"({"type": "TRACK", "parameterId": "volume"})", -20.0));
    // Both lanes target the same volume parameter, so bypassing the first leaves the second in
    // charge.
    setLane(lane("b", "1", R"({"type": "TRACK", "parameterId": "volume"})", -10.0));

    bypass("a");
    // The base value is still the 0 dB set at the start, neither the -20 of the bypassed lane nor
    // the -10 of the playing one.
    EXPECT_NEAR(audioengine::volumeFaderPositionToDB(t("1").getVolumePlugin()->volParam->getCurrentBaseValue()), 0.0, 1e-4);
}

TEST_F(HandbackTest, InsertValuesAreLimitedAndSnappedAndSendsGetTheirSettings)
{
    make("1"), make("10", "bus", 2);
    auto insert = t("1").getPluginList().insertPlugin(audioengine::Plugin::create("BITCRUSHER"), 0);
    ASSERT_NE(insert, nullptr);
    insert->state.setProperty(props::tvAppInsertId, "fx", nullptr);
    send("1", "10", { { "sendId", "s" } });
    auto& sendPlugin = *sends.findSendById("s");
    ASSERT_TRUE(sendPlugin.state[props::tvSendChannelPans].toString().isNotEmpty());
    sendPlugin.state.setProperty(props::tvSendChannelPans, "", nullptr);

    // 1000 lies far above the parameter's range and 7.4 between two whole steps. The hand-back has
    // to bring them to 16 and 7 before it writes them.
    setLane(lane("i", "1", R"({"type": "INSERT", "insertId": "fx", "parameterId": "bitDepth"})", 1000.0));
    setLane(lane("j", "1", R"({"type": "INSERT", "insertId": "fx", "parameterId": "sampleRateReduction"})", 7.4));
    setLane(lane("l", "1", R"({"type": "SEND", "sendId": "s", "parameterId": "level"})", -18.0));
    setLane(lane("r", "1", R"({"type": "SEND", "sendId": "s", "parameterId": "pan", "channelIndex": 1})", -0.75));
    setLane(lane("q", "1", R"({"type": "SEND", "sendId": "s", "parameterId": "mute"})", 1.0));
    int hostWrites = 0;
    // The hook has to run the write it is given, or the insert would never get its value. The
    // count shows that the two insert values pass through it and the three send values do not.
    manager.runUnderHostEdit = [&](std::function<void()> write) { ++hostWrites; write(); };
    events.clear();

    // Suspension stops all five lanes in one call, and a single handback event, followed by one
    // transportState, covers them.
    call("automation.setSuspended", jsonObject({ { "suspended", true } }));

    EXPECT_EQ(insert->getAutomatableParameterByID("bitDepth")->getCurrentBaseValue(), 16.0f);
    EXPECT_EQ(insert->getAutomatableParameterByID("sampleRateReduction")->getCurrentBaseValue(), 7.0f);
    EXPECT_EQ(hostWrites, 2);
    EXPECT_EQ(manager.handbackInsertIds, juce::StringArray { "fx" });
    EXPECT_NEAR(sendPlugin.getGainDb(), -18.0f, 1e-3);
    // The lane names channel index 1, so -0.75 lands in the second entry and the first is 0. The
    // send's overall pan is left at 0 as well.
    EXPECT_EQ(sendPlugin.state[props::tvSendChannelPans].toString(), "0," + juce::String(-0.75));
    EXPECT_EQ((double) sendPlugin.state[props::tvSendPan], 0.0);
    EXPECT_EQ(sendPlugin.panRParam->getCurrentValue(), -0.75f);
    EXPECT_TRUE((bool) sendPlugin.state[props::tvSendUserMuted]);
    EXPECT_FALSE(sendPlugin.isEnabled());
    // A muted send is held by switching the plugin off, so its mute parameter goes back to 0, as
    // with the track mute.
    EXPECT_EQ(sendPlugin.muteParam->getCurrentValue(), 0.0f);
    EXPECT_EQ(events, (juce::StringArray { "handback", "transportState" })) << events.joinIntoString(",");
}

TEST_F(HandbackTest, ALiveWriteHoldsItsValueUntilTheClosingLane)
{
    make("1");
    const auto volumeLane = [](double value) { return lane("v", "1", R"({"type": "TRACK", "parameterId": "volume"})", value); };
    setLane(volumeLane(-20.0));
    auto& volume = *t("1").getVolumePlugin()->volParam;
    events.clear();

    // The lane still says -20 while the value being written is -6. The curve is bypassed so that
    // its point can't pull the parameter back during the write.
    const auto applied = call("automation.setLaneDuringWrite", jsonObject({ { "lane", volumeLane(-20.0) }, { "previewValue", -6 } }));
    EXPECT_EQ(juce::JSON::toString(applied, true), R"({"applied": true})");
    EXPECT_TRUE(volume.getCurve().isBypassed());
    EXPECT_NEAR(audioengine::volumeFaderPositionToDB(volume.getCurrentValue()), -6.0, 1e-4);
    EXPECT_TRUE(events.isEmpty()) << "a live write hands nothing back";

    // A flag is no written value: the earlier one holds.
    call("automation.setLaneDuringWrite", jsonObject({ { "lane", volumeLane(-20.0) }, { "previewValue", true } }));
    EXPECT_TRUE(volume.getCurve().isBypassed());
    EXPECT_NEAR(audioengine::volumeFaderPositionToDB(volume.getCurrentValue()), -6.0, 1e-4);

    // An ordinary setLane ends the write: the bypass is lifted and the curve's one point drives
    // the volume again.
    setLane(volumeLane(-20.0));
    EXPECT_FALSE(volume.getCurve().isBypassed());
    EXPECT_EQ(volume.getCurve().getNumPoints(), 1);
}

TEST_F(HandbackTest, MidiRowsReachTheKeyboardAndTheThruTrack)
{
    make("1"), make("2", "midi");
    juce::StringArray calls;
    tarnvelle::commands::MidiCommands::Hooks hooks;
    // The hooks capture the list and the fixture by reference, so both have to outlive the command
    // object made from them.
    hooks.keyboardNoteOn = [&](int pitch, int velocity) { manager.virtualMidiNoteOn(pitch, velocity); };
    hooks.previewNote = [&](const juce::String& id, int pitch, int velocity, int ms) {
        calls.add("preview " + id + " " + juce::String(pitch) + " " + juce::String(velocity) + " " + juce::String(ms));
    };
    hooks.pushRegionList = [&](bool live) { calls.add(live ? "regionList live" : "regionList"); };
    tarnvelle::commands::MidiCommands midi(manager, hooks);

    // An empty track id is accepted, while the audio track below is refused. The instrument track
    // has to be set before the note is sent, as the note is looked for in that track's queue.
    EXPECT_EQ(juce::JSON::toString(midi.dispatch("midi.setThruTrack", jsonObject({ { "trackId", "" } })), true), R"({"success": true})");
    const auto audio = midi.dispatch("midi.setThruTrack", jsonObject({ { "trackId", "1" } }));
    EXPECT_EQ(errorCode(audio), "NOT_FOUND");
    EXPECT_EQ(errorMessage(audio), "Instrument track not found");
    EXPECT_EQ(juce::JSON::toString(midi.dispatch("midi.setThruTrack", jsonObject({ { "trackId", "2" } })), true), R"({"success": true})");

    // Pitch 200 is limited to 127 and velocity 0 raised to 1. The lower limit matters because a
    // MIDI note-on with velocity 0 means note-off, and isNoteOn would then be false.
    EXPECT_TRUE((bool) midi.dispatch("midi.virtualNoteOn", jsonObject({ { "pitch", 200 }, { "velocity", 0 } })));
    juce::MidiMessage m;
    ASSERT_TRUE(t("2").getLiveMidiFifo().pop(m));
    EXPECT_TRUE(m.isNoteOn());
    EXPECT_EQ(m.getNoteNumber(), 127);
    EXPECT_EQ(m.getVelocity(), 1);

    EXPECT_TRUE((bool) midi.dispatch("midi.previewNote", {}));
    // Without parameters the preview falls back to pitch 60, velocity 100 and 200 ms. The track id
    // is empty, which leaves two spaces in the recorded text.
    EXPECT_EQ(calls, (juce::StringArray { "regionList live", "preview  60 100 200" }));
    EXPECT_FALSE(tarnvelle::commands::MidiCommands::handles("midi.bogus"));
    EXPECT_FALSE(tarnvelle::commands::MixCommands::handles("mix.bogus"));
}
