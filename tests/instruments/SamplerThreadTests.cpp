/*
 * Runs a sampler and a drum sampler on two render threads while the test thread keeps swapping
 * their content through state properties, then checks that nothing stays retired. Samples are
 * installed and awaited first, and both instruments are initialised before a thread starts. One
 * atomic flag ends both render loops, and a counter for each shows that it ran. After the joins
 * the test thread renders by itself, so each instrument has one rendering thread at a time.
 */
#include "instruments/TarnvelleDrumSampler.h"
#include "instruments/TarnvelleSampler.h"
#include "tests/instruments/InstrumentFixture.h"
#include "tests/instruments/SampleContentFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tarnvelle::test
{
namespace
{
struct SamplerThreadTest : public InstrumentFixture
{
    SampleContent content;
};

// Renders blocks with notes on its own thread until told to stop.
template <class Instrument>
void renderUntil(Instrument& instrument, std::atomic<bool>& stop, std::atomic<int>& blocks, int note)
{
    juce::AudioBuffer<float> out(2, 256);
    audioengine::MidiMessageArray midi(8);
    // A note starts in block 0 of every four and ends in block 2, so a swap can meet a held note
    // or a released one.
    for (int b = 0; ! stop.load(); ++b)
    {
        out.clear();
        midi.clear();
        if (b % 4 == 0)
            midi.add(juce::MidiMessage::noteOn(1, note, (juce::uint8) 100), 0.0);
        if (b % 4 == 2)
            midi.add(juce::MidiMessage::noteOff(1, note), 0.0);
        audioengine::PluginRenderContext rc(&out, juce::AudioChannelSet::stereo(), 0, 256, midi, InstrumentFixture::range(0, 256 / 48000.0), false, false);
        instrument.applyToBuffer(rc);
        ++blocks;
    }
}
} // namespace

TEST_F(SamplerThreadTest, PublishingReclaimingAndRenderingRunTogether)
{
    content.install("stress-a", { { 60, 48000.0, 1, 2400 } });
    content.install("stress-b", { { 60, 48000.0, 2, 2400, SampleContent::constant(-0.25f) } });
    content.install("drum-kit:stress-kit-a", { { 0 }, { 3 } });
    content.install("drum-kit:stress-kit-b", { { 0 }, { 2 } });
    // Waiting for each id to be ready keeps loading out of the stress loop, which then swaps
    // finished content.
    for (auto* id : { "stress-a", "stress-b", "drum-kit:stress-kit-a", "drum-kit:stress-kit-b" })
    {
        instruments::SampleInstrumentStore::shared().acquire(id);
        ASSERT_EQ(SampleContent::waitFor(id).state, instruments::ContentStatus::ready) << id;
    }

    auto samplerState = audioengine::Plugin::create("INSTRUMENT_SAMPLER");
    samplerState.setProperty("instrument1", "stress-a", nullptr);
    samplerState.setProperty("instrument2", "stress-b", nullptr);
    auto* sampler = create<TarnvelleSampler>("INSTRUMENT_SAMPLER", samplerState);
    auto kitState = audioengine::Plugin::create("DRUM_SAMPLER");
    kitState.setProperty("kit", "stress-kit-a", nullptr);
    auto* kit = create<TarnvelleDrumSampler>("DRUM_SAMPLER", kitState);
    sampler->initialise({ {}, 48000.0, 256 });
    kit->initialise({ {}, 48000.0, 256 });

    std::atomic<bool> stop { false };
    std::atomic<int> samplerBlocks { 0 }, kitBlocks { 0 };
    // The lambdas refer to locals, so both threads must be joined before the test returns. An
    // ASSERT placed before the joins could return early and destroy a joinable std::thread, which
    // ends the process.
    std::thread samplerThread([&] { renderUntil(*sampler, stop, samplerBlocks, 60); });
    std::thread kitThread([&] { renderUntil(*kit, stop, kitBlocks, 46); });

    for (int round = 0; round < 200; ++round)
    {
        const bool odd = (round % 2) == 1;
        sampler->state.setProperty("instrument1", odd ? "stress-b" : "stress-a", nullptr);
        // Odd rounds empty the second slot, so content is also taken away without a successor.
        sampler->state.setProperty("instrument2", odd ? "" : "stress-b", nullptr);
        kit->state.setProperty("kit", odd ? "stress-kit-b" : "stress-kit-a", nullptr);
        runMessageLoopFor(2);
    }

    stop = true;
    samplerThread.join();
    kitThread.join();
    EXPECT_GT(samplerBlocks.load(), 0);
    EXPECT_GT(kitBlocks.load(), 0);

    // Emptied slots and quiet renders leave nothing retired after a tick.
    sampler->state.setProperty("instrument1", "", nullptr);
    sampler->state.setProperty("instrument2", "", nullptr);
    kit->state.setProperty("kit", "", nullptr);
    // Controller 120 is MIDI's All Sound Off, sent so that no voice goes on using the old content.
    for (int b = 0; b < 3; ++b)
    {
        juce::AudioBuffer<float> out(2, 256);
        audioengine::MidiMessageArray midi(8);
        midi.add(juce::MidiMessage::controllerEvent(1, 120, 0), 0.0);
        audioengine::PluginRenderContext rc(&out, juce::AudioChannelSet::stereo(), 0, 256, midi, InstrumentFixture::range(0, 256 / 48000.0), false, false);
        sampler->applyToBuffer(rc);
        kit->applyToBuffer(rc);
    }
    // The wait gives up after its limit; the expectations below then tell which instrument still
    // holds something.
    runMessageLoopUntil([&] { return sampler->retiredCount() == 0 && kit->retiredCount() == 0; }, 2000);
    EXPECT_EQ(sampler->retiredCount(), 0u);
    EXPECT_EQ(kit->retiredCount(), 0u);
    sampler->deinitialise();
    kit->deinitialise();
}
} // namespace tarnvelle::test
