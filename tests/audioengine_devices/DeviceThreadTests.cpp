// Hand-overs between a clocked device thread and the message thread: contexts
// reallocated and callbacks removed and destroyed while blocks run. Under the
// thread sanitizer these show any use after detach or removal.
#include "DeviceFixture.h"

#include <thread>

using namespace audioengine;
using namespace audioengine::test;

using DeviceThreadTest = DeviceFixture;

namespace
{
bool waitForDeviceSamples (PacedAudioDevice& d, juce::int64 atLeast)
{
    for (int i = 0; i < 10000 && d.getSamplesCalledBack() < atLeast; ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    return d.getSamplesCalledBack() >= atLeast;
}
} // namespace

TEST_F (DeviceThreadTest, ContextsAndCallbacksLeaveWhileTheDeviceThreadRuns)
{
    auto& edit = newEdit();
    addTrack (edit)->insertWaveClip ("c", constantStereo (0.5f, 48000, 4.0), { range (0.0, 4.0), {} });

    PacedAudioDeviceType::Options options;
    options.paced = true;
    auto* device = openPaced (options, 48000, 64);
    ASSERT_NE (device, nullptr) << openError;

    auto& transport = edit.getTransport();
    transport.play();

    for (int round = 0; round < 20; ++round)
    {
        // A callback destroyed at once after removal is never called again.
        auto extra = std::make_unique<ConstantCallback> (0.1f);
        devices().addAudioCallback (extra.get());
        ASSERT_TRUE (waitForDeviceSamples (*device, device->getSamplesCalledBack() + 64));
        devices().removeAudioCallback (extra.get());
        extra.reset();

        // A reallocated context detaches the old one first.
        ASSERT_TRUE (transport.ensureContextAllocated (true));
        transport.play();
        ASSERT_TRUE (waitForDeviceSamples (*device, device->getSamplesCalledBack() + 64));
    }

    EXPECT_TRUE (transport.isPlaying());
    EXPECT_GT (transport.getPosition().inSeconds(), 0.0);
    transport.freePlaybackContext();
    devices().closeDevices();
}

TEST_F (DeviceThreadTest, AConsumerDestroyedRightAfterRemovalIsNeverCalledAgain)
{
    PacedAudioDeviceType::Options options;
    options.paced = true;
    auto* device = openPaced (options, 48000, 64);
    ASSERT_NE (device, nullptr) << openError;
    device->setInputGenerator ([] (int, juce::int64 i) { return (float) (i % 100) / 100.0f; });
    ASSERT_GT (devices().getNumWaveInDevices(), 0);
    auto* input = devices().getWaveInDevice (0);

    struct Consumer : public WaveInputDevice::Consumer
    {
        void acceptInputBuffer (const InputBufferView& v) override { frames += v.numFrames; }
        juce::int64 frames = 0;   // written on the device thread only, read after removal
    };

    juce::int64 total = 0;

    for (int round = 0; round < 20; ++round)
    {
        auto consumer = std::make_unique<Consumer>();
        ASSERT_TRUE (input->addConsumer (consumer.get()));
        ASSERT_TRUE (waitForDeviceSamples (*device, device->getSamplesCalledBack() + 128));
        input->removeConsumer (consumer.get());
        total += consumer->frames;
        consumer.reset();
    }

    EXPECT_GT (total, 0);
    devices().closeDevices();
}
