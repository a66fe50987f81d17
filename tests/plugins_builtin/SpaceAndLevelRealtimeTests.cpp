// Reverb, spreader, tremolo and auto-pan render without allocating or
// locking, including blocks where their settings change.
#include "BuiltinFixture.h"

#include "audioengine/core/RealtimeScope.h"
#include "tests/support/RealtimeCounters.h"

#include <thread>

using namespace tarnvelle;
using namespace tarnvelle::test;
using tarnvelle::test::realtimeAllocations;
using tarnvelle::test::realtimeLocks;

using RealtimeSafetyTest = BuiltinFixture;

// Each effect keeps one instance through all its steps, so the changes add up: the last tremolo
// pass runs with the new waveform, tempo sync and note value together.
TEST_F(RealtimeSafetyTest, SpaceAndLevelEffectsRenderWithoutAllocatingOrLocking)
{
    struct Change
    {
        const char* id;
        float value;
    };

    const std::vector<std::pair<const char*, std::vector<Change>>> types {
        { "REVERB", { { "size", 90 }, { "decay", 5 }, { "predelay", 120 }, { "tailLowCut", 200 }, { "tailHighCut", 4000 } } },
        { "STEREO_SPREADER", { { "delay", 60 }, { "freqSpread", 50 }, { "mix", 40 } } },
        { "TREMOLO", { { "waveform", 2 }, { "tempoSync", 1 }, { "noteValue", 7 } } },
        { "AUTO_PAN", { { "waveform", 1 }, { "tempoSync", 1 }, { "phase", 90 } } },
    };

    const auto in = noise(2, 4096, 0.7f);

    for (auto& [type, changes] : types)
    {
        auto* p = createInitialised(type, 48000.0, 256);
        ASSERT_NE(p, nullptr) << type;

        // Step 0 renders the initial settings, and each later step applies one more change, so the
        // reverb's five changes give six passes.
        for (size_t step = 0; step <= changes.size(); ++step)
        {
            if (step > 0)
                set(*p, changes[step - 1].id, changes[step - 1].value);

            // The buffer copy, the MIDI array and the setting change all come before the counters
            // are read, so their allocations are not counted.
            auto buffer = in;
            audioengine::MidiMessageArray midi(8);
            // The counters are not reset between passes; only the difference from these values
            // counts.
            const int before = realtimeAllocations.load(), locksBefore = realtimeLocks.load();
            // On a thread of its own, as the engine renders: on the message
            // thread the tempo helpers refresh the tempo sections under a lock.
            std::thread renderer(
                [&]
                {
                    audioengine::RealtimeScope scope;
                    // This first call renders 1000 samples, well over the 256 given at creation.
                    // The loop then covers the other 3096 in 25 calls, the last of only 24
                    // samples.
                    p->applyToBuffer({ &buffer, juce::AudioChannelSet::stereo(), 0, 1000, midi, range(0, 0.02), true, false });
                    for (int start = 1000; start < 4096; start += 128)
                        p->applyToBuffer({ &buffer, juce::AudioChannelSet::stereo(), start, std::min(128, 4096 - start), midi,
                                           range(0.02, 0.03), false, true });
                });
            // The lambda holds buffer, midi and scope-local data by reference, so the thread must
            // finish before they go away and before the counters are compared.
            renderer.join();
            EXPECT_EQ(realtimeAllocations.load(), before) << type << " step " << step;
            EXPECT_EQ(realtimeLocks.load(), locksBefore) << type << " step " << step;
        }
    }
}
