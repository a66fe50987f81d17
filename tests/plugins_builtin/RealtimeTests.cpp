// The render path of the built-in effects allocates nothing and takes no
// lock, with telemetry on or off, keyed or not, in pieces or whole; nor do
// renders that apply the track pans themselves.
#include "BuiltinFixture.h"

#include "audioengine/core/RealtimeScope.h"
#include "audioengine/model/AudioTrack.h"
#include "audioengine/plugins/PluginList.h"
#include "audioengine/render/RenderWorkerPool.h"
#include "tests/support/RealtimeCounters.h"

#include <thread>

using namespace tarnvelle;
using namespace tarnvelle::test;
using tarnvelle::test::realtimeAllocations;
using tarnvelle::test::realtimeLocks;

// Named like the engine's own real-time checks.
using RealtimeSafetyTest = BuiltinFixture;

// Each type is rendered on its own inside a RealtimeScope, and the global counters read before and
// after must agree. Settings are changed one at a time between renders, so a failure message names
// the type, the telemetry mask and how many changes that pass had made.
TEST_F(RealtimeSafetyTest, EffectsRenderWithoutAllocatingOrLocking)
{
    struct Change
    {
        const char* id;
        float value;
    };

    // Changes are applied in the order listed and add up: for "channelpan", step 1 renders with
    // panL at 0.2, step 2 with trackMute as well, step 3 with depth too. Reordering a row
    // therefore changes which combinations are rendered.
    const std::vector<std::pair<const char*, std::vector<Change>>> types {
        { "channelpan", { { "panL", 0.2f }, { "trackMute", 1.0f }, { "depth", -4.5f } } },
        { "UTILITY", { { "gain", -6.0f }, { "pan", 30.0f }, { "width", 150.0f } } },
        { "STEREO_IMAGER", { { "width", 50.0f }, { "balance", -20.0f } } },
        { "EQ", { { "band0Enabled", 1.0f }, { "band0Slope", 3.0f }, { "band3Gain", 6.0f }, { "band6Type", 1.0f }, { "band6Enabled", 1.0f } } },
        { "COMPRESSOR", { { "threshold", -40.0f }, { "mix", 50.0f }, { "externalKey", 1.0f } } },
        { "LIMITER", { { "inputGain", 12.0f } } },
        { "DELAY", { { "delayTimeLeft", 500.0f }, { "filterFreq", 300.0f }, { "channelMode", 1.0f } } },
        { "BITCRUSHER", { { "bitDepth", 3.0f }, { "sampleRateReduction", 5.0f } } },
        { "OVERDRIVE", { { "character", 2.0f }, { "tone", 1000.0f } } },
        { "TAPE_SATURATION", { { "character", 0.0f }, { "warmth", 100.0f } } },
        { "GATE", { { "threshold", -10.0f }, { "externalKey", 1.0f } } },
        { "EXPANDER", { { "threshold", -10.0f }, { "mix", 40.0f } } },
        { "DE_ESSER", { { "threshold", -40.0f }, { "frequency", 4000.0f }, { "mode", 1.0f }, { "listen", 1.0f } } },
        { "REVERB", { { "size", 90 }, { "decay", 5 }, { "predelay", 120 }, { "tailLowCut", 200 }, { "tailHighCut", 4000 } } },
        { "STEREO_SPREADER", { { "delay", 60 }, { "freqSpread", 50 }, { "mix", 40 } } },
        { "TREMOLO", { { "waveform", 2 }, { "tempoSync", 1 }, { "noteValue", 7 } } },
        { "AUTO_PAN", { { "waveform", 1 }, { "tempoSync", 1 }, { "phase", 90 } } },
        { "CHORUS", { { "voices", 3 }, { "depth", 100 }, { "delay", 50 } } },
        { "FLANGER", { { "mix", 100 }, { "delay", 20 }, { "feedback", 95 } } },
        { "VIBRATO", { { "waveform", 1 }, { "depth", 100 } } },
        { "PHASER", { { "stages", 4 }, { "mode", 1 }, { "feedback", 95 } } },
        { "AUTO_FILTER", { { "filterType", 2 }, { "mix", 50 }, { "tempoSync", 1 }, { "lfoWaveform", 2 } } },
        { "GUITAR_AMP", { { "ampModel", 3 }, { "cabType", 3 }, { "bass", 90 }, { "gain", 80 }, { "mix", 40 }, { "gateEnabled", 0 } } },
        { "BASS_AMP", { { "ampModel", 0 }, { "cabType", 0 }, { "treble", 10 }, { "master", 0 } } },
        { "SYNTH", { { "arpEnabled", 1 }, { "drift", 100 }, { "dust", 100 }, { "hpfSlope", 24 }, { "lpfSlope", 6 },
                     { "modDestOsc1Pitch", 1 }, { "modDepth", 50 }, { "osc1Shape", 3 } } },
        { "DRUM_MACHINE", { { "kickDrive", 50 }, { "tomDrive", 100 }, { "volume", 30 } } },
        { "INSTRUMENT_SAMPLER", { { "filterCutoff", 3000 }, { "volume1", 20 } } },
        { "DRUM_SAMPLER", { { "masterVolume", 30 }, { "hihatPan", -50 } } },
    };

    // Four channels, two more than the stereo set named in the render calls, so steps that switch
    // on externalKey have signal beyond the main pair.
    auto in = noise(4, 4096, 0.7f);

    for (auto& [type, changes] : types)
    {
        // Prepared for blocks of 256, so the 1000-sample render below is longer than the plug-in
        // was told to expect. Creation and preparation come before the counters are read and may
        // allocate freely.
        auto* p = createInitialised(type, 48000.0, 256);
        ASSERT_NE(p, nullptr) << type;
        p->queueMidiMessage(juce::MidiMessage::noteOn(1, 60, (juce::uint8) 100));

        // The plug-in is not made again for the second mask, so the pass with 31 (the five lowest
        // bits set) starts with every change of the first pass still in force.
        for (unsigned kinds : { 0u, 31u })
        {
            p->setTelemetryKinds(kinds);

            // The bound is inclusive because step 0 makes no change: a row with three changes
            // gives four renders for each mask.
            for (size_t step = 0; step <= changes.size(); ++step)
            {
                if (step > 0)
                    set(*p, changes[step - 1].id, changes[step - 1].value);

                // Rendering writes into the buffer, so each step starts from a fresh copy of the
                // same noise.
                auto buffer = in;
                audioengine::MidiMessageArray midi(8);
                // At 48 kHz, 0.001 s is sample 48, well inside the first render.
                midi.add(juce::MidiMessage::noteOn(1, 64, (juce::uint8) 90), 0.001);
                // Read only after the parameter change, the buffer copy and the MIDI array, none
                // of which belongs to the render path.
                const int before = realtimeAllocations.load(), locksBefore = realtimeLocks.load();
                // On a thread of its own, as the engine renders: on the message
                // thread the tempo helpers refresh the tempo sections under a lock.
                std::thread renderer([&] {
                    // Opened inside the lambda so that it covers the applyToBuffer calls and not
                    // the construction of the thread, which also falls between the two counter
                    // readings.
                    audioengine::RealtimeScope scope;
                    // A long block (split into pieces) and short ones at offsets.
                    p->applyToBuffer({ &buffer, juce::AudioChannelSet::stereo(), 0, 1000, midi, range(0, 0.02), true, false });
                    // The 3096 samples left make 24 blocks of 128 and a last one of 24 at offset
                    // 4072; std::min keeps that one inside the buffer.
                    for (int start = 1000; start < 4096; start += 128)
                        p->applyToBuffer({ &buffer, juce::AudioChannelSet::stereo(), start, std::min(128, 4096 - start), midi,
                                           range(0.02, 0.03), false, true });
                });
                // The lambda holds the buffer and the MIDI array by reference, and the counters
                // are final only once the thread has ended, so the join must come before the
                // checks.
                renderer.join();
                EXPECT_EQ(realtimeAllocations.load(), before) << type << " kinds " << kinds << " step " << step;
                EXPECT_EQ(realtimeLocks.load(), locksBefore) << type << " kinds " << kinds << " step " << step;
            }
        }
    }
}

TEST_F(RealtimeSafetyTest, RendersThatApplyTheTrackPansThemselvesAllocateAndLockNothing)
{
    // Stereo tracks with their pans, as the application's are: one thread
    // passes them straight into the master sum, several slice the runs.
    const auto file = writeWav("stereo", 44100, 2, 44100 * 4, [](int ch, int i) { return 0.2f * std::sin((float) i * (0.01f + 0.003f * (float) ch)); });
    auto& e = edit();
    // The pans cycle through 0, -0.2 and -0.4, so tracks 0, 3 and 6 are set to 0 while the others
    // are off centre.
    for (int i = 0; i < 8; ++i)
    {
        auto track = addTrack(e);
        track->insertWaveClip("s", file, { range(0.0, 4.0), {} });
        auto pan = track->getPluginList().insertPlugin(audioengine::Plugin::create("channelpan"), -1);
        set(*pan, "panL", -0.2f * (float) (i % 3));
    }

    for (const int threads : { 1, 4 })
    {
        // The pool is resized before the counters are read, which keeps the cost of changing its
        // threads out of the comparison.
        engine.getRenderWorkerPool().setThreadCount(threads);
        const auto allocations = realtimeAllocations.load(), locks = realtimeLocks.load();
        auto p = paramsFor(e, 0.0, 4.0);
        p.allowMultipleThreads = threads > 1;
        const auto r = renderEdit(p);
        // Checked before the counts, since a render that stopped early could leave both counters
        // unchanged and pass without having tested anything.
        ASSERT_TRUE(r.error.isEmpty()) << r.error;
        EXPECT_EQ(realtimeAllocations.load() - allocations, 0) << threads << " thread(s)";
        EXPECT_EQ(realtimeLocks.load() - locks, 0) << threads << " thread(s)";
    }
}
