// Round trip page -> native function -> completion -> page, for an empty call
// and for a 10 KB call. Each iteration runs one batch of calls inside the
// page, one after the other (each waits for its reply). The page's own clock
// is coarsened to a millisecond, so a round trip is timed natively: the time
// between two consecutive calls arriving is one full round trip. Reported:
// the median, the 99th percentile and calls per second.
#include "tests/webview/WebViewTestSupport.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include <algorithm>

using namespace tarnvelle;
using webview::WebView;

namespace
{
constexpr int callsPerBatch = 500;

void runRoundTrips(benchmark::State& state, int payloadBytes)
{
    test::useWebViewTestHost();
    std::vector<double> arrivals;
    test::RecordingWebView view(WebView::Options()
                                    .withNativeIntegrationEnabled()
                                    .withResourceProvider(test::testPageProvider())
                                    .withNativeFunction("tarnvelleBridge",
                                                        [&arrivals](const juce::Array<juce::var>& args, WebView::NativeFunctionCompletion done) {
                                                            arrivals.push_back(juce::Time::getMillisecondCounterHiRes());
                                                            done(args.isEmpty() ? juce::var() : juce::var(args[0].toString().length()));
                                                        }));
    view.setSize(400, 300);
    view.goToURL(WebView::getResourceProviderRoot());
    if (! test::pumpUntil([&] { return view.finished > 0; }, 30000))
    {
        state.SkipWithError("the page did not load");
        return;
    }

    const juce::String script =
        "window.__bench=null;(async function(){var p='x'.repeat(" + juce::String(payloadBytes) + ");var t=[];"
        "var start=performance.now();for(var i=0;i<" + juce::String(callsPerBatch) + ";i++){var a=performance.now();"
        + juce::String(payloadBytes > 0 ? "await tarnvelle.callRaw(p);" : "await tarnvelle.callRaw();")
        + "t.push(performance.now()-a);}var total=performance.now()-start;t.sort(function(x,y){return x-y;});"
          "window.__bench={median:t[Math.floor(t.length/2)],p99:t[Math.floor(t.length*0.99)],total:total};})();";

    std::vector<double> roundTrips;
    double totalMs = 0;
    int calls = 0;
    for (auto _ : state)
    {
        arrivals.clear();
        view.evaluateJavascript(script);
        juce::var result;
        test::pumpUntil([&] {
            auto v = test::evaluateAndWait(view, "window.__bench", 2000);
            if (v.has_value() && v->isObject())
            {
                result = *v;
                return true;
            }
            return false;
        }, 60000);
        if (! result.isObject())
        {
            state.SkipWithError("the batch did not finish");
            return;
        }
        for (size_t i = 1; i < arrivals.size(); ++i)
            roundTrips.push_back(arrivals[i] - arrivals[i - 1]);
        if (arrivals.size() > 1)
            totalMs += arrivals.back() - arrivals.front();
        calls += static_cast<int>(arrivals.size()) - 1;
    }
    if (roundTrips.empty())
        return;
    std::sort(roundTrips.begin(), roundTrips.end());
    state.counters["median_ms"] = roundTrips[roundTrips.size() / 2];
    state.counters["p99_ms"] = roundTrips[static_cast<size_t>(static_cast<double>(roundTrips.size()) * 0.99)];
    state.counters["calls_per_s"] = totalMs > 0 ? calls / (totalMs / 1000.0) : 0.0;
}

void BM_EmptyCall(benchmark::State& state) { runRoundTrips(state, 0); }
void BM_TenKilobyteCall(benchmark::State& state) { runRoundTrips(state, 10 * 1024); }
} // namespace

BENCHMARK(BM_EmptyCall)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TenKilobyteCall)->Iterations(5)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
