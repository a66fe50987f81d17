// Bridge core figures: a small request through the envelope, registry,
// dispatch, result shaping and reply writer on one thread (as on the message
// thread), snapshot store and lookup of 1 KB and 1 MB texts, and reading
// objects of many members: the reader's time at 100,000 and 1,000,000
// members, and what a line of 16,000 to 1,000,000 distinct member names
// costs the message thread.
#include "bridge/BridgeEnvelope.h"
#include "bridge/BridgeReplies.h"
#include "bridge/SnapshotStore.h"
#include "errors/BridgeErrors.h"
#include "platform/JsonReader.h"
#include "platform/JsonWriter.h"

#include <climits>
#include <cstdio>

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

namespace
{
// `members` members "<prefix><i, seven digits>":0 (a million make 12 MB),
// split into objects of `perObject` members each (an array of them, or the
// lone object when one holds all).
std::string objectsText(int members, int perObject, const std::string& prefix = "k")
{
    std::string text = members > perObject ? "[{" : "{";
    char digits[16];
    for (int i = 0; i < members; ++i)
    {
        if (i > 0)
            text += i % perObject == 0 ? "},{" : ",";
        std::snprintf(digits, sizeof(digits), "%07d", i);
        text += "\"" + prefix + digits + "\":0";
    }
    text += members > perObject ? "}]" : "}";
    return text;
}

// Reads `members` members in objects of `perObject` members each; with
// `distinctNames`, every name differs, else each object uses the same ones.
void readMembers(benchmark::State& state, int perObject, bool distinctNames, int maximumMembers)
{
    const auto members = (int) state.range(0);
    perObject = std::min(members, perObject);
    // Names of one case are not in JUCE's Identifier list when another runs;
    // all are as long, so the larger text holds ten times the bytes.
    static char nextPrefix = 'a';
    const std::string prefix(1, nextPrefix++);
    auto text = objectsText(members, perObject, prefix);
    if (! distinctNames)
    {
        text.clear();
        const auto one = objectsText(perObject, perObject, prefix);
        text = members > perObject ? "[" : "";
        for (int i = 0; i < members / perObject; ++i)
            text += (i > 0 ? "," : "") + one;
        text += members > perObject ? "]" : "";
    }
    const auto json = juce::String::fromUTF8(text.c_str(), (int) text.size());
    const bool refused = perObject > maximumMembers || (distinctNames && members > maximumMembers);
    for (auto _ : state)
    {
        const auto read = JsonReader::read(json, JsonReader::defaultMaximumDepth, maximumMembers);
        if (read.failed() != refused)
            state.SkipWithError(("unexpected: " + read.error).toRawUTF8());
        benchmark::DoNotOptimize(read.value);
    }
    const auto megabytes = (double) text.size() / 1.0e6;
    state.SetBytesProcessed(state.iterations() * (int64_t) text.size());
    state.counters["MB"] = megabytes;
    state.counters["ms/MB"] = benchmark::Counter(megabytes * 1.0e-3, benchmark::Counter::kIsIterationInvariantRate
                                                                         | benchmark::Counter::kInvert);
    state.counters["ns/member"] = benchmark::Counter((double) members * 1.0e-9, benchmark::Counter::kIsIterationInvariantRate
                                                                                   | benchmark::Counter::kInvert);
}
} // namespace

// One object of 100,000 or 1,000,000 distinct members (1.3 or 13 MB), read
// as every caller reads it: refused where the 65,537th member begins, so the
// larger costs what the smaller does.
static void BM_ReadOneObjectOfManyMembers(benchmark::State& state)
{
    readMembers(state, INT_MAX, true, JsonReader::defaultMaximumMembers);
}
BENCHMARK(BM_ReadOneObjectOfManyMembers)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same objects with the limit lifted: the reader's own work per member
// (every name new to JUCE's Identifier list) at both sizes.
static void BM_ReadOneObjectOfManyMembersWithoutLimit(benchmark::State& state)
{
    readMembers(state, INT_MAX, true, INT_MAX);
}
BENCHMARK(BM_ReadOneObjectOfManyMembersWithoutLimit)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same number of members as a document holds them: objects of 1,000
// members with the same names, within the default limit.
static void BM_ReadManyObjectsOfTheSameMembers(benchmark::State& state)
{
    readMembers(state, 1000, false, JsonReader::defaultMaximumMembers);
}
BENCHMARK(BM_ReadManyObjectsOfTheSameMembers)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A "fs.writeFileAtomic" line whose params hold that many distinct member
// names, as the message thread meets it: the page's argument list read by
// the web view layer, then the envelope. Up to 64,000 names the request is
// read whole and dispatched (every name becomes one of JUCE's Identifiers);
// beyond 65,536 it is refused where the first name too many begins, so
// 256,000 and 1,000,000 (13 MB) cost what 65,536 do. "ns/member" of the
// first three shows the time linear in the names. One iteration is the
// message thread's stall for the line.
static void BM_MessageThreadStallForALineOfManyMembers(benchmark::State& state)
{
    Envelope e;
    const auto members = (int) state.range(0);
    const auto params = objectsText(members, members, "m");
    const auto line = juce::String::fromUTF8(
        (R"({"method":"fs.writeFileAtomic","id":"big","params":{"path":"/tmp/x.json",)" + params.substr(1) + "}").c_str());
    const auto arguments = JsonWriter::toCompact(juce::Array<juce::var> { line });
    juce::String answer;
    for (auto _ : state)
    {
        const auto read = JsonReader::read(arguments);
        e.envelope->handleBridgeMessage(*read.value.getArray(), [&](const juce::var& reply) { answer = reply.toString(); },
                                        {}, {});
    }
    const bool refused = members > JsonReader::defaultMaximumMembers;
    if (answer.contains("more than 65536 distinct member names") != refused || (! refused && answer.contains("error")))
        state.SkipWithError(("unexpected answer: " + answer.substring(0, 200)).toRawUTF8());
    state.counters["MB"] = (double) line.getNumBytesAsUTF8() / 1.0e6;
    state.counters["ns/member"] = benchmark::Counter((double) members * 1.0e-9, benchmark::Counter::kIsIterationInvariantRate
                                                                                   | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MessageThreadStallForALineOfManyMembers)
    ->Arg(16000)->Arg(32000)->Arg(64000)->Arg(256000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
