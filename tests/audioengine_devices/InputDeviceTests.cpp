// Input device lists built from the open device's channels, take-file masks,
// input consumers fed sample-exact from the device, and MIDI inputs with their
// listeners and the merged "all_midi_in".
#include "DeviceFixture.h"

#include <thread>

using namespace audioengine;
using namespace audioengine::test;

namespace
{
// Appends the first channel of each block, so left is one unbroken run across blocks. The vector
// has no lock: read it only when no block is running, as after step() has returned.
struct CollectingConsumer : public WaveInputDevice::Consumer
{
    void acceptInputBuffer (const InputBufferView& v) override
    {
        channels = v.numChannels;
        for (int i = 0; i < v.numFrames; ++i)
            left.push_back (v.channels[0][i]);
        calls.fetch_add (1);
    }
    std::vector<float> left;
    int channels = 0;
    std::atomic<int> calls { 0 };
};

// Records the notes and the thread that delivered the last one, without locking; a test must join
// the sending thread before it reads either.
struct CountingListener : public MidiInputDevice::Listener
{
    void handleIncomingMidiMessage (const juce::MidiMessage& m) override
    {
        notes.push_back (m.getNoteNumber());
        thread = std::this_thread::get_id();
    }
    std::vector<int> notes;
    std::thread::id thread;
};

// Each channel climbs with its own slope, so a sample's value reveals both its channel and its
// position: sample 1285 is 0.01285 on channel 0 and 0.0257 on channel 1.
float inputRamp (int channel, juce::int64 i) { return (float) (channel + 1) * (float) i / 100000.0f; }
} // namespace

struct InputDeviceTest : public DeviceFixture
{
    // Opens a device with four input channels, of which the bit string activates some. The output
    // name passed to setupFor has to match one the type offers by default, as options only
    // replaces the input names.
    PacedAudioDevice* openWithInputs (const juce::String& activeInputBits)
    {
        PacedAudioDeviceType::Options options;
        options.numInputChannels = 4;
        options.inputNames = { "Interface" };
        devices().getAudioDeviceManager().addAudioDeviceType (std::make_unique<PacedAudioDeviceType> (options));
        auto setup = setupFor (PacedAudioDeviceType::typeName, "Paced Output", "Interface", 48000, 128);
        // A base-2 channel mask, lowest channel rightmost: "1100" activates channels 3 and 4. It
        // has to be set before the XML is stored.
        setup.setAttribute ("audioDeviceInChans", activeInputBits);
        engine.getPropertyStorage().setXmlProperty ("audio_device_setup", setup);
        openError = devices().initialise (4, 2);
        return dynamic_cast<PacedAudioDevice*> (devices().getAudioDeviceManager().getCurrentAudioDevice());
    }

    juce::StringArray waveNames()
    {
        juce::StringArray names;
        for (int i = 0; i < devices().getNumWaveInDevices(); ++i)
            names.add (devices().getWaveInDevice (i)->getName());
        return names;
    }
};

// Stereo pairs are listed before single channels, and the first pair carries the bare device name.
// With "1111" that gives two pairs and then four monos; with "1100" the one pair is 3+4, so it
// comes first.
TEST_F (InputDeviceTest, WaveInputsFollowTheActiveChannels)
{
    struct Case { const char* bits; juce::StringArray names; };
    const Case cases[] = {
        // Bits read from the highest channel down, as the framework writes them.
        { "11", { "Interface", "Interface (1)", "Interface (2)" } },
        { "1111", { "Interface", "Interface (3+4)", "Interface (1)", "Interface (2)", "Interface (3)", "Interface (4)" } },
        { "1100", { "Interface (3+4)", "Interface (3)", "Interface (4)" } },
    };

    for (auto& c : cases)
    {
        auto* device = openWithInputs (c.bits);
        ASSERT_NE (device, nullptr) << openError;
        EXPECT_EQ (waveNames(), c.names) << c.bits;
        // The default is the first entry, whichever channels are active: for "1100" it is
        // "Interface (3+4)".
        EXPECT_EQ (devices().getDefaultWaveInDeviceID(), devices().getWaveInDevice (0)->getDeviceID());
        EXPECT_EQ (devices().getWaveInDevice (0)->getDeviceType(), InputDevice::physicalAudio);
        devices().closeDevices();
        // Each round registers a new type, so the one just used, last in the list, is taken out
        // after its device has closed. Otherwise the next round would find two types with the same
        // name.
        devices().getAudioDeviceManager().removeAudioDeviceType (devices().getAudioDeviceManager().getAvailableDeviceTypes().getLast());
    }

    EXPECT_EQ (devices().getNumWaveInDevices(), 0);   // nothing open, nothing listed
}

TEST_F (InputDeviceTest, TakeFileMasksCountTakesUpAndEmptyMasksUseTheRecordingFolder)
{
    ASSERT_NE (openWithInputs ("11"), nullptr) << openError;
    auto* input = devices().getWaveInDevice (0);

    input->setRecordingFileMask ((temp / "%edit%_%track%_Take_%take%").getFullPathName());
    auto first = input->getNextTakeFile ("Untitled", "Vox");
    EXPECT_EQ (first.getFileName(), "Untitled_Vox_Take_1.wav");
    // The take number moves on only because this file now exists; asking for a name alone does not
    // use it up.
    ASSERT_TRUE (first.create());
    EXPECT_EQ (input->getNextTakeFile ("Untitled", "Vox").getFileName(), "Untitled_Vox_Take_2.wav");

    // A name cannot lead the take out of its folder.
    EXPECT_EQ (input->getNextTakeFile ("../../etc", "a/b").getParentDirectory(), temp.file());

    // An empty mask switches to the behaviour's default folder with the same name pattern. Take 1
    // is expected there as long as that folder holds no such take yet.
    input->setRecordingFileMask ({});
    auto inDefault = input->getNextTakeFile ("Untitled", "Vox");
    EXPECT_EQ (inDefault.getParentDirectory(), engine.getEngineBehaviour().getDefaultRecordingFolder());
    EXPECT_EQ (inDefault.getFileName(), "Untitled_Vox_Take_1.wav");
}

TEST_F (InputDeviceTest, ConsumersGetEveryInputBlockSampleExactUntilRemoved)
{
    auto* device = openWithInputs ("11");
    ASSERT_NE (device, nullptr) << openError;
    // Set before the first step, so the ramp and the collected samples both start at index 0.
    device->setInputGenerator (inputRamp);

    CollectingConsumer consumer;
    auto* input = devices().getWaveInDevice (0);
    ASSERT_TRUE (input->addConsumer (&consumer));
    device->step (10);

    // Ten blocks of 128 samples make 1280.
    ASSERT_EQ (consumer.left.size(), 1280u);
    EXPECT_EQ (consumer.channels, 2);
    for (int i = 0; i < 1280; ++i)
        ASSERT_EQ (consumer.left[(size_t) i], inputRamp (0, i)) << i;

    // A mono input sees its own channel.
    CollectingConsumer mono;
    // With mask "11" the list is the pair, channel 1, channel 2, so index 2 is the second channel
    // alone.
    devices().getWaveInDevice (2)->addConsumer (&mono);   // "Interface (2)"
    device->step (1);
    ASSERT_EQ (mono.left.size(), 128u);
    // The generator's index runs on across blocks: the eleventh block starts at 1280, and channel
    // 1 of the device arrives as channel 0 of the mono input.
    EXPECT_EQ (mono.left[5], inputRamp (1, 1280 + 5));

    input->removeConsumer (&consumer);
    device->step (3);
    // Ten blocks and then one more before removal; the three steps afterwards add nothing.
    EXPECT_EQ (consumer.calls.load(), 11);

    // Disabled inputs deliver nothing.
    devices().getWaveInDevice (2)->setEnabled (false);
    device->step (1);
    // One block beside the stereo consumer and three after its removal make four; the step with
    // the input disabled adds none.
    EXPECT_EQ (mono.calls.load(), 4);
    // The consumer lives on this test's stack while the device is still open, so it must be
    // unregistered before the scope ends.
    devices().getWaveInDevice (2)->removeConsumer (&mono);
}

TEST_F (InputDeviceTest, MidiInputsReachListenersOnTheCallingThreadAndMergeIntoAllMidiIn)
{
    // Replaces the system's own MIDI listing, so the result does not depend on what is plugged in.
    devices().setMidiInputProvider ([]
    {
        juce::Array<juce::MidiDeviceInfo> inputs;
        inputs.add (juce::MidiDeviceInfo ("Keys A", "keys-a"));
        inputs.add (juce::MidiDeviceInfo ("Keys B", "keys-b"));
        return inputs;
    });

    // Two provided inputs plus the merged one, which is listed last.
    ASSERT_EQ (devices().getNumMidiInDevices(), 3);
    auto* a = devices().getMidiInDevice (0);
    auto* b = devices().getMidiInDevice (1);
    auto* all = devices().getMidiInDevice (2);
    EXPECT_EQ (a->getName(), "Keys A");
    EXPECT_EQ (all->getName(), MidiInputDevice::allMidiInName);
    EXPECT_EQ (all->getDeviceType(), InputDevice::virtualMidi);
    EXPECT_EQ (a->getDeviceType(), InputDevice::physicalMidi);

    CountingListener onA, onAll;
    EXPECT_TRUE (a->addListener (&onA));
    EXPECT_TRUE (a->addListener (&onA));   // a second add changes nothing
    EXPECT_EQ (a->getNumListeners(), 1);
    all->addListener (&onAll);

    // As a device thread would: the listener runs on the calling thread.
    std::thread input ([&]
    {
        a->handleIncomingMidiMessage (juce::MidiMessage::noteOn (1, 60, 0.5f));
        b->handleIncomingMidiMessage (juce::MidiMessage::noteOn (1, 62, 0.5f));
    });
    // Read before join(), which resets the thread object's id. The join also makes the listeners'
    // unlocked fields readable here.
    auto inputThread = input.get_id();
    input.join();

    EXPECT_EQ (onA.notes, (std::vector<int> { 60 }));
    EXPECT_EQ (onA.thread, inputThread);
    EXPECT_EQ (onAll.notes, (std::vector<int> { 60, 62 }));

    // A rescan keeps the inputs that are still there, and their listeners.
    devices().rebuildInputDeviceLists();
    // Compares pointers, not names: the same objects must survive the rescan, since callers and
    // listeners hold on to them.
    EXPECT_EQ (devices().getMidiInDevice (0), a);
    EXPECT_EQ (devices().getMidiInDevice (2), all);
    EXPECT_EQ (devices().getDefaultMidiInDeviceID(), a->getDeviceID());
}
