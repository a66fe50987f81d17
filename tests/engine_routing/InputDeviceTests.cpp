// Input devices and the MIDI record settings: audio inputs enabled by the
// open channels with the project's take mask, and the settings read by name.
#include "tests/engine_devices/SessionDeviceFixture.h"

#include "tests/engine/EngineFixture.h"

#include "audioengine/devices/WaveInputDevice.h"

using namespace tarnvelle::test;

namespace
{
// Returns the MIDI record settings as the transport state reports them, on one line of JSON, so a
// test can compare the whole set at once and notice a field that changed unasked. The settings
// test sends good and bad input through the setter and compares this echo, then starts a take and
// a new edit. The device test opens a single input channel, enables the wave inputs and checks
// which are on and where their takes go.
juce::String midiRecordEcho(EngineManager& manager)
{
    return juce::JSON::toString(manager.getTransportState()["midiRecord"], true);
}
} // namespace

TEST_F(EngineManagerFixture, MidiRecordSettingsAreReadByNameAndUnknownValuesChangeNothing)
{
    const auto defaults = midiRecordEcho(manager);
    EXPECT_EQ(defaults, R"({"merge": false, "mergeReleaseMode": "touch", "waitForNote": false, "inputFilter": {"mode": "all", "types": []}})");

    // Covers an unknown word, wrong value types, and roots that aren't objects. The setter reports
    // success for all of them, so only the unchanged echo proves that the input was ignored.
    for (auto* text : { R"({"mergeReleaseMode": "hold"})", R"({"mergeReleaseMode": 0, "inputFilter": "notes"})",
                        R"({"inputFilter": {"mode": 1, "types": "notes"}})", R"([1, 2])", R"("merge")" })
    {
        EXPECT_EQ(juce::JSON::toString(manager.setMidiRecordSettings(juce::JSON::parse(text)), true), R"({"success": true})") << text;
        EXPECT_EQ(midiRecordEcho(manager), defaults) << text;
    }

    // Of the four entries two remain: the second "notes" is a duplicate and "sysex" is not an
    // accepted type. The order of the rest is kept.
    manager.setMidiRecordSettings(juce::JSON::parse(R"({"inputFilter": {"types": ["notes", "notes", "pitchBend", "sysex"]}})"));
    EXPECT_EQ(manager.midiRecordSettings.inputFilter.types,
              (std::vector<tarnvelle::midirec::MessageType> { tarnvelle::midirec::MessageType::notes,
                                                              tarnvelle::midirec::MessageType::pitchBend }));
    // Fields left out keep their value: the types from the previous call survive although this
    // filter names only a mode.
    manager.setMidiRecordSettings(juce::JSON::parse(R"({"inputFilter": {"mode": "only"}, "merge": true, "waitForNote": true})"));
    EXPECT_EQ(midiRecordEcho(manager), R"({"merge": true, "mergeReleaseMode": "touch", "waitForNote": true, "inputFilter": {"mode": "only", "types": ["notes", "pitchBend"]}})");

    // A take keeps the settings it started with; the echo shows the current ones.
    manager.beginMidiTakeSettings();
    manager.setMidiRecordSettings(juce::JSON::parse(R"({"merge": false})"));
    // The take goes on with merge on, while the transport state already shows the false set after
    // it began.
    EXPECT_TRUE(manager.effectiveMidiRecordSettings().merge);
    EXPECT_FALSE((bool) manager.getTransportState()["midiRecord"]["merge"]);

    manager.createNewEdit();
    EXPECT_EQ(midiRecordEcho(manager), defaults);
    EXPECT_FALSE(manager.activeMidiRecordSettings.has_value());
}

namespace
{
struct InputDeviceSessionTest : public SessionDeviceFixture
{
    audioengine::WaveInputDevice* wave(const juce::String& name)
    {
        auto& devices = engine().getEngine().getDeviceManager();
        for (int i = 0; i < devices.getNumWaveInDevices(); ++i)
            if (devices.getWaveInDevice(i)->getName() == name)
                return devices.getWaveInDevice(i);
        return nullptr;
    }
};
} // namespace

TEST_F(InputDeviceSessionTest, OnlyInputsWhoseChannelsAreOpenAreEnabledAndTakesGoToTheProject)
{
    ASSERT_EQ(open("In", "Out", 44100.0)["success"], juce::var(true));
    auto setup = framework().getAudioDeviceSetup();
    // JUCE ignores the channel bits below while the default channels are in use, so this has to be
    // off for the single channel to take effect.
    setup.useDefaultInputChannels = false;
    setup.inputChannels.clear();
    setup.inputChannels.setBit(0);
    framework().setAudioDeviceSetup(setup, true);
    // Runs the pending device update at once; otherwise the lookups below could still see the
    // inputs of the old channel setup.
    engine().getEngineAudioDevices().handleUpdateNowIfNeeded();

    TempFolder project;
    engine().sessionProjectFile = project / "song.tvs";
    engine().enableAllWaveInputDevices();

    auto* pair = wave("In");
    auto* mono = wave("In (1)");
    ASSERT_NE(pair, nullptr);
    ASSERT_NE(mono, nullptr);
    EXPECT_FALSE(pair->isEnabled());
    EXPECT_TRUE(mono->isEnabled());
    // The folder lies beside the project file, and the percent fields stay unexpanded in the mask.
    EXPECT_EQ(mono->getRecordingFileMask(),
              (project / "audio-files").getChildFile("%edit%_%track%_Take_%take%").getFullPathName());
    EXPECT_EQ(engine().getPreferredInputDeviceName(), "In (1)");

    engine().sessionProjectFile = juce::File();
    // The mask is written when inputs are enabled, so the call is repeated after the project file
    // changes. Without a project the mask is emptied.
    engine().enableAllWaveInputDevices();
    EXPECT_EQ(mono->getRecordingFileMask(), juce::String());
}
