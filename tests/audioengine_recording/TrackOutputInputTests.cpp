// A track's output used as another track's input: listed after the device
// inputs, heard in step with the listener's own clips while monitored,
// recorded sample-exact, and safe against circles and deleted tracks.
#include "tests/audioengine_devices/DeviceFixture.h"
#include "tests/audioengine_playback/TestDelayPlugin.h"

#include "audioengine/devices/TrackOutputInputDevice.h"
#include "audioengine/recording/EditInputDevices.h"

using namespace audioengine;
using namespace audioengine::test;

namespace
{
float sourceRamp (int, int i) { return 0.1f + 0.8f * (float) i / 192000.0f; }
} // namespace

struct TrackOutputInputTest : public DeviceFixture
{
    PacedAudioDevice* device = nullptr;

    void SetUp() override
    {
        registerBuiltInPluginType<TestDelayPlugin> (engine);
        // Without a count-in, recording starts at the position the test sets, which the expected
        // ramp values depend on.
        engine.getPropertyStorage().setProperty ("countInMode", 0);
        PacedAudioDeviceType::Options options;
        options.rates = { 48000.0 };
        options.bufferSizes = { 480 };
        // Both latencies are non-zero so that a device round trip of 16 + 32 = 48 samples, wrongly
        // applied to a track's output, would show up in the take's offset.
        options.inputLatency = 16;
        options.outputLatency = 32;
        device = openPaced (options, 48000, 480);
        ASSERT_NE (device, nullptr) << openError;
        devices().setMidiInputProvider ([]
        {
            juce::Array<juce::MidiDeviceInfo> inputs;
            inputs.add (juce::MidiDeviceInfo ("Keys", "keys"));
            return inputs;
        });
    }

    // Inserts at slot 0 through a plug-in state tree. Each call adds another plug-in, so calling
    // it twice on a track doubles the delay to 600 samples.
    static void addDelay (AudioTrack& track)
    {
        juce::ValueTree v (IDs::PLUGIN);
        v.setProperty (IDs::type, TestDelayPlugin::xmlTypeName, nullptr);
        track.getPluginList().insertPlugin (v, 0, nullptr);
    }

    // A mono clip at start whose only non-zero sample is its first.
    void addImpulse (AudioTrack& track, double start, float value)
    {
        // The counter gives every impulse its own file name, so a second clip doesn't overwrite
        // the audio of the first.
        auto file = writeWav ("impulse" + juce::String (++files), 48000, 1, 48000, [value] (int, int i) { return i == 0 ? value : 0.0f; });
        track.insertWaveClip ("impulse", file, { range (start, start + 1.0), {} });
    }

    // The instance belongs to the edit, while the device is what gets assigned. Callers allocate
    // the playback context beforehand, as the input list is empty until then.
    static InputDeviceInstance& instanceFor (Edit& edit, InputDevice& device)
    {
        return edit.getTransport().getEditInputDevices().getInstanceStateForInputDevice (device);
    }

    // Plays from zero and answers the non-silent left-channel samples.
    std::map<int, float> playAndListen (Edit& edit, int blocks)
    {
        // Changes to targets, arming and monitoring are put into the graph before the transport
        // starts, so the first block already plays with them.
        edit.getTransport().dispatchPendingRebuild();
        edit.getTransport().play();
        std::map<int, float> heard;

        // The map's key is the sample count since play began, which equals edit time here because
        // playback starts at zero. The literal 480 has to match the block size opened in SetUp:
        // block 101, index 120 becomes 48600.
        for (int b = 0; b < blocks; ++b)
        {
            device->step (1);
            auto& out = device->getLastOutput();

            for (int i = 0; i < out.getNumSamples(); ++i)
                if (std::abs (out.getSample (0, i)) > 1.0e-6f)
                    heard[b * 480 + i] = out.getSample (0, i);
        }

        edit.getTransport().stop();
        return heard;
    }

    int files = 0;
};

TEST_F (TrackOutputInputTest, TrackOutputsAreListedAfterTheDeviceInputsAndFollowTheirTracks)
{
    auto& edit = newEdit();
    auto lead = addTrack (edit);
    auto bass = addTrack (edit);
    lead->setName ("Lead");
    bass->setName ("Bass");
    EXPECT_TRUE (edit.getAllInputDevices().isEmpty());   // no playback context yet

    ASSERT_TRUE (edit.getTransport().ensureContextAllocated());
    devices().getWaveInDevice (1)->setEnabled (false);

    std::vector<InputDevice::Type> types;
    juce::StringArray names;
    for (auto* instance : edit.getAllInputDevices())
    {
        types.push_back (instance->owner.getDeviceType());
        names.add (instance->owner.getName());
    }

    // The stereo pair and the second mono (the first mono is disabled), Keys
    // and all_midi_in, then each track's audio and MIDI outputs.
    using T = InputDevice::Type;
    EXPECT_EQ (types, (std::vector<T> { T::physicalAudio, T::physicalAudio, T::physicalMidi, T::virtualMidi,
                                        T::trackAudioOutput, T::trackMidiOutput, T::trackAudioOutput, T::trackMidiOutput }));
    // Four device inputs come first and each track adds two entries, audio then MIDI, so the
    // tracks' audio outputs sit at 4 and 6.
    EXPECT_EQ (names[4], "Lead");
    EXPECT_EQ (names[6], "Bass");
    // The devices take their names from the track at the time of asking, so a rename shows without
    // the list being rebuilt by the test.
    lead->setName ("Lead Vox");
    EXPECT_EQ (lead->getWaveInputDevice()->getName(), "Lead Vox");
    EXPECT_EQ (lead->getMidiInputDevice()->getName(), "Lead Vox");

    struct Case { const char* name; InputDevice* device; EditItemID target; bool accepted; };
    // Only an ordinary track other than the source is accepted, and only for the audio output. The
    // raw ID in the fourth case is one that no track of this small edit is expected to have.
    const Case cases[] = {
        { "another track", lead->getWaveInputDevice(), bass->itemID, true },
        { "its own track", lead->getWaveInputDevice(), lead->itemID, false },
        { "a MIDI output", lead->getMidiInputDevice(), bass->itemID, false },
        { "no such track", lead->getWaveInputDevice(), EditItemID::fromRawID (987654321), false },
        { "the master", lead->getWaveInputDevice(), edit.getMasterTrack()->itemID, false },
    };

    for (auto& c : cases)
    {
        // The audio cases share one instance. The first case's accepted target matters after the
        // loop, where input-only monitoring is switched on for that same track.
        auto& instance = instanceFor (edit, *c.device);
        auto result = instance.setTarget (c.target);
        EXPECT_EQ (result.wasOk(), c.accepted) << c.name;
        EXPECT_EQ (instance.getTargets().contains (c.target), c.accepted) << c.name;
        // A refusal has to say why, so an empty message fails the case; an accepted target needs
        // none.
        EXPECT_TRUE (c.accepted || result.getErrorMessage().isNotEmpty()) << c.name;
    }

    // A deleted track's outputs leave the list; the edit goes on playing.
    instanceFor (edit, *lead->getWaveInputDevice()).setInputOnlyMonitoring (bass->itemID, true);
    // The test's own reference keeps the track object alive after deletion, so its device pointer
    // can still be compared with the owners that remain.
    edit.deleteTrack (lead.get());
    EXPECT_TRUE (edit.getTransport().getEditInputDevices().getDevicesForTargetTrack (*bass).isEmpty());
    auto remaining = edit.getAllInputDevices();
    // Eight entries less the deleted track's audio and MIDI outputs.
    EXPECT_EQ (remaining.size(), 6);
    for (auto* instance : remaining)
        EXPECT_NE (&instance->owner, (InputDevice*) lead->getWaveInputDevice());
    // Drops the test's reference before playing, so playback has to manage without it.
    lead = nullptr;
    playAndListen (edit, 3);
}

TEST_F (TrackOutputInputTest, AMonitoringTrackHearsAnotherTracksOutputInStepWithItsOwnClips)
{
    // The source plays through a 300-sample delay and sends its output
    // nowhere, so it reaches the master only through the listening track; a
    // silent feeder with 600 samples of delay makes the listener wait longer.
    struct Case { const char* name; std::function<void (InputDeviceInstance&, AudioTrack& source, AudioTrack& listener)> setUp; bool hearsSource; };
    // Monitoring is decided in two places: the mode sits on the source's output device, while
    // arming and input-only monitoring are set on the instance for each target. The rows turn on
    // one route at a time, then show that mode off beats arming and that muting the source
    // silences even input-only monitoring.
    const Case cases[] = {
        { "input-only monitoring", [] (InputDeviceInstance& i, AudioTrack&, AudioTrack& l) { i.setInputOnlyMonitoring (l.itemID, true); }, true },
        { "automatic while armed", [] (InputDeviceInstance& i, AudioTrack&, AudioTrack& l) { i.setRecordingEnabled (l.itemID, true); }, true },
        { "monitor mode on", [] (InputDeviceInstance& i, AudioTrack& s, AudioTrack&)
          { s.getWaveInputDevice()->setMonitorMode (WaveInputDevice::MonitorMode::on); juce::ignoreUnused (i); }, true },
        { "assigned only", [] (InputDeviceInstance&, AudioTrack&, AudioTrack&) {}, false },
        { "monitor mode off", [] (InputDeviceInstance& i, AudioTrack& s, AudioTrack& l)
          {
              s.getWaveInputDevice()->setMonitorMode (WaveInputDevice::MonitorMode::off);
              i.setRecordingEnabled (l.itemID, true);
          }, false },
        { "muted source", [] (InputDeviceInstance& i, AudioTrack& s, AudioTrack& l)
          {
              i.setInputOnlyMonitoring (l.itemID, true);
              s.setMute (true);
          }, false },
    };

    for (auto& c : cases)
    {
        auto& edit = newEdit();
        auto source = addTrack (edit);
        auto listener = addTrack (edit);
        addDelay (*source);
        source->getOutput().setOutputByName (TrackOutput::noOutputName);
        addImpulse (*source, 1.0, 0.5f);
        addImpulse (*listener, 1.0, 0.25f);
        auto feeder = addTrack (edit);
        addDelay (*feeder);
        addDelay (*feeder);
        feeder->getOutput().setOutputToTrack (listener.get());

        // This has to come before instanceFor, since inputs are listed only once the edit has a
        // context.
        edit.getTransport().ensureContextAllocated();
        auto& instance = instanceFor (edit, *source->getWaveInputDevice());
        ASSERT_TRUE (instance.setTarget (listener->itemID).wasOk()) << c.name;
        c.setUp (instance, *source, *listener);

        // 110 blocks reach sample 52800, past the expected impulse at 48600. Any copy that arrived
        // early or late within that span would add a second entry to the map.
        auto heard = playAndListen (edit, 110);
        ASSERT_EQ (heard.size(), 1u) << c.name;   // one impulse: the two line up
        auto [at, value] = *heard.begin();
        // The feeder's two delays make the listener wait 600 samples, so its own clip at 48000
        // comes out at 48600. The source is already 300 late and has to be held back another 300
        // to land on the same sample.
        EXPECT_EQ (at, 48000 + 2 * TestDelayPlugin::delaySamples) << c.name;
        // 0.5 from the source and 0.25 from the listener add up to 0.75. When the source isn't
        // heard, the listener's 0.25 is left alone.
        EXPECT_NEAR (value, c.hearsSource ? 0.75f : 0.25f, 1.0e-5f) << c.name;

        edit.getTransport().freePlaybackContext();
    }
}

TEST_F (TrackOutputInputTest, ATrackOutputIsRecordedOntoAnotherTrackInStepWithItsContent)
{
    auto& edit = newEdit();
    auto source = addTrack (edit);
    auto recorder = addTrack (edit);
    addDelay (*source);
    source->setName ("Synth");
    recorder->setName ("Print");
    source->insertWaveClip ("ramp", writeWav ("ramp", 48000, 1, 192000, sourceRamp), { range (0.0, 4.0), {} });
    // The mask is set on a hardware input although the take comes from a track's output. The
    // folder and name checks below show that it applies there as well.
    devices().getWaveInDevice (0)->setRecordingFileMask ((temp / "takes").getChildFile ("%edit%_%track%_Take_%take%").getFullPathName());

    auto& transport = edit.getTransport();
    transport.ensureContextAllocated();
    auto& instance = instanceFor (edit, *source->getWaveInputDevice());
    ASSERT_TRUE (instance.setTarget (recorder->itemID).wasOk());
    instance.setRecordingEnabled (recorder->itemID, true);
    transport.setPosition (TimePosition::fromSeconds (1.0));
    transport.dispatchPendingRebuild();

    transport.record();
    ASSERT_TRUE (transport.isRecording()) << warnings().joinIntoString ("; ");
    EXPECT_TRUE (instance.isRecording (recorder->itemID));

    // 100 blocks of 480 samples are exactly one second of transport time.
    for (int b = 0; b < 100; ++b)
    {
        if (b % 25 == 0)
            juce::Thread::sleep (5);   // lets the take writer keep up, as it would live
        device->step (1);
    }

    transport.stop (false);
    ASSERT_EQ (transport.getLastRecordedClips().size(), 1);
    auto* clip = dynamic_cast<WaveAudioClip*> (transport.getLastRecordedClips()[0].get());
    ASSERT_NE (clip, nullptr);
    EXPECT_EQ (clip->getClipTrack(), (ClipTrack*) recorder.get());
    EXPECT_EQ (clip->getAudioFile().getParentDirectory(), temp / "takes");
    EXPECT_TRUE (clip->getAudioFile().getFileName().startsWith ("Untitled_Print_Take_1"));
    // No device round trip: the take sits where the source's content was.
    EXPECT_NEAR (clip->getPosition().getStart().inSeconds(), 1.0, 1e-12);
    EXPECT_NEAR (clip->getPosition().offset.inSeconds(), 0.0, 1e-12);

    juce::WavAudioFormat wav;
    // The stream is released to the reader, and the true flag has it deleted if no reader can be
    // made.
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (clip->getAudioFile().createInputStream().release(), true));
    ASSERT_NE (reader, nullptr);
    // The source clip is mono, but a track's output is taken as a stereo pair with the ramp on
    // both sides.
    EXPECT_EQ (reader->numChannels, 2u);
    // What the delayed source had produced by the stop: one second less its latency.
    ASSERT_EQ (reader->lengthInSamples, 48000 - TestDelayPlugin::delaySamples);
    juce::AudioBuffer<float> taken (2, (int) reader->lengthInSamples);
    reader->read (&taken, 0, taken.getNumSamples(), 0, true, true);

    // The take began at 1.0 s, so sample 0 must hold the ramp's value at 48000, which is 0.3. The
    // tolerance is about half a ramp step, so a shift of one sample fails. The stride of 997
    // shares no factor with the block size and lands at varying places within blocks.
    for (int j = 0; j < taken.getNumSamples(); j += 997)
        for (int ch = 0; ch < 2; ++ch)
            ASSERT_NEAR (taken.getSample (ch, j), sourceRamp (0, 48000 + j), 2e-6) << ch << " " << j;
}

TEST_F (TrackOutputInputTest, TwoTracksMonitoringEachOtherAreBrokenNotHung)
{
    // The logger has to exist before the graph is built, or the message about the cycle would be
    // missed.
    CapturingLogger log;
    auto& edit = newEdit();
    auto a = addTrack (edit);
    auto b = addTrack (edit);
    addImpulse (*a, 0.5, 0.5f);
    edit.getTransport().ensureContextAllocated();

    auto& fromA = instanceFor (edit, *a->getWaveInputDevice());
    auto& fromB = instanceFor (edit, *b->getWaveInputDevice());
    fromA.setTarget (b->itemID);
    fromB.setTarget (a->itemID);
    // Monitoring in both directions closes the circle; with one of these calls alone there would
    // be nothing to break.
    fromA.setInputOnlyMonitoring (b->itemID, true);
    fromB.setInputOnlyMonitoring (a->itemID, true);

    // A's impulse reaches the master directly and once more through B;
    // B's output never comes back round into A.
    auto heard = playAndListen (edit, 60);
    ASSERT_EQ (heard.size(), 1u);
    // 0.5 s is sample 24000. The direct 0.5 and the copy through the other track coincide there
    // and sum to 1.0, and a further trip round would raise the level or add another entry.
    EXPECT_EQ (heard.begin()->first, 24000);
    EXPECT_NEAR (heard.begin()->second, 1.0f, 1.0e-5f);
    EXPECT_TRUE (log.contains ("Engine: a routing cycle was broken"));
}
