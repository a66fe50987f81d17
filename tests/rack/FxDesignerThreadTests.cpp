// Chains applied on the message thread while another thread processes: the
// rack hand-over must hold no race and never free a rack in use.
#include "tests/plugins_builtin/BuiltinFixture.h"

#include "rack/TarnvelleFxDesigner.h"
#include "tests/support/MessageLoop.h"

#include <thread>

using namespace tarnvelle;
using namespace tarnvelle::test;

using FxDesignerThreadTest = BuiltinFixture;

// The test thread plays the message thread: it applies 300 chains and takes the readings while a
// second thread keeps calling processBlock on the same plugin.
TEST_F(FxDesignerThreadTest, ChainsSwapWhileTheAudioThreadProcesses)
{
    auto* d = createInitialised<TarnvelleFxDesigner>(TarnvelleFxDesigner::xmlTypeName, 44100.0, 256);
    ASSERT_NE(d, nullptr);
    d->setTelemetryKinds(1 | 16);

    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 };
    // The lambda holds d, stop and blocks by reference, so the thread must be joined before they
    // go out of scope.
    std::thread audio([&]
    {
        juce::AudioBuffer<float> b(2, 256);
        while (! stop.load())
        {
            for (int i = 0; i < 256; ++i)
                b.setSample(0, i, 0.5f), b.setSample(1, i, -0.5f);
            d->processBlock(b, 256);
            blocks.fetch_add(1);
        }
    });

    // The % becomes a digit from 1 to 9, giving 1 to 9 ms or 0.1 to 0.9; two neighbouring steps
    // never get the same digit.
    const juce::String shapes[] = {
        R"([{"id":"a","modules":[{"type":"delay","params":{"timeMs":%}},{"type":"compressor","params":{}}]}])",
        R"([{"id":"a","modules":[{"type":"chorus","params":{"depth":0.%}}]},{"id":"b","modules":[{"type":"gate","params":{}}]}])",
        R"([{"id":"c","bypassed":true,"modules":[{"type":"reverb","params":{"roomSize":0.%}},{"type":"phaser","params":{}}]}])",
    };
    std::vector<TarnvellePlugin::ModuleGainReduction> gr;
    std::vector<TarnvellePlugin::ModuleLevels> levels;
    for (int i = 0; i < 300; ++i)
    {
        juce::String error;
        // Every shape twice in a row: a rebuild, then a live value change.
        const auto text = shapes[(i / 2) % 3].replace("%", juce::String(1 + i % 9));
        ASSERT_TRUE(d->applyChainJson(text, error)) << error;
        d->takeModuleGainReduction(gr);
        d->takeModuleLevels(levels);
        if (i % 50 == 0)
            runMessageLoopFor(60);
    }
    // Gives the audio thread time for more than 100 blocks in total; the result is not checked, so
    // a slow machine does not fail here.
    runMessageLoopUntil([&] { return blocks.load() > 100; }, 10000);
    stop = true;
    audio.join();
    // With the audio thread joined nothing processes any longer, so every retired rack has to go
    // while the message loop runs.
    EXPECT_TRUE(runMessageLoopUntil([&] { return ! d->hasRetiredRacks(); }, 30000));
}
