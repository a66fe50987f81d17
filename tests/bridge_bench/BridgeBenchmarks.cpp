// Bridge core figures: a small request through the envelope, registry,
// dispatch, result shaping and reply writer on one thread (as on the message
// thread), and snapshot store and lookup of 1 KB and 1 MB texts.
#include "bridge/BridgeEnvelope.h"
#include "bridge/BridgeReplies.h"
#include "bridge/SnapshotStore.h"
#include "errors/BridgeErrors.h"
#include "platform/JsonWriter.h"

#include <benchmark/benchmark.h>

using namespace tarnvelle;
using namespace tarnvelle::bridge;

namespace
{
// A transport-state sized result, as a synchronous getter would answer.
juce::var smallResult()
{
    auto* o = new juce::DynamicObject();
    o->setProperty("isPlaying", false);
    o->setProperty("isRecording", false);
    o->setProperty("positionTicks", 15360.0);
    o->setProperty("positionMillis", 8000.0);
    o->setProperty("tempo", 120.0);
    o->setProperty("loopEnabled", true);
    return juce::var(o);
}

struct Envelope
{
    InFlightRegistry registry { "/home/u", Platform::linuxDesktop };
    SnapshotStore store;
    juce::String currentId;
    juce::var result = smallResult();
    std::unique_ptr<BridgeEnvelope> envelope;

    Envelope()
    {
        BridgeEnvelope::Hooks hooks;
        hooks.teardownStarted = [] { return false; };
        hooks.tryDispatchAsync = [](const juce::String&, const juce::var&, BridgeEnvelope::Completion,
                                    const juce::String&) { return false; };
        hooks.dispatchCommand = [this](const juce::String&, const juce::var&, const juce::String&) { return result; };
        hooks.prepareResult = [this](const juce::String& m, const juce::var& r) { return prepareBridgeResult(m, r, store); };
        hooks.registryAccess = [this](std::function<void(InFlightRegistry&)> f) { f(registry); };
        hooks.now = [] { return juce::Time::getMillisecondCounterHiRes(); };
        hooks.startPendingReportTimer = [] {};
        envelope = std::make_unique<BridgeEnvelope>(std::move(hooks), registry, currentId);
    }
};
} // namespace

static void BM_EnvelopeSmallRequest(benchmark::State& state)
{
    Envelope e;
    const juce::Array<juce::var> args { R"({"method":"transport.getState","id":"req-000042","params":{}})" };
    size_t bytes = 0;
    for (auto _ : state)
    {
        e.envelope->handleBridgeMessage(args, [&](const juce::var& reply) { bytes += (size_t) reply.toString().length(); },
                                        {}, {});
    }
    benchmark::DoNotOptimize(bytes);
    state.SetItemsProcessed(state.iterations());
    state.counters["calls/s"] = benchmark::Counter((double) state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EnvelopeSmallRequest);

static void BM_EnvelopeListRequestAsSnapshot(benchmark::State& state)
{
    Envelope e;
    juce::Array<juce::var> tracks;
    for (int i = 0; i < 16; ++i)
        tracks.add(smallResult());
    e.result = tracks;
    const juce::Array<juce::var> args { R"({"method":"tracks.getAll","id":"req-000043"})" };
    for (auto _ : state)
        e.envelope->handleBridgeMessage(args, [](const juce::var&) {}, {}, {});
    state.counters["calls/s"] = benchmark::Counter((double) state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EnvelopeListRequestAsSnapshot);

static void BM_SnapshotStoreAndLookup(benchmark::State& state)
{
    SnapshotStore store;
    const auto text = "\"" + juce::String::repeatedString("x", (int) state.range(0) - 2) + "\"";
    for (auto _ : state)
    {
        const auto reference = store.storeJson(text);
        auto found = store.lookup(reference["resourcePath"].toString());
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    state.counters["stores/s"] = benchmark::Counter((double) state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SnapshotStoreAndLookup)->Arg(1024)->Arg(1 << 20);

static void BM_SnapshotLookupOnly(benchmark::State& state)
{
    SnapshotStore store;
    const auto text = "\"" + juce::String::repeatedString("x", (int) state.range(0) - 2) + "\"";
    juce::StringArray paths;
    for (int i = 0; i < 128; ++i)
        paths.add(store.storeJson(text)["resourcePath"].toString());
    int i = 0;
    for (auto _ : state)
    {
        auto found = store.lookup(paths[i++ & 127]);
        benchmark::DoNotOptimize(found);
    }
    state.counters["lookups/s"] = benchmark::Counter((double) state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SnapshotLookupOnly)->Arg(1024)->Arg(1 << 20);

BENCHMARK_MAIN();
