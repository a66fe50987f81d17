// The engine's side of editing a big session, through the main window's own
// dispatch and without a page: the 1,000 regions (100,000 notes) of the
// generated session created by one "regions.batch" (as a paste sends them),
// deleted by another, brought back from what the engine held of that deletion
// (as its undo does) and deleted again, each with its region-list push, then
// the playback graph rebuilt after each. Printed: the milliseconds of
// each, the median of TARNVELLE_BENCH_ROUNDS rounds (5).
#include "app/window/MainWindow.h"
#include "audioengine/model/Edit.h"
#include "audioengine/playback/TransportControl.h"
#include "engine/EngineManager.h"
#include "tests/page/GeneratedSession.h"
#include "tests/webview/WebViewTestSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

using namespace tarnvelle::test;

namespace
{
// The var takes the released object over by reference counting, so nothing here has to delete it.
juce::var object(std::initializer_list<std::pair<const char*, juce::var>> members)
{
    auto o = std::make_unique<juce::DynamicObject>();
    for (const auto& [key, value] : members)
        o->setProperty(key, value);
    return juce::var(o.release());
}

// The calls the page makes to bring a document's regions back.
juce::Array<juce::var> createCalls(const juce::var& document)
{
    juce::Array<juce::var> calls;
    // getArray() returns null for anything but an array, so the document must have a "regions"
    // array, even if it is empty.
    for (const auto& r : *document["regions"].getArray())
    {
        auto params = object({ { "trackId", r["trackId"] }, { "regionId", r["id"] }, { "startTicks", r["start"]["ticks"] },
                               { "endTicks", r["end"]["ticks"] } });
        // p points at the object that params already holds, so the properties added through it are
        // part of the call built below.
        auto* p = params.getDynamicObject();
        // The presence of a notes array decides the kind, so a region with an empty array is still
        // created as MIDI.
        const bool midi = r["midiNotes"].isArray();
        if (midi)
            p->setProperty("midiNotes", r["midiNotes"]);
        else
            p->setProperty("clipId", r["clipId"]);
        calls.add(object({ { "method", midi ? "regions.createMidi" : "regions.create" }, { "params", params } }));
    }
    return calls;
}

// The values are taken by copy, so sorting leaves the caller's order alone. Five values give index
// 2, the middle one; four also give index 2, the upper of the two middle ones. No values give -1.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? -1.0 : values[values.size() / 2];
}

// The first field of /proc/loadavg is the one-minute average, printed so that a run on a busy
// machine can be recognised. Where the file cannot be read the result is "?".
juce::String loadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string first;
    file >> first;
    return first.empty() ? juce::String("?") : juce::String(first);
}
} // namespace

int main()
{
    juce::ScopedJuceInitialiser_GUI juce; // this thread is the message thread
    int rounds = 5;
    // atoi gives 0 for text that is not a number, so such a value, like zero or a negative one,
    // leaves the default of 5.
    if (const char* text = std::getenv("TARNVELLE_BENCH_ROUNDS"); text != nullptr && std::atoi(text) > 0)
        rounds = std::atoi(text);

    const auto folder = juce::File::getSpecialLocation(juce::File::tempDirectory).getNonexistentChildFile("region-batch", "");
    folder.createDirectory();
    const GeneratedSessionShape shape;
    const auto document = juce::JSON::parse(writeGeneratedSession(folder, "Batch", shape));
    const auto calls = createCalls(document);
    // The deletions are built once and reused in each round. That works because the create calls
    // carry the document's own region ids, so the same ids exist again every time.
    juce::Array<juce::var> deletes;
    for (const auto& r : *document["regions"].getArray())
        deletes.add(object({ { "method", "regions.delete" }, { "params", object({ { "regionId", r["id"] } }) } }));

    std::vector<double> create, remove, rebuildAfterCreate, rebuildAfterDelete, restore, rebuildAfterRestore;
    int failures = 0;
    {
        useWebViewTestHost();
        MainWindow window("Tarnvelle Pro");
        // The sink drops the pushed scripts, so no work of a page enters the times.
        window.setPushScriptSink([](const juce::String&) {});
        if (! window.createInitialEdit())
            return 1;
        auto& engine = window.getEngineManager();
        // The tracks are given the document's ids because the create calls refer to them by
        // "trackId".
        for (const auto& t : *document["tracks"].getArray())
            if (t["type"].toString() != "master")
                engine.createTrack(t["type"].toString(), t["name"].toString(), -1, t["id"].toString(), {}, {}, 2);
        for (const auto& c : *document["clips"].getArray())
        {
            // The import answers through a callback, so the message loop is pumped until it comes
            // or 30 seconds pass. The clips go in before the rounds because "regions.create" names
            // them by id.
            bool answered = false;
            window.tryDispatchAsync("clips.import", object({ { "filePath", c["path"] }, { "clipId", c["id"] } }),
                                    [&answered](const juce::var&) { answered = true; }, {});
            pumpUntil([&] { return answered; }, 30000);
        }
        auto& transport = engine.getEdit()->getTransport();
        transport.ensureContextAllocated(); // a graph to rebuild, as while a device is open

        const auto timed = [](const std::function<void()>& run) {
            const auto start = juce::Time::getMillisecondCounterHiRes();
            run();
            return juce::Time::getMillisecondCounterHiRes() - start;
        };
        // The count is read after the command has returned, so this measures a rebuild that
        // happens later, from the message loop. If none comes, the full 30 seconds are recorded as
        // the time.
        const auto rebuilt = [&] {
            const int before = transport.getNumRebuilds();
            return timed([&] { pumpUntil([&] { return transport.getNumRebuilds() > before; }, 30000); });
        };
        // A round starts and ends without the generated regions: they are created, deleted,
        // restored and deleted again.
        for (int round = 0; round < rounds; ++round)
        {
            // "applied" is the number of calls that took effect, so 1,000 calls with 998 applied
            // add 2 to failures.
            create.push_back(timed([&] { failures += (int) calls.size() - (int) window.dispatchCommand("regions.batch", object({ { "calls", calls } }), {})["applied"]; }));
            rebuildAfterCreate.push_back(rebuilt());
            // The token comes from this round's deletion and is what the restore below hands back.
            juce::var held;
            remove.push_back(timed([&] {
                const auto reply = window.dispatchCommand("regions.batch", object({ { "calls", deletes } }), {});
                failures += (int) deletes.size() - (int) reply["applied"];
                held = reply["heldToken"];
            }));
            rebuildAfterDelete.push_back(rebuilt());
            // The undo of that deletion from what the engine held, then deleted again.
            restore.push_back(timed([&] {
                // The restore reports one success for the whole set, so a failure counts as all of
                // its regions.
                if (! (bool) window.dispatchCommand("regions.restoreDeleted", object({ { "token", held } }), {})["success"])
                    failures += (int) deletes.size();
            }));
            rebuildAfterRestore.push_back(rebuilt());
            // This deletion is not timed. It clears the regions so that the next round can create
            // the same ids, and the wait after it keeps its rebuild out of that round's first
            // figures.
            window.dispatchCommand("regions.batch", object({ { "calls", deletes } }), {});
            rebuilt();
        }
    }
    // The window was destroyed at the end of the block above, so the session's files are removed
    // after their user is gone.
    folder.deleteRecursively();

    std::printf("bench_region_batch: %d regions (%d notes), median of %d rounds, load average %s\n", shape.regionCount(), shape.noteCount(),
                rounds, loadAverage().toRawUTF8());
    std::printf("%-34s %8.1f ms\n", "batch of creates, with its push", median(create));
    std::printf("%-34s %8.1f ms\n", "graph rebuilt after it", median(rebuildAfterCreate));
    std::printf("%-34s %8.1f ms\n", "batch of deletes, with its push", median(remove));
    std::printf("%-34s %8.1f ms\n", "graph rebuilt after it", median(rebuildAfterDelete));
    std::printf("%-34s %8.1f ms\n", "held deletes restored, with push", median(restore));
    std::printf("%-34s %8.1f ms\n", "graph rebuilt after it", median(rebuildAfterRestore));
    if (failures > 0)
        std::printf("bench_region_batch: %d calls were not applied\n", failures);
    // A call that was not applied makes the run fail, since the time of a partly applied batch
    // cannot be compared with that of a full one.
    return failures == 0 ? 0 : 1;
}
