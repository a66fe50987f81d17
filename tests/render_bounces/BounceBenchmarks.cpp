// bench_bounce: sessions built and bounced through the real main window's
// bridge ("tracks.create", "clips.import", "regions.create", "inserts.create",
// "inserts.setParameter", "bounce.mix"), each track its own file (16 distinct
// 24-bit WAVs of 3 minutes or 64 of 45 s, or the formats users have). In every
// iteration the bounce alternates with its peers on the same files:
//
// - BM_BounceMix: `sox -m` of the files and the read() floor (every byte of
//   the files read from the page cache). "cpuRatio" and "wallRatio" are
//   sox's over ours, "floorRatio" our CPU over the floor's. On the render
//   pool the bounce also alternates with a bounce on the render thread
//   alone, four times an iteration; "cpuOverOneCore" is the pool's CPU over
//   that one's, and "sharedReadCpuOverOne" the read() floor's when the same
//   reads are shared among as many threads as the pool's sliced runs use
//   ("readThreads"): what reading from several cores at once costs here.
// - BM_BounceEffects: every track through the built-in EQ (low cut and five
//   bells), compressor and reverb, against sox applying a high-pass, five
//   equalizers, a compander and its reverb to each file in turn.
//
// Pin the process to the cores to compare on (taskset); the load average is
// reported beside every figure. CPU is the process's (the render threads do
// nearly all of it) and sox's as a waited-for child.
#include "app/window/MainWindow.h"
#include "bridge/SnapshotStore.h"
#include "render/BounceManager.h"
#include "tests/audioengine_playback/BenchmarkMaterial.h"

#include <benchmark/benchmark.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>

namespace
{
using namespace audioengine::bench;

// Sixteen tracks of 3 minutes (830 MB of 24-bit files); 64 tracks of 45 s
// each, the same bytes, which a shared disk and page cache still hold.
double trackSecondsFor(int tracks)
{
    return tracks > 16 ? 45.0 : 180.0;
}

// The main window answering bridge requests as the page sends them.
class BridgeSession
{
public:
    BridgeSession() { window.createInitialEdit(); }

    // The result of one request; waits for its answer (bounces answer later).
    juce::var call(const juce::String& method, const juce::var& params = {})
    {
        auto request = std::make_unique<juce::DynamicObject>();
        request->setProperty("method", method);
        request->setProperty("id", "bench-" + juce::String(++lastId));
        request->setProperty("params", params.isObject() ? params : juce::var(new juce::DynamicObject()));
        const juce::Array<juce::var> args { juce::JSON::toString(juce::var(request.release()), true) };

        auto reply = std::make_shared<juce::var>();
        auto answered = std::make_shared<bool>(false);
        window.handleBridgeMessage(args, [reply, answered](const juce::var& r) {
            *reply = r;
            *answered = true;
        }, {}, nullptr);
        while (! *answered)
            juce::MessageManager::getInstance()->runDispatchLoopUntil(1);

        juce::var parsed;
        if (! reply->isString() || juce::JSON::parse(reply->toString(), parsed).failed())
            return *reply;
        return resolve(parsed["result"]);
    }

    // A result stored as a snapshot, fetched as the page fetches it.
    juce::var resolve(const juce::var& result)
    {
        if (! tarnvelle::bridge::SnapshotStore::isReference(result))
            return result;
        const auto resource = window.getResource("/" + result["resourcePath"].toString());
        juce::var parsed;
        if (! resource.has_value()
            || juce::JSON::parse(juce::String::fromUTF8(reinterpret_cast<const char*>(resource->data.data()), (int) resource->data.size()), parsed)
                   .failed())
            return {};
        return parsed;
    }

    static juce::var object(std::initializer_list<std::pair<const char*, juce::var>> properties)
    {
        auto* o = new juce::DynamicObject();
        for (const auto& [name, value] : properties)
            o->setProperty(name, value);
        return juce::var(o);
    }

    // A stereo track playing one file from the start for its length; its id.
    juce::String addTrack(int index, const juce::String& file, double seconds)
    {
        const auto track = call("tracks.create", object({ { "type", "audio" }, { "name", "t" + juce::String(index) }, { "channelCount", 2 } }));
        const auto id = track["id"].toString();
        const auto clip = "clip-" + juce::String(index);
        call("clips.import", object({ { "filePath", file }, { "clipId", clip } }));
        call("regions.create", object({ { "trackId", id }, { "clipId", clip }, { "startMillis", 0 }, { "endMillis", seconds * 1000.0 } }));
        return id;
    }

    // An insert at the end of a track's chain, with parameters set as the page sets them.
    bool addInsert(const juce::String& trackId, const juce::String& type, std::initializer_list<std::pair<const char*, double>> parameters)
    {
        const auto insert = call("inserts.create", object({ { "trackId", trackId }, { "pluginType", type } }));
        const auto insertId = insert["insertId"].toString().isNotEmpty() ? insert["insertId"].toString() : insert["id"].toString();
        if (insertId.isEmpty())
            return false;
        // The insert is made on a later turn of the message loop.
        auto made = [&] {
            const auto found = call("inserts.getById", object({ { "insertId", insertId } }));
            return found.isObject() && ! found.hasProperty("error");
        };
        for (int turn = 0; turn < 1000 && ! made(); ++turn)
            juce::MessageManager::getInstance()->runDispatchLoopUntil(2);
        bool set = true;
        for (const auto& [id, value] : parameters)
            set = ! call("inserts.setParameter", object({ { "insertId", insertId }, { "paramId", id }, { "value", value } })).hasProperty("error") && set;
        return set;
    }

    struct Bounce
    {
        double seconds = 0, cpuSeconds = 0;
        juce::String error;
    };

    // "bounce.mix" of the whole session into the folder, the file deleted afterwards.
    Bounce bounce(const juce::File& folder, bool normalize, const juce::String& keepName = "bounce.wav")
    {
        Bounce b;
        juce::var answer;
        const auto cpu = processCpuSeconds();
        b.seconds = secondsOf([&] {
            answer = call("bounce.mix", object({ { "sampleRate", 48000 }, { "bitDepth", 24 }, { "normalize", normalize }, { "tailSeconds", 0.0 },
                                                 { "outputDirectory", folder.getFullPathName() } }));
        });
        b.cpuSeconds = processCpuSeconds() - cpu;
        if (! (bool) answer["success"])
            b.error = answer["error"].toString().isNotEmpty() ? answer["error"].toString() : juce::JSON::toString(answer, true);
        // TARNVELLE_BENCH_KEEP_BOUNCE=folder keeps the last bounce there, to
        // compare two builds' files byte for byte.
        const juce::File written(answer["filePath"].toString());
        if (const auto keep = juce::SystemStats::getEnvironmentVariable("TARNVELLE_BENCH_KEEP_BOUNCE", {}); keep.isNotEmpty())
            written.moveFileTo(juce::File(keep).getChildFile(keepName));
        written.deleteFile();
        return b;
    }

    MainWindow window { "Tarnvelle Pro" };

private:
    int lastId = 0;
};

struct Peer
{
    double seconds = 0, cpuSeconds = 0;
};

Peer runCounted(const juce::StringArray& command, benchmark::State& state)
{
    Peer p;
    const auto cpu = childrenCpuSeconds();
    p.seconds = secondsOf([&] {
        if (! runTool(command))
            state.SkipWithError(("failed: " + command.joinIntoString(" ")).toRawUTF8());
    });
    p.cpuSeconds = childrenCpuSeconds() - cpu;
    return p;
}

const MixMaterial* materialFor(benchmark::State& state, MixMaterial::Kind kind, int tracks)
{
    if (! juce::File("/usr/bin/sox").existsAsFile())
    {
        state.SkipWithError("sox is not installed (tools/install-deps.sh installs it); no comparison was made");
        return nullptr;
    }
    const auto& material = MixMaterial::get(kind, trackSecondsFor(tracks), tracks);
    if (material.error.isNotEmpty())
    {
        state.SkipWithError(material.error.toRawUTF8());
        return nullptr;
    }
    return &material;
}

// Arguments: tracks (16 or 64), render pool (0/1), material (0: distinct
// 24-bit WAVs; 1: the formats users have), normalise (0/1).
void BM_BounceMix(benchmark::State& state)
{
    const int tracks = (int) state.range(0);
    const bool pool = state.range(1) != 0;
    const bool normalize = state.range(3) != 0;
    const auto* material = materialFor(state, (MixMaterial::Kind) state.range(2), tracks);
    if (material == nullptr)
    {
        for (auto _ : state) {}
        return;
    }

    const auto folder = juce::File::createTempFile("bench-bounce");
    folder.createDirectory();
    {
        BridgeSession session;
        for (int t = 0; t < material->trackFiles.size(); ++t)
            session.addTrack(t, material->trackFiles[t], trackSecondsFor(tracks));
        auto& bounces = session.window.getBounceManager();

        // The pool's ratio to one core moves by a tenth from one pair of
        // bounces to the next on a virtual machine: several pairs an
        // iteration, without more runs of the peers, each way round in turn
        // (the first bounce after the peers finds the caches theirs).
        const int bouncesPerIteration = pool ? 4 : 1;
        double ours = 0, oursCpu = 0, one = 0, oneCpu = 0, load = 0;
        Peer sox, floor, sharedFloor;
        // The threads a sliced run of this many tracks uses: the render
        // thread and a helper per 64 tracks.
        const int poolThreads = 1 + (tracks + 63) / 64;
        int iteration = 0;
        for (auto _ : state)
        {
            load += loadAverage();
            for (int i = 0; i < bouncesPerIteration; ++i)
            {
                auto bounceAlone = [&] {
                    bounces.renderOnSeveralThreads = false;
                    const auto alone = session.bounce(folder, normalize);
                    one += alone.seconds / bouncesPerIteration;
                    oneCpu += alone.cpuSeconds / bouncesPerIteration;
                };
                if (pool && i % 2 == 1)
                    bounceAlone();

                bounces.renderOnSeveralThreads = pool;
                const auto b = session.bounce(folder, normalize, "mix-" + juce::String(tracks) + "-" + juce::String(state.range(2)) + (pool ? "-pool" : "") + (normalize ? "-normalised" : "") + ".wav");
                if (b.error.isNotEmpty())
                    state.SkipWithError(b.error.toRawUTF8());
                ours += b.seconds / bouncesPerIteration;
                oursCpu += b.cpuSeconds / bouncesPerIteration;

                if (pool && i % 2 == 0)
                    bounceAlone();
            }

            juce::StringArray command { "/usr/bin/sox" };
            if (normalize)
                command.add("--norm=-0.1");
            command.add("-m");
            command.addArray(material->soxInputs);
            command.addArray({ "-b", "24", folder.getChildFile("sox.wav").getFullPathName() });
            const auto s = runCounted(command, state);
            sox.seconds += s.seconds;
            sox.cpuSeconds += s.cpuSeconds;

            // On the pool, the plain reads also run on as many threads at
            // once as the bounce's sliced runs use, each way round in turn.
            auto readAlone = [&] {
                const auto f = readFloorOf(material->floorFiles);
                floor.seconds += f.seconds;
                floor.cpuSeconds += f.cpuSeconds;
            };
            const bool sharedFirst = pool && (iteration++ % 2) == 1;
            if (! sharedFirst)
                readAlone();
            if (pool)
            {
                const auto f = parallelReadFloorOf(material->floorFiles, poolThreads);
                sharedFloor.seconds += f.seconds;
                sharedFloor.cpuSeconds += f.cpuSeconds;
            }
            if (sharedFirst)
                readAlone();
        }
        const auto n = (double) state.iterations();
        state.counters["oursSeconds"] = ours / n;
        state.counters["oursCpuSeconds"] = oursCpu / n;
        state.counters["soxSeconds"] = sox.seconds / n;
        state.counters["soxCpuSeconds"] = sox.cpuSeconds / n;
        state.counters["readFloorCpuSeconds"] = floor.cpuSeconds / n;
        state.counters["wallRatio"] = sox.seconds / std::max(1.0e-9, ours);
        state.counters["cpuRatio"] = sox.cpuSeconds / std::max(1.0e-9, oursCpu);
        state.counters["floorRatio"] = oursCpu / std::max(1.0e-9, floor.cpuSeconds);
        if (pool)
        {
            state.counters["oneCoreSeconds"] = one / n;
            state.counters["oneCoreCpuSeconds"] = oneCpu / n;
            state.counters["cpuOverOneCore"] = oursCpu / std::max(1.0e-9, oneCpu);
            state.counters["readThreads"] = poolThreads;
            state.counters["sharedReadCpuOverOne"] = sharedFloor.cpuSeconds / std::max(1.0e-9, floor.cpuSeconds);
        }
        state.counters["loadAverage"] = load / n;
    }
    folder.deleteRecursively();
}

// Arguments: render pool (0/1).
void BM_BounceEffects(benchmark::State& state)
{
    const bool pool = state.range(0) != 0;
    const auto* material = materialFor(state, MixMaterial::distinct24, 16);
    if (material == nullptr)
    {
        for (auto _ : state) {}
        return;
    }

    const auto folder = juce::File::createTempFile("bench-bounce-effects");
    folder.createDirectory();
    {
        BridgeSession session;
        bool inserted = true;
        for (int t = 0; t < material->trackFiles.size(); ++t)
        {
            const auto id = session.addTrack(t, material->trackFiles[t], trackSecondsFor(16));
            // Band 0 a low cut at 80 Hz, bands 1 to 5 bells at the gains sox's equalizers get.
            inserted = session.addInsert(id, "EQ", { { "band0Enabled", 1.0 }, { "band1Gain", 3.0 }, { "band2Gain", -2.0 },
                                                     { "band3Gain", 4.0 }, { "band4Gain", -3.0 }, { "band5Gain", 2.0 } })
                       && session.addInsert(id, "COMPRESSOR", {}) && session.addInsert(id, "REVERB", {}) && inserted;
        }
        if (! inserted)
            state.SkipWithError("an insert was refused");
        session.window.getBounceManager().renderOnSeveralThreads = pool;

        double ours = 0, oursCpu = 0, load = 0;
        Peer sox;
        for (auto _ : state)
        {
            load += loadAverage();
            const auto b = session.bounce(folder, false, pool ? "effects-pool.wav" : "effects.wav");
            if (b.error.isNotEmpty())
                state.SkipWithError(b.error.toRawUTF8());
            ours += b.seconds;
            oursCpu += b.cpuSeconds;

            for (const auto& file : material->soxInputs)
            {
                const auto s = runCounted({ "/usr/bin/sox", file, "-n", "highpass", "80", "equalizer", "200", "1q", "3", "equalizer", "500", "1q", "-2",
                                            "equalizer", "1000", "1q", "4", "equalizer", "3000", "1q", "-3", "equalizer", "8000", "1q", "2",
                                            "compand", "0.01,0.1", "6:-24,-24,0,-18", "reverb" },
                                          state);
                sox.seconds += s.seconds;
                sox.cpuSeconds += s.cpuSeconds;
            }
        }
        const auto n = (double) state.iterations();
        state.counters["oursSeconds"] = ours / n;
        state.counters["oursCpuSeconds"] = oursCpu / n;
        state.counters["soxSeconds"] = sox.seconds / n;
        state.counters["soxCpuSeconds"] = sox.cpuSeconds / n;
        state.counters["wallRatio"] = sox.seconds / std::max(1.0e-9, ours);
        state.counters["cpuRatio"] = sox.cpuSeconds / std::max(1.0e-9, oursCpu);
        state.counters["loadAverage"] = load / n;
    }
    folder.deleteRecursively();
}
} // namespace

BENCHMARK(BM_BounceMix)
    ->ArgNames({ "tracks", "pool", "material", "normalize" })
    ->Args({ 16, 0, 0, 0 })
    ->Args({ 16, 1, 0, 0 })
    ->Args({ 64, 0, 0, 0 })
    ->Args({ 64, 1, 0, 0 })
    ->Args({ 16, 0, 1, 0 })
    ->Args({ 16, 1, 1, 0 })
    ->Args({ 16, 0, 0, 1 })
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_BounceEffects)->ArgNames({ "pool" })->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
