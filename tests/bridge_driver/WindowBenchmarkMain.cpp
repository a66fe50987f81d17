// The main of the benchmarks that build a main window: this thread is the
// message thread, on an X server without a window manager (a display is
// needed: run them under xvfb-run).
#include "tests/bridge_driver/BareXServer.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

int main(int argc, char** argv)
{
    auto* xServer = bridgedriver::prepareBareXServer();
    {
        juce::ScopedJuceInitialiser_GUI juce;
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    bridgedriver::releaseBareXServer(xServer);
    return 0;
}
