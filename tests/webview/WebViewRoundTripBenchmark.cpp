// Round trip page -> native function -> completion -> page, for an empty call
// and for a 10 KB call, against an in-process WebKitGTK anchor measured in the
// same run. Each iteration runs one batch of calls inside the page, one after
// the other (each waits for its reply). The page's own clock is coarsened to
// a millisecond, so a round trip is timed natively: the time between two
// consecutive calls arriving is one full round trip. Reported: the median,
// the 99th percentile, calls per second and the ratio to the anchor; at the
// end a table of the median time spent at each hop of the real path.
//
// The message loop is run as the application runs it, blocking until the
// next event; the tests' pump sleeps a millisecond when idle and would time
// itself instead of the bridge.
#include "platform/webview/WebViewHopTrace.h"
#include "platform/webview/WebViewHostConnection.h"
#include "tests/webview/WebViewTestSupport.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <dlfcn.h>
#include <map>
#include <optional>

namespace juce
{
// The step of the application's own dispatch loop (blocks in poll until an event).
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce

using namespace tarnvelle;
using webview::WebView;
namespace hoptrace = webview::hoptrace;

namespace
{
// On the real path a batch of 500 arrivals yields 499 round trips, since each one is the gap
// between two neighbours.
constexpr int callsPerBatch = 500;

// Times are in milliseconds. All values stay zero when there are no samples, so readers check the
// median before dividing by it.
struct Figures
{
    double median = 0, p99 = 0, callsPerSecond = 0;
};

// Filled only by the completion-form anchor runs. The later benchmarks divide by these medians, so
// the anchors have to run first.
std::map<int, Figures> anchorFigures; // by payload size
// Gathered by the empty-call benchmark and printed once, after all benchmarks have finished.
std::vector<hoptrace::Record> tracedRecords;

// Takes the samples by value because it sorts them. Five batches of 499 give 2,495 samples: the
// median is index 1247 and the 99th percentile index 2470 (2,495 times 0.99, truncated). With an
// even count the median is the upper of the two middle values.
Figures figuresOf(std::vector<double> roundTrips, double totalMs)
{
    Figures f;
    if (roundTrips.empty())
        return f;
    std::sort(roundTrips.begin(), roundTrips.end());
    f.median = roundTrips[roundTrips.size() / 2];
    f.p99 = roundTrips[std::min(roundTrips.size() - 1, static_cast<size_t>(static_cast<double>(roundTrips.size()) * 0.99))];
    f.callsPerSecond = totalMs > 0 ? static_cast<double>(roundTrips.size()) / (totalMs / 1000.0) : 0.0;
    return f;
}

void report(benchmark::State& state, const Figures& f)
{
    state.counters["median_ms"] = f.median;
    state.counters["p99_ms"] = f.p99;
    state.counters["calls_per_s"] = f.callsPerSecond;
}

// The callback does nothing; the timer's message alone is what makes a blocking dispatch return.
struct WakeUp : juce::Timer
{
    void timerCallback() override {}
};

// Returns true as soon as the condition holds. The deadline is only looked at between messages, so
// a quiet wait may overrun it by roughly one 50 ms tick. At the deadline the condition gets one
// last look, so a result that has just arrived still counts.
bool pumpBlockingUntil(const std::function<bool()>& done, int timeoutMs)
{
    WakeUp wake; // lets the deadline be checked while nothing else happens
    wake.startTimer(50);
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    while (! done())
    {
        if (juce::Time::getMillisecondCounterHiRes() >= deadline)
            return done();
        juce::dispatchNextMessageOnSystemQueue(false);
    }
    return true;
}

// ------------------------------------------------------------------ anchor

using AnchorFunction = int (*)(int, int, int, double*, char*, int);

// The library is opened on the first call and the result, including a failure, is kept for the
// whole run. RTLD_NOW resolves its functions at load time, so an unresolved one shows up here as
// null and not in the middle of a measurement; RTLD_LOCAL keeps its symbols out of later lookups.
// It stays open because the pointer remains in use.
AnchorFunction anchorFunction()
{
    static AnchorFunction fn = [] {
        auto* library = ::dlopen(TARNVELLE_WEBKIT_ANCHOR_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        return library != nullptr ? reinterpret_cast<AnchorFunction>(::dlsym(library, "tarnvelle_webkit_anchor_round_trips"))
                                  : nullptr;
    }();
    return fn;
}

// The anchor function measures its own round trips, writes them to the given array and returns
// their number; a negative result means the error text is filled in. The completion form stores
// its figures as the baseline for its payload size, while the reply form is only compared with
// that baseline.
void runAnchor(benchmark::State& state, int payloadBytes, bool replyForm = false)
{
    auto fn = anchorFunction();
    if (fn == nullptr)
    {
        state.SkipWithError("the anchor library cannot be loaded");
        return;
    }
    std::vector<double> all;
    double totalMs = 0;
    for (auto _ : state)
    {
        std::vector<double> trips(callsPerBatch);
        char error[256] = {};
        const int n = fn(callsPerBatch, payloadBytes, replyForm ? 1 : 0, trips.data(), error, sizeof(error));
        if (n < 0)
        {
            state.SkipWithError(error);
            return;
        }
        // Cut to the number actually measured, since leftover zeros would pull the median down.
        trips.resize(static_cast<size_t>(n));
        for (auto t : trips)
            totalMs += t;
        all.insert(all.end(), trips.begin(), trips.end());
    }
    const auto f = figuresOf(all, totalMs);
    if (replyForm)
    {
        report(state, f);
        if (auto it = anchorFigures.find(payloadBytes); it != anchorFigures.end() && it->second.median > 0)
            state.counters["x_anchor"] = f.median / it->second.median;
        return;
    }
    anchorFigures[payloadBytes] = f;
    report(state, f);
}

void BM_AnchorEmptyCall(benchmark::State& state) { runAnchor(state, 0); }
void BM_AnchorTenKilobyteCall(benchmark::State& state) { runAnchor(state, 10 * 1024); }
// The same anchor answering through the reply of postMessage instead of a completion script.
void BM_AnchorReplyEmptyCall(benchmark::State& state) { runAnchor(state, 0, true); }
void BM_AnchorReplyTenKilobyteCall(benchmark::State& state) { runAnchor(state, 10 * 1024, true); }

// --------------------------------------------------------------- real path

class BenchView : public test::RecordingWebView
{
public:
    using test::RecordingWebView::RecordingWebView;
    // A batch script ends by emitting this event. The counter, not the payload, tells runBatch
    // that a new report has come in, as two reports may be equal.
    void pageEventReceived(const juce::String& eventId, const juce::var& payload) override
    {
        if (eventId == "benchDone")
        {
            ++batchesDone;
            lastBatch = payload;
        }
    }
    int batchesDone = 0;
    juce::var lastBatch;
};

// One loaded page with one native function whose arrivals are timed. The function captures this,
// so a session must stay in place. Callers check loaded first, as a failed load is only recorded
// there.
struct Session
{
    explicit Session(int payloadBytes)
    {
        test::useWebViewTestHost();
        view = std::make_unique<BenchView>(
            WebView::Options()
                .withNativeIntegrationEnabled()
                .withResourceProvider(test::testPageProvider())
                .withNativeFunction("tarnvelleBridge", [this, payloadBytes](const juce::Array<juce::var>& args, WebView::NativeFunctionCompletion done) {
                    // Stamped before the reply is sent, so the gap to the next arrival covers this
                    // reply, the page's turn and the next call's way here.
                    arrivals.push_back(juce::Time::getMillisecondCounterHiRes());
                    // Echo the argument when it is a number (the burst checks its order), else its length.
                    if (! args.isEmpty() && (args[0].isInt() || args[0].isDouble()))
                        done(args[0]);
                    else
                        done(args.isEmpty() ? juce::var() : juce::var(payloadBytes > 0 ? (int) args[0].toString().getNumBytesAsUTF8() : 0));
                }));
        view->setSize(400, 300);
        view->goToURL(WebView::getResourceProviderRoot());
        // A finished load does not yet prove that the bridge works, so the page is asked as well.
        // If the load timed out, that second wait is skipped.
        loaded = pumpBlockingUntil([&] { return view->finished > 0; }, 30000)
                 && test::pageSays(*view, "window.tarnvelle && window.tarnvelle.isAvailable()");
    }

    // Runs one batch script in the page; answers the page's report.
    std::optional<juce::var> runBatch(const juce::String& body)
    {
        // Cleared so that no gap is measured from the last call of one batch to the first of the
        // next.
        arrivals.clear();
        const int before = view->batchesDone;
        // The async wrapper lets the body await each call. The event is emitted after the body has
        // finished, so a call that throws sends no report and the batch ends in the timeout with
        // nullopt.
        view->evaluateJavascript("(async function(){var report={};" + body
                                 + "window.__JUCE__.backend.emitEvent('benchDone',report);})();");
        if (! pumpBlockingUntil([&] { return view->batchesDone > before; }, 120000))
            return std::nullopt;
        return view->lastBatch;
    }

    std::unique_ptr<BenchView> view;
    std::vector<double> arrivals;
    bool loaded = false;
};

// The host child's records arrive as a dump on request. The dump count is read before asking, so a
// quick answer cannot be missed. If none arrives within 10 s, the records at hand are still taken.
void collectChildTrace()
{
    if (! hoptrace::enabled())
        return;
    const int before = hoptrace::childDumpsReceived();
    webview::HostConnection::instance().requestHopTrace();
    pumpBlockingUntil([&] { return hoptrace::childDumpsReceived() > before; }, 10000);
    auto records = hoptrace::take();
    tracedRecords.insert(tracedRecords.end(), records.begin(), records.end());
}

void runRoundTrips(benchmark::State& state, int payloadBytes)
{
    Session session(payloadBytes);
    if (! session.loaded)
    {
        state.SkipWithError("the page did not load");
        return;
    }
    // The payload string is built once before the loop, so its creation is not part of any round
    // trip. The await makes the calls strictly sequential, which the gap measurement relies on.
    const juce::String body = "var p='x'.repeat(" + juce::String(payloadBytes) + ");for(var i=0;i<" + juce::String(callsPerBatch)
                              + ";i++){" + (payloadBytes > 0 ? "await tarnvelle.callRaw(p);" : "await tarnvelle.callRaw();") + "}";

    std::vector<double> roundTrips;
    double totalMs = 0;
    hoptrace::take(); // the page load's own records
    for (auto _ : state)
    {
        if (! session.runBatch(body).has_value())
        {
            state.SkipWithError("the batch did not finish");
            return;
        }
        // Arrivals at 10.0, 10.4 and 10.9 ms give round trips of 0.4 and 0.5 ms and add 0.9 ms to
        // the total.
        auto& a = session.arrivals;
        for (size_t i = 1; i < a.size(); ++i)
            roundTrips.push_back(a[i] - a[i - 1]);
        if (a.size() > 1)
            totalMs += a.back() - a.front();
        // Only the empty call feeds the hop table; for other sizes the records are thrown away so
        // they do not pile up. Collecting happens inside the library's timed loop, but the
        // reported counters come from the arrivals and are not affected.
        if (payloadBytes == 0)
            collectChildTrace();
        else
            hoptrace::take();
    }
    const auto f = figuresOf(roundTrips, totalMs);
    report(state, f);
    // The ratio is left out when the anchor for this size has no figures, for example when a
    // filter ran this benchmark alone.
    if (auto it = anchorFigures.find(payloadBytes); it != anchorFigures.end() && it->second.median > 0)
        state.counters["x_anchor"] = f.median / it->second.median;
}

void BM_EmptyCall(benchmark::State& state) { runRoundTrips(state, 0); }
void BM_TenKilobyteCall(benchmark::State& state) { runRoundTrips(state, 10 * 1024); }

// 1,000 sequential calls while the engine pushes a meter frame every 33 ms
// and a 16 KB list every 100 ms: every reply must arrive with its own value.
struct PushTimer : juce::Timer
{
    // Holds a reference to the view, so the timer must be gone before the view is. The burst
    // declares its timers after the session, which gives that order.
    PushTimer(WebView& v, juce::String s) : view(v), script(std::move(s)) {}
    void timerCallback() override { view.evaluateJavascript(script); ++pushes; }
    WebView& view;
    juce::String script;
    int pushes = 0;
};

// The page sends the numbers 1 to 1000 and the session's function echoes each one, so a reply that
// reaches the wrong call shows up as a mismatch. The timers push on the same message thread that
// serves the calls.
void BM_BurstWithPushes(benchmark::State& state)
{
    Session session(0);
    if (! session.loaded)
    {
        state.SkipWithError("the page did not load");
        return;
    }
    const auto push = [](const juce::String& event, int bytes) {
        return "if(window.__tarnvelle_push__) window.__tarnvelle_push__({\"event\":\"" + event + "\",\"data\":\""
               + juce::String::repeatedString("m", bytes) + "\"});";
    };
    PushTimer meters(*session.view, push("meterFrame", 600));
    PushTimer lists(*session.view, push("trackList", 16 * 1024 - 64));

    // Each batch registers another listener, but every listener counts into the variables of its
    // own async function, so an older one does not inflate a later report.
    const juce::String body = "var bad=0,pushes=0;tarnvelle.on('*',function(){pushes++;});"
                              "for(var i=1;i<=1000;i++){var r=await tarnvelle.callRaw(i);if(r!==i)bad++;}"
                              "report.bad=bad;report.pushes=pushes;";
    std::vector<double> roundTrips;
    double totalMs = 0;
    int bad = 0, arrived = 0, pushesSeen = 0;
    for (auto _ : state)
    {
        // The pushes run only while a batch is in progress and are stopped before its result is
        // looked at, also when it timed out.
        meters.startTimer(33);
        lists.startTimer(100);
        const auto result = session.runBatch(body);
        meters.stopTimer();
        lists.stopTimer();
        if (! result.has_value())
        {
            state.SkipWithError("the burst did not finish");
            return;
        }
        // The default of 1 makes a report that lacks the field count as an error and not as a
        // success.
        bad += static_cast<int>(result->getProperty("bad", 1));
        pushesSeen += static_cast<int>(result->getProperty("pushes", 0));
        auto& a = session.arrivals;
        arrived += static_cast<int>(a.size());
        for (size_t i = 1; i < a.size(); ++i)
            roundTrips.push_back(a[i] - a[i - 1]);
        if (a.size() > 1)
            totalMs += a.back() - a.front();
        hoptrace::take();
    }
    report(state, figuresOf(roundTrips, totalMs));
    // Adds mismatched replies to calls that never arrived: with two iterations, no mismatch and
    // 1,998 arrivals the result is 0 + (2,000 - 1,998) = 2.
    state.counters["wrong_or_lost"] = bad + (static_cast<int>(state.iterations()) * 1000 - arrived);
    state.counters["pushes_seen"] = pushesSeen;
}

// ---------------------------------------------------------------- hop table

void printHopTable()
{
    if (tracedRecords.empty())
        return;
    // Real hops are numbered from 1 to count - 1, so index 0 of each call's array stays unused.
    constexpr int hops = static_cast<int>(hoptrace::Hop::count);
    std::map<std::int64_t, std::array<std::int64_t, hops>> calls;
    for (auto& r : tracedRecords)
        if (r.hop > 0 && r.hop < hops)
        {
            // A call seen for the first time gets an array of zeros, and zero means "not
            // recorded". If a hop is reported twice for one call, the first time is kept.
            auto& c = calls.try_emplace(r.callId).first->second;
            if (c[r.hop] == 0)
                c[r.hop] = r.nanoseconds;
        }

    // Entry h names the span from hop h to hop h + 1; the last one runs to the next call's first
    // hop. The list must follow the order of the Hop values and have an entry for every index
    // below count.
    const char* names[] = { "",
                            "page message -> call frame built (host child)",
                            "frame write -> parent reader thread holds it (pipe)",
                            "reader thread -> message thread runs the function",
                            "function -> reply frame built (message thread)",
                            "reply write -> host child reads it (pipe, GTK loop wake)",
                            "child read -> completion handed to WebKit",
                            "completion -> next call's page message (WebKit, page)" };
    // Slots 1 to hops - 1 hold the single spans; the extra slot at the end holds whole round
    // trips.
    std::vector<std::vector<double>> spans(hops + 1);
    for (auto& [id, c] : calls)
    {
        // A call counts only if all its hops were recorded and the call with the next id has its
        // first hop, because the last span ends there. The last recorded call therefore adds
        // nothing.
        bool complete = true;
        for (int h = 1; h < hops; ++h)
            complete = complete && c[h] != 0;
        auto next = calls.find(id + 1);
        if (! complete || next == calls.end() || next->second[1] == 0)
            continue;
        // Nanoseconds become microseconds: 12,500 ns is stored as 12.5.
        for (int h = 1; h < hops - 1; ++h)
            spans[h].push_back(static_cast<double>(c[h + 1] - c[h]) / 1000.0);
        spans[hops - 1].push_back(static_cast<double>(next->second[1] - c[hops - 1]) / 1000.0);
        spans[hops].push_back(static_cast<double>(next->second[1] - c[1]) / 1000.0);
    }
    auto median = [](std::vector<double> v) {
        if (v.empty())
            return 0.0;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    // Each row is a median of its own, so the rows need not add up to the whole round trip.
    std::printf("\nHop medians of the empty call (%zu calls), microseconds:\n", spans[hops].size());
    std::printf("| hop | median us |\n|---|---:|\n");
    for (int h = 1; h < hops; ++h)
        std::printf("| %s | %.1f |\n", names[h], median(spans[h]));
    std::printf("| whole round trip | %.1f |\n", median(spans[hops]));
}
} // namespace

// Benchmarks run in the order they are registered, so the anchors come first to have their medians
// ready for the ratios. The iteration count is fixed: five batches of 500 make 2,500 calls, and
// the burst's two make 2,000.
BENCHMARK(BM_AnchorEmptyCall)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnchorTenKilobyteCall)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnchorReplyEmptyCall)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnchorReplyTenKilobyteCall)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmptyCall)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TenKilobyteCall)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BurstWithPushes)->Iterations(2)->Unit(benchmark::kMillisecond);

// The final 0 given to setenv keeps a value already in the environment, so tracing can be
// controlled from outside. The JUCE initialiser lives until the end of main, since the benchmarks
// need its message loop. The hop table comes last, when all records have been gathered.
int main(int argc, char** argv)
{
    ::setenv("TARNVELLE_WEBVIEW_HOP_TRACE", "1", 0); // before the host child starts: it inherits the switch
    juce::ScopedJuceInitialiser_GUI juce;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printHopTable();
    return 0;
}
