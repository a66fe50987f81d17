// Bounding a worst-case incident report (also as a multiple of one
// serialisation of it by the project's JSON writer), the cost the trace and
// log sinks add to every printed line, and diagnostics start-up with every
// kind of evidence present (each start in a child process of its own).
#include "diagnostics/DiagnosticManager.h"
#include "diagnostics/NativeTraceLog.h"
#include "diagnostics/ReportBounds.h"
#include "platform/JsonWriter.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
// A newline and a quote both have to be escaped in JSON, so each character of these texts takes at
// least two when written out. Each text is 16000 x 2 = 32000 characters plus its index, and 200 of
// them give about 6.4 million characters before escaping and at least twice that after it.
juce::var worstCaseReport()
{
    auto* details = new juce::DynamicObject();
    const auto text = juce::String::repeatedString("\n\"", 16000);
    // The index at the end makes every text a different string, so no two properties can share one
    // buffer.
    for (int i = 0; i < 200; ++i)
        details->setProperty("text" + juce::String(i), text + juce::String(i));
    auto* report = new juce::DynamicObject();
    report->setProperty("reportId", "worst");
    report->setProperty("incidentType", "frontend_diagnostic");
    // DynamicObject is reference counted: wrapping the raw pointer in a var takes ownership, so
    // nothing here is deleted by hand.
    report->setProperty("details", juce::var(details));
    return juce::var(report);
}

// Only the bounding step counts as the benchmark's time. The plain serialisation of the same
// report is timed beside it and shown as a counter, so the ratio of the two can be read from a
// single run on the same machine state.
void BoundWorstCaseReport(benchmark::State& state)
{
    const auto report = worstCaseReport();
    double serialiseSeconds = 0;
    for (auto _ : state)
    {
        const auto t0 = std::chrono::steady_clock::now();
        // Passing the length to DoNotOptimize keeps the compiler from dropping a serialisation
        // whose text nobody uses.
        benchmark::DoNotOptimize(tarnvelle::JsonWriter::toCompact(report).length());
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(ReportBounds::boundQueuedReport(report));
        const auto t2 = std::chrono::steady_clock::now();
        serialiseSeconds += std::chrono::duration<double>(t1 - t0).count();
        // t1 to t2 leaves out the serialisation before it; without this call a manual-time
        // benchmark has no time to report.
        state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
    }
    // kAvgIterations divides the sum by the number of iterations: 0.6 s over 3 iterations is shown
    // as 200 ms.
    state.counters["serialiseMs"] = benchmark::Counter(serialiseSeconds * 1000.0, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BoundWorstCaseReport)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// A printed line as the prefixer writes it, with the sinks it calls.
void PrintLines(benchmark::State& state)
{
    // The levels add up: 0 writes the line to the stream alone, 1 also passes it to the trace
    // sink, 2 also builds the joined string for the log. The cost of one sink is the difference
    // between neighbouring results.
    const int sinks = (int) state.range(0);
    NativeTraceLog::instance().open(juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile("bench-trace"), 1048576, false);
    auto* devNull = std::fopen("/dev/null", "w");
    const std::string text = "[Tarnvelle][engine] a line of ordinary length for the log";
    // Kept outside the loops so its buffer is reused; after the first line the copy needs no new
    // allocation.
    std::string logged;
    for (auto _ : state)
    {
        for (int i = 0; i < 100000; ++i)
        {
            char prefix[64];
            // snprintf returns the length it wanted to write, which equals the bytes written only
            // while the text fits. This prefix is 29 characters long, well inside the 64.
            const auto length = (size_t) std::snprintf(prefix, sizeof(prefix), "[thread message] %02d:%02d.%03d - ", i % 60, i % 60, i % 1000);
            std::fwrite(prefix, 1, length, devNull);
            std::fwrite(text.data(), 1, text.size(), devNull);
            std::fputc('\n', devNull);
            if (sinks >= 1)
                NativeTraceLog::traceSinkTrampoline(prefix, length, text.data(), text.size());
            if (sinks >= 2)
            {
                logged.assign(prefix, length);
                logged += text;
                benchmark::DoNotOptimize(logged.data());
            }
            // Keep the ring from filling: the writer drains it in the application.
            if ((i & 1023) == 0)
            {
                // Runs at i = 0, 1024, 2048 and so on, 98 times per iteration, so its cost is
                // spread thinly over the lines. At 29 + 57 characters a line, about 88 KB of text
                // is pushed between two resets. The lock keeps this the only reader while the read
                // position moves.
                const juce::ScopedLock guard(NativeTraceLog::instance().getLock());
                auto& ring = NativeTraceLog::instance().traceChannel();
                // Marks everything as read without copying it, which empties the ring at once.
                ring.fifo.finishedRead(ring.fifo.getNumReady());
            }
        }
    }
    std::fclose(devNull);
    // One iteration prints 100000 lines, so the reported item rate is lines per second.
    state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(PrintLines)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// Writing the evidence, forking and waiting stay outside the reported time: the child measures
// initialise() alone and sends the seconds back through a pipe.
void InitialiseWithAllEvidence(benchmark::State& state)
{
    const auto folder = juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile("bench-diagnostics");
    for (auto _ : state)
    {
        // A start uses up evidence, the crash text for one, so the whole folder is laid out afresh
        // before every iteration.
        folder.deleteRecursively();
        folder.createDirectory();
        juce::Array<juce::var> events;
        for (int i = 0; i < 300; ++i)
            events.add(juce::Time::getCurrentTime().toISO8601(true) + " an event of the previous run " + juce::String(i));
        auto* record = new juce::DynamicObject();
        record->setProperty("runId", "previous");
        record->setProperty("cleanShutdown", false);
        record->setProperty("appState", "playing");
        record->setProperty("recentEvents", events);
        folder.getChildFile("current-run.json").replaceWithText(juce::JSON::toString(juce::var(record), true));
        folder.getChildFile("native-crash.txt").replaceWithText("Captured at: x\n\n" + juce::String::repeatedString("frame\n", 2000));
        folder.getChildFile("termination-signal.txt").replaceWithText("signal=SIGTERM\nsignalNumber=15\nsenderPid=1\n\nframes");
        folder.getChildFile("last-plugin-action.json").replaceWithText("{\"runId\":\"previous\",\"action\":\"x\"}");
        folder.getChildFile("plugin-instantiate-pedal.txt").replaceWithText("/usr/lib/vst3/A.vst3");
        folder.getChildFile("plugin-editor-pedal.txt").replaceWithText("a\tA\nb\tB\n");
        folder.getChildFile("plugin-measurement-pedal.json").replaceWithText("{\"mode\":\"perPlugin\",\"plugins\":[{\"identifier\":\"x\"}]}");
        folder.getChildFile("manual-plugin-rescan-in-progress.log").replaceWithText(juce::String::repeatedString("problem=x\r\n", 5000));
        folder.getChildFile("pending-report.json").replaceWithText("{\"reportId\":\"legacy\"}");
        folder.getChildFile("native-trace.log").replaceWithText(juce::String::repeatedString("a trace line\n", 50000));

        int timing[2];
        if (pipe(timing) != 0)
            break;
        const pid_t child = fork();
        if (child == 0)
        {
            const auto t0 = std::chrono::steady_clock::now();
            DiagnosticManager::instance().initialise(folder);
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            [[maybe_unused]] auto w = write(timing[1], &seconds, sizeof(seconds));
            // _exit skips the exit handlers and static destructors inherited from the benchmark
            // process, and so does not flush its copied stdio buffers a second time.
            _exit(0);
        }
        double seconds = 0;
        // Blocks until the child has written its measurement; waitpid then collects the child so
        // no zombie is left behind.
        [[maybe_unused]] auto r = read(timing[0], &seconds, sizeof(seconds));
        waitpid(child, nullptr, 0);
        close(timing[0]);
        close(timing[1]);
        state.SetIterationTime(seconds);
    }
}
BENCHMARK(InitialiseWithAllEvidence)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
} // namespace

BENCHMARK_MAIN();
