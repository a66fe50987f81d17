// A big session handled as a user handles it, in the real application with
// its page: a generated session of 1,000 regions (900 audio regions on 10
// tracks, 100 MIDI regions of 1,000 notes on 10 instrument tracks) opened
// from the File menu, then Select all, Delete, Undo, Redo, Copy and Paste
// from the Edit menu. Each step is timed from the click until the page shows
// its result and the engine holds it; the playback-graph rebuilds each step
// caused are counted. Goals: open at most 2 s, delete, undo and redo at most
// 1 s each, on one core (run it under `taskset -c <core>`).
// Each step also gives the CPU time of the application's processes (the
// window's, the web-view host's and its web process's), which a loaded
// machine changes far less than the wall time.
// TARNVELLE_BENCH_DIVIDE=n divides the regions per track by n for a quick run;
// TARNVELLE_BENCH_OPEN_ONLY=1 ends after the opening and prints its profile;
// TARNVELLE_BENCH_TRACE=1 lists each step's page calls and pushes by method,
// its long frames and the CPU time of every thread.
#include "app/window/MainWindow.h"
#include "audioengine/model/Edit.h"
#include "audioengine/model/EditUtilities.h"
#include "audioengine/model/MidiClip.h"
#include "audioengine/playback/TransportControl.h"
#include "engine/EngineManager.h"
#include "tests/webview/WebViewTestSupport.h"
#include "ApplicationUnderTest.h"
#include "GeneratedSession.h"
#include "PacedTestDevice.h"
#include "PageGestures.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <unistd.h>

using namespace tarnvelle;
using namespace tarnvelle::test;

namespace
{
juce::String loadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string first;
    file >> first;
    return first.empty() ? juce::String("?") : juce::String(first);
}

// CPU time of this process and every process below it (the web-view host and
// its web processes), in ms: on a shared machine the wall time of a step
// depends on the load, its CPU time far less.
std::map<juce::String, double> treeCpuByProcess()
{
    std::map<int, int> parentOf;
    std::map<int, std::pair<juce::String, double>> cpuOf;
    const double tick = 1000.0 / (double) sysconf(_SC_CLK_TCK);
    for (const auto& entry : juce::File("/proc").findChildFiles(juce::File::findDirectories, false))
    {
        const int pid = entry.getFileName().getIntValue();
        if (pid <= 0)
            continue;
        const auto stat = entry.getChildFile("stat").loadFileAsString();
        const auto fields = juce::StringArray::fromTokens(stat.fromLastOccurrenceOf(")", false, false), " ", "");
        if (fields.size() < 15)
            continue;
        parentOf[pid] = fields[2].getIntValue(); // after the name: state, ppid, ...
        cpuOf[pid] = { stat.fromFirstOccurrenceOf("(", false, false).upToLastOccurrenceOf(")", false, false),
                       (fields[12].getDoubleValue() + fields[13].getDoubleValue()) * tick };
    }
    std::map<juce::String, double> byName;
    const int self = (int) getpid();
    const bool byThread = std::getenv("TARNVELLE_BENCH_TRACE") != nullptr;
    for (const auto& [pid, entry] : cpuOf)
        for (int p = pid, hops = 0; p > 1 && hops < 16; p = parentOf.count(p) ? parentOf[p] : 0, ++hops)
            if (p == self)
            {
                const auto process = pid == self ? juce::String("main") : entry.first;
                if (! byThread)
                {
                    byName[process] += entry.second;
                    break;
                }
                // Threads by name, numbered ones together (the renderer's llvmpipe-N).
                for (const auto& task : juce::File("/proc/" + juce::String(pid) + "/task").findChildFiles(juce::File::findDirectories, false))
                {
                    const auto stat = task.getChildFile("stat").loadFileAsString();
                    const auto fields = juce::StringArray::fromTokens(stat.fromLastOccurrenceOf(")", false, false), " ", "");
                    if (fields.size() < 15)
                        continue;
                    auto thread = stat.fromFirstOccurrenceOf("(", false, false).upToLastOccurrenceOf(")", false, false).trimCharactersAtEnd("0123456789");
                    byName[process + "/" + thread] += (fields[12].getDoubleValue() + fields[13].getDoubleValue()) * tick;
                }
                break;
            }
    return byName;
}

// CPU time of this process and every process below it (the web-view host and
// its web processes), in ms: on a shared machine the wall time of a step
// depends on the load, its CPU time far less.
double treeCpuMs()
{
    double total = 0;
    for (const auto& [name, ms] : treeCpuByProcess())
        total += ms;
    return total;
}

struct EngineCounts
{
    int regions = 0, notes = 0;
};

EngineCounts engineCounts(MainWindow& window)
{
    EngineCounts counts;
    if (auto* edit = window.getEngineManager().getEdit())
        for (auto* track : audioengine::getAudioTracks(*edit))
            for (auto* clip : track->getClips())
            {
                ++counts.regions;
                if (auto* midi = dynamic_cast<audioengine::MidiClip*>(clip))
                    counts.notes += midi->getSequence().getNumNotes();
            }
    return counts;
}

int rebuilds(MainWindow& window)
{
    auto* edit = window.getEngineManager().getEdit();
    return edit != nullptr ? edit->getTransport().getNumRebuilds() : 0;
}

struct Step
{
    const char* name;
    double goalMs;
    double ms = -1, cpuMs = -1;
    int rebuilds = 0;
};

// Clicks an Edit menu item and waits until the page and the engine agree on `regions`.
bool timeEditStep(MainWindow& window, Step& step, const juce::String& item, int regions, const juce::String& pageAlso)
{
    auto& view = window.getMainWebView();
    const int rebuildsBefore = rebuilds(window);
    const auto cpuBefore = treeCpuMs();
    const auto byProcessBefore = treeCpuByProcess();
    const auto start = juce::Time::getMillisecondCounterHiRes();
    evaluateAndWait(view, "document.querySelector('[data-testid=" + item + "]').click()");
    const bool done = pumpUntil([&] {
        return engineCounts(window).regions == regions
               && static_cast<bool>(evaluateAndWait(view, "!!(window.__tarnvelleRegions.regions().length===" + juce::String(regions)
                                                              + "&&(" + pageAlso + "))", 5000).value_or(false));
    }, 600000);
    step.ms = juce::Time::getMillisecondCounterHiRes() - start;
    step.cpuMs = treeCpuMs() - cpuBefore;
    step.rebuilds = rebuilds(window) - rebuildsBefore;
    if (std::getenv("TARNVELLE_BENCH_TRACE") != nullptr)
        for (const auto& [name, ms] : treeCpuByProcess())
            std::printf("  %-24s %8.1f ms CPU\n", name.toRawUTF8(), ms - (byProcessBefore.count(name) ? byProcessBefore.at(name) : 0.0));
    return done;
}
} // namespace

int main()
{
    juce::ScopedJuceInitialiser_GUI juce; // this thread is the message thread
    GeneratedSessionShape shape;
    if (const char* text = std::getenv("TARNVELLE_BENCH_DIVIDE"); text != nullptr && std::atoi(text) > 1)
    {
        shape.audioRegionsPerTrack /= std::atoi(text);
        shape.midiRegionsPerTrack = juce::jmax(1, shape.midiRegionsPerTrack / std::atoi(text));
    }
    const int total = shape.regionCount();

    const auto folder = juce::File::getSpecialLocation(juce::File::tempDirectory).getNonexistentChildFile("big-session", "");
    folder.createDirectory();
    const auto file = writeGeneratedSession(folder, "Big Session", shape);
    std::printf("bench_page_big_session: %d regions (%d notes), document %.1f MB; load average at start %s\n", total,
                shape.noteCount(), (double) file.getSize() / 1.0e6, loadAverage().toRawUTF8());

    Step open { "open to ready", 2000 }, remove { "select all + delete", 1000 }, undo { "undo", 1000 }, redo { "redo", 1000 },
        copy { "copy", 0 }, paste { "paste", 0 };
    bool ok = true;
    juce::String problem;
    {
        // Paced in real time as a sound card is: the null device renders as
        // fast as it can and takes a core of its own.
        PacedTestDevice paced({ "Paced Big Session", "Big" });
        auto window = openApplication([](MainWindow& w) { w.getEngineManager().setChosenDriverTypeSetting("Paced Big Session"); });
        if (window == nullptr)
            return 1;
        auto& view = window->getMainWebView();
        if (! pageSays(view, "document.body.dataset.ready==='true'"))
            return 1;

        // TARNVELLE_BENCH_TRACE=1 prints the page's calls and pushes of each step, by method.
        const bool trace = std::getenv("TARNVELLE_BENCH_TRACE") != nullptr;
        if (trace)
            evaluateAndWait(view, "{window.__trace=[];const t=window.tarnvelle;const raw=t.callRaw;"
                                  "t.callRaw=(text)=>{const m=/\"method\":\"([^\"]*)/.exec(text.slice(0,80))[1];const s=performance.now();"
                                  "return raw(text).then(r=>{window.__trace.push([m,s,performance.now()]);return r;});};"
                                  "const push=window.__tarnvelle_push__;window.__tarnvelle_push__=(msg)=>{const s=performance.now();push(msg);"
                                  "window.__trace.push(['push '+(msg&&msg.event),s,performance.now()]);};"
                                  "window.__traceStart=performance.now();"
                                  "const timed=(o,k,name)=>{const f=o[k];o[k]=function(...a){const s=performance.now();try{return f.apply(this,a);}finally{window.__trace.push([name,s,performance.now()]);}};};"
                                  "timed(JSON,'parse','js JSON.parse');timed(JSON,'stringify','js JSON.stringify');timed(Storage.prototype,'setItem','js localStorage.setItem');"
                                  "timed(CanvasRenderingContext2D.prototype,'fillRect','js canvas fillRect');"
                                  "let last=performance.now();const frame=()=>{const n=performance.now();if(n-last>50)window.__trace.push(['long frame gap',last,n]);last=n;requestAnimationFrame(frame);};requestAnimationFrame(frame);}");
        const auto printTrace = [&](const char* step) {
            if (! trace)
                return;
            const auto t = pageScriptResult(view, "const by={};for(const [m,s,e] of window.__trace){const b=by[m]||(by[m]={n:0,ms:0,first:1e12,last:0});"
                                             "b.n++;b.ms+=e-s;b.first=Math.min(b.first,s-window.__traceStart);b.last=Math.max(b.last,e-window.__traceStart);}"
                                             "window.__trace=[];window.__traceStart=performance.now();"
                                             "return [Object.entries(by).map(([m,b])=>m+' x'+b.n+' '+b.ms.toFixed(0)+'ms ['+b.first.toFixed(0)+'..'+b.last.toFixed(0)+']').join('\\n')];");
            std::printf("-- %s\n%s\n", step, t[0].toString().toRawUTF8());
        };
        DialogAnswers answers(folder.getChildFile("bin"), file);
        const int rebuildsBefore = rebuilds(*window);
        const auto cpuBefore = treeCpuMs();
        const auto cpuByProcessBefore = treeCpuByProcess();
        const auto start = juce::Time::getMillisecondCounterHiRes();
        evaluateAndWait(view, "document.querySelector('[data-testid=file-menu]').click();document.querySelector('[data-testid=open-session]').click()");
        ok = pageSays(view, "window.__tarnvelleRegions.sessionPath()===" + juce::JSON::toString(file.getFullPathName())
                                + "&&window.__tarnvelleRegions.regions().length===" + juce::String(total), 600000);
        open.ms = juce::Time::getMillisecondCounterHiRes() - start;
        open.cpuMs = treeCpuMs() - cpuBefore;
        open.rebuilds = rebuilds(*window) - rebuildsBefore;
        printTrace("open");
        const auto opened = engineCounts(*window);
        if (! ok || opened.regions != total || opened.notes != shape.noteCount())
            problem << "the session did not open whole (" << opened.regions << " regions, " << opened.notes << " notes). ";

        // TARNVELLE_BENCH_OPEN_ONLY=1 ends the run once the session is open (for a profile of the opening).
        if (std::getenv("TARNVELLE_BENCH_OPEN_ONLY") != nullptr)
        {
            std::printf("open to ready %.1f ms, %.1f ms CPU\n", open.ms, open.cpuMs);
            for (const auto& [name, ms] : treeCpuByProcess())
                std::printf("  %-24s %8.1f ms CPU\n", name.toRawUTF8(), ms - (cpuByProcessBefore.count(name) ? cpuByProcessBefore.at(name) : 0.0));
            pumpUntil([] { return false; }, 3000);
            for (const auto& journal : juce::File::getSpecialLocation(juce::File::userHomeDirectory)
                                           .findChildFiles(juce::File::findFiles, true, "session_open-*.log"))
                std::printf("%s\n", journal.loadFileAsString().toRawUTF8());
            window.reset();
            folder.deleteRecursively();
            return problem.isEmpty() ? 0 : 1;
        }
        evaluateAndWait(view, "document.querySelector('[data-testid=edit-select-all]').click()");
        ok = pageSays(view, "window.__tarnvelleRegions.selection().length===" + juce::String(total), 60000)
             && timeEditStep(*window, remove, "edit-delete", 0, "window.__tarnvelleRegions.canUndo()");
        printTrace("delete");
        ok = ok && timeEditStep(*window, undo, "edit-undo", total, "window.__tarnvelleRegions.canRedo()");
        printTrace("undo");
        ok = ok && timeEditStep(*window, redo, "edit-redo", 0, "!window.__tarnvelleRegions.canRedo()");
        printTrace("redo");
        if (! ok)
            problem << "delete, undo or redo did not finish. ";
        evaluateAndWait(view, "document.querySelector('[data-testid=edit-undo]').click()");
        ok = ok && pumpUntil([&] { return engineCounts(*window).regions == total; }, 600000)
             && pageSays(view, "window.__tarnvelleRegions.regions().length===" + juce::String(total), 600000);

        // Copy all, then paste it once more after the end of the session.
        evaluateAndWait(view, "document.querySelector('[data-testid=edit-select-all]').click()");
        ok = ok && pageSays(view, "window.__tarnvelleRegions.selection().length===" + juce::String(total), 60000);
        juce::SystemClipboard::copyTextToClipboard({});
        const auto copyStart = juce::Time::getMillisecondCounterHiRes();
        const auto copyCpu = treeCpuMs();
        evaluateAndWait(view, "document.querySelector('[data-testid=edit-copy]').click()");
        const bool copied = pumpUntil([&] {
            return juce::SystemClipboard::getTextFromClipboard().startsWith("{\"format\":\"tarnvelle.regions\"")
                   || static_cast<bool>(evaluateAndWait(view, "[...document.querySelectorAll('[data-testid=notice]')].some(n=>/Copying/.test(n.textContent))").value_or(false));
        }, 120000) && juce::SystemClipboard::getTextFromClipboard().isNotEmpty();
        copy.ms = juce::Time::getMillisecondCounterHiRes() - copyStart;
        copy.cpuMs = treeCpuMs() - copyCpu;
        if (! copied)
            problem << "the copy failed: " << evaluateAndWait(view, "[...document.querySelectorAll('[data-testid=notice]')].map(n=>n.textContent).join(' | ')").value_or("").toString() << " ";
        ok = ok && copied;
        evaluateAndWait(view, "tarnvelle.call('transport.seek',{ticks:400000})");
        pumpUntil([] { return false; }, 500);
        printTrace("undo, select all, copy");
        ok = ok && timeEditStep(*window, paste, "edit-paste", 2 * total, "true");
        printTrace("paste");
        const auto pasted = engineCounts(*window);
        if (pasted.regions != 2 * total || pasted.notes != 2 * shape.noteCount())
            problem << "the paste holds " << pasted.regions << " regions and " << pasted.notes << " notes. ";
        window.reset();
    }
    folder.deleteRecursively();

    for (const auto* step : { &open, &remove, &undo, &redo, &copy, &paste })
        std::printf("%-22s %9.1f ms   %9.1f ms CPU   %3d graph rebuilds%s\n", step->name, step->ms, step->cpuMs, step->rebuilds,
                    step->goalMs > 0 ? (step->ms <= step->goalMs ? "   (goal met)" : "   (over the goal)") : "");
    std::printf("load average at end: %s\n", loadAverage().toRawUTF8());
    if (problem.isNotEmpty())
        std::printf("bench_page_big_session: %s\n", problem.toRawUTF8());
    return problem.isEmpty() && ok ? 0 : 1;
}
