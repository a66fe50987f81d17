// Track input assignment on the stepped test device: monitored inputs heard,
// the record gate while playing, replacement notices and "inputUsing", and
// MIDI inputs with the thru track and their warnings.
#include "tests/engine_devices/SessionDeviceFixture.h"

#include "audioengine/devices/MidiInputDevice.h"
#include "audioengine/plugins/builtin/VolumeAndPanPlugin.h"
#include "audioengine/model/EditUtilities.h"
#include "audioengine/recording/EditInputDevices.h"

using namespace tarnvelle::test;

namespace
{
// Drives the engine through a stepped device and reads back which input instance feeds a track,
// whether it may record, and what is heard or reported. The fixture turns track ids and device
// names into engine objects, and the tests change routes, arms or monitoring and then look the
// instance up again. Audio tests open a device first, while the MIDI test installs a list of named
// inputs before it makes any track. Notices and warnings are collected as text, so their wording
// and their number are both checked.
struct InputSessionTest : public SessionDeviceFixture
{
    juce::String make(const juce::String& name, const juce::String& type = "audio")
    {
        return engine().createTrack(type, name, 1000, {}, {}, {}, 1).getProperty("id", {}).toString();
    }

    audioengine::AudioTrack& t(const juce::String& id) { return *engine().findTrackById(id); }

    static juce::var deviceRoute(const juce::String& type, const juce::String& source)
    {
        auto* o = new juce::DynamicObject();
        o->setProperty("type", type);
        o->setProperty("sourceId", source);
        return juce::var(o);
    }

    // The instance feeding the track from the named device, if any.
    audioengine::InputDeviceInstance* instanceFor(const juce::String& id, const juce::String& deviceName)
    {
        auto& inputs = engine().getEdit()->getTransport().getEditInputDevices();
        // Only devices already assigned to the track are searched, so a null result means the
        // named device doesn't feed it, even if that device exists.
        for (auto* device : inputs.getDevicesForTargetTrack(t(id)))
            if (device->getName() == deviceName)
                return inputs.findInstance(*device);
        return nullptr;
    }

    void installMidiInputs(juce::StringArray names)
    {
        // The names are captured by value because the device manager keeps the provider after this
        // function has returned. The provider has to be in place before the enable call below,
        // which works on the inputs it lists.
        engine().getEngine().getDeviceManager().setMidiInputProvider([names] {
            juce::Array<juce::MidiDeviceInfo> infos;
            for (auto& n : names)
                infos.add({ n, n.toLowerCase() });
            return infos;
        });
        engine().enableAllMidiInputDevices();
    }

    audioengine::MidiInputDevice* midiInput(const juce::String& name)
    {
        auto& devices = engine().getEngine().getDeviceManager();
        for (int i = 0; i < devices.getNumMidiInDevices(); ++i)
            if (devices.getMidiInDevice(i)->getName() == name)
                return devices.getMidiInDevice(i);
        return nullptr;
    }
};

// The value depends only on the sample position, so a lost or repeated block shows up as a wrong
// step. Sample 250 gives 0.0025, and sample 100000 starts again at 0.
float ramp(juce::int64 sample) { return (float) (sample % 100000) / 100000.0f; }
} // namespace

TEST_F(InputSessionTest, AMonitoredTrackPlaysTheDeviceInput)
{
    ASSERT_EQ(open("In", "Out", 44100.0)["success"], juce::var(true));
    const auto a = make("A");
    // The slope check below allows 1e-6 on a step of 1e-5, so a gain more than about ten percent
    // off unity would fail it. The pan law must therefore not lower the level at the centre.
    t(a).getVolumePlugin()->setPanLaw(0);
    device()->setInputGenerator([](int, juce::int64 s) { return ramp(s); });

    // The generator is already running here, so silence shows that an unmonitored track doesn't
    // pass its input on.
    device()->step(4);
    EXPECT_EQ(device()->getLastOutput().getMagnitude(0, 0, device()->getCurrentBufferSizeSamples()), 0.0f);

    engine().setTrackInputMonitor(a, true);
    // The monitor change reaches the audio graph through a pending rebuild. It is run here so that
    // the next steps already play the new graph.
    engine().getEdit()->getTransport().dispatchPendingRebuild();
    device()->step(4);
    const auto& out = device()->getLastOutput();
    const auto n = device()->getCurrentBufferSizeSamples();
    // Guards the loop below: a silent buffer never rises, so every comparison would be skipped and
    // the test would pass without hearing anything.
    ASSERT_GT(out.getSample(0, n - 1), 0.0f);
    for (int i = 1; i < n; ++i)
        if (out.getSample(0, i) > out.getSample(0, i - 1))   // the ramp wraps only once in 100,000 samples
            EXPECT_NEAR(out.getSample(0, i) - out.getSample(0, i - 1), 1.0f / 100000.0f, 1e-6f) << i;
}

TEST_F(InputSessionTest, ArmedInputsRecordOnlyWhileStoppedOrRecording)
{
    ASSERT_EQ(open("In", "Out", 44100.0)["success"], juce::var(true));
    const auto a = make("A");
    ASSERT_TRUE((bool) engine().setTrackArm(a, true)["isArmed"]);
    auto* instance = instanceFor(a, "In");
    ASSERT_NE(instance, nullptr);
    EXPECT_TRUE(instance->isRecordingEnabled(t(a).itemID));

    engine().play();
    // Plain playback closes the record gate although nobody disarmed the track, and stopping opens
    // it again. The instance is looked up afresh each time, so the check doesn't rely on the
    // earlier pointer still being the assigned one.
    EXPECT_FALSE(instanceFor(a, "In")->isRecordingEnabled(t(a).itemID));
    engine().stop();
    EXPECT_TRUE(instanceFor(a, "In")->isRecordingEnabled(t(a).itemID));
    EXPECT_DOUBLE_EQ(engine().getEdit()->getTransport().getPosition().inSeconds(), 0.0);
}

TEST_F(InputSessionTest, TracksAskingForAClosedInputUseTheOpenOneWithOneHeldNotice)
{
    ASSERT_EQ(open("In", "Out", 44100.0)["success"], juce::var(true));
    const auto a = make("A"), b = make("B"), c = make("C");
    // A and B ask for "Mic" and are armed, so both belong in the notice. C asks for the same
    // device but doesn't listen to it, and its name must stay out of the text.
    for (auto& id : { a, b })
    {
        engine().setTrackInputRouting(id, deviceRoute("device", "Mic"));
        engine().setTrackArm(id, true);
    }
    engine().setTrackInputRouting(c, deviceRoute("device", "Mic"));   // neither armed nor monitored

    EXPECT_EQ(engine().serializeTrack(t(a))["inputUsing"].toString(), "In");
    EXPECT_NE(instanceFor(a, "In"), nullptr);
    EXPECT_TRUE(notices.isEmpty());   // held until the page is ready

    // The first call releases the held notice. The sync and the second call then meet the same
    // replacement again and must not add another, which is why exactly one is expected.
    engine().armTrackInputNotices();
    engine().syncTrackInputAssignments(false);
    engine().armTrackInputNotices();
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices[0], "track-input-replaced: The audio input \"Mic\" isn't open. Tracks \"A\" and \"B\" use the "
                          "session's audio input \"In\" instead. The track's input setting is kept: it uses \"Mic\" "
                          "again when that device is the session's audio input.");
    // The arguments are the wanted device, the device in use and the track names. One name gives
    // "Track ... uses", where the two names above give "Tracks ... use".
    EXPECT_EQ(EngineManager::trackInputReplacedNoticeMessage("X", "Y", { "A" }),
              "The audio input \"X\" isn't open. Track \"A\" uses the session's audio input \"Y\" instead. The track's "
              "input setting is kept: it uses \"X\" again when that device is the session's audio input.");
}

TEST_F(InputSessionTest, MidiTracksTakeTheirInputAndTheThruTrackMonitorsWithoutRecording)
{
    installMidiInputs({ "Pad", "Keys" });
    const auto armedTrack = make("Armed", "midi"), thruTrack = make("Thru", "midi"), audio = make("Audio");

    // An audio track and an unknown id are both refused with false; the thru track has to be an
    // existing MIDI track.
    EXPECT_FALSE(engine().setMidiThruTrack(audio));
    EXPECT_FALSE(engine().setMidiThruTrack("404"));
    ASSERT_TRUE(engine().setMidiThruTrack(thruTrack));
    engine().setTrackInputRouting(armedTrack, deviceRoute("midi", "Keys"));
    ASSERT_TRUE((bool) engine().setTrackArm(armedTrack, true)["isArmed"]);

    auto* keys = instanceFor(armedTrack, "Keys");
    ASSERT_NE(keys, nullptr);
    EXPECT_TRUE(keys->isRecordingEnabled(t(armedTrack).itemID));
    // The thru track has no route of its own and is not armed. It still gets an input, but one
    // that only monitors, so playing through it can't start a take there.
    auto* pad = instanceFor(thruTrack, "Pad");   // the preferred MIDI input
    ASSERT_NE(pad, nullptr);
    EXPECT_FALSE(pad->isRecordingEnabled(t(thruTrack).itemID));
    EXPECT_TRUE(pad->isInputOnlyMonitoring(t(thruTrack).itemID));

    // A note on the input reaches the armed track live.
    juce::MidiMessage drained;
    // Empties the queue first, so the message popped after the note is the one sent by this test
    // and not something left over from arming or routing.
    while (t(armedTrack).getLiveMidiFifo().pop(drained)) {}
    midiInput("Keys")->handleIncomingMidiMessage(juce::MidiMessage::noteOn(1, 64, (juce::uint8) 90));
    ASSERT_TRUE(t(armedTrack).getLiveMidiFifo().pop(drained));
    EXPECT_TRUE(drained.isNoteOn());
    EXPECT_EQ(drained.getNoteNumber(), 64);

    // A failing input warns once, however often the sync runs.
    juce::StringArray warnings;
    engine().onMidiInputWarning = [&](const juce::String& id, const juce::String& code, const juce::String& message) {
        warnings.add(id + " " + code + " " + message);
    };
    engine().setTrackInputRouting(armedTrack, deviceRoute("midi", "Gone"));
    // The route change and this extra sync both deal with the missing input, yet together they
    // must produce a single warning.
    engine().syncTrackInputAssignments(false);
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_EQ(warnings[0], armedTrack + " midi-input-assignment-failed Track 'Armed' could not use MIDI input 'Gone'");
}
