// Offline renders at 48 kHz on one thread; each reports its real-time factor
// ("xRealTime": seconds of audio per second of work; "xRealTimeCpu" the same
// per second of the rendering thread's CPU time, which a loaded machine
// does not stretch). The dense parts compare CPU time with fluidsynth's.
#include "instruments/SampleInstrumentData.h"
#include "instruments/TarnvelleDrumMachine.h"
#include "instruments/TarnvelleSampler.h"
#include "instruments/TarnvelleSynth.h"
#include "audioengine/engine/Engine.h"
#include "audioengine/model/Edit.h"
#include "audioengine/plugins/PluginCache.h"
#include "plugins/builtin/TarnvellePlugins.h"

#include <benchmark/benchmark.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <chrono>
#include <ctime>
#include <sys/resource.h>

namespace
{
using namespace audioengine;
constexpr double rate = 48000.0;
constexpr int block = 512;
// Four seconds are 192000 samples, exactly 375 blocks of 512, so render() measures no partial
// block.
constexpr int seconds = 4;

// An engine with one empty edit in which a benchmark creates its plug-ins. Member order matters:
// JUCE is started before the engine and shut down after it.
struct Bench
{
    juce::ScopedJuceInitialiser_GUI juce;
    Engine engine;
    std::unique_ptr<Edit> edit;

    Bench()
    {
        tarnvelle::registerTarnvellePlugins(engine);
        edit = Edit::createEmptyEdit(engine);
    }

    ~Bench()
    {
        // The plug-ins are released before the edit they were made for, and the edit before its
        // engine.
        keep.clear();
        edit.reset();
    }

    // Creates a plug-in through the edit's cache and prepares it for the shared rate and block
    // size. T must be the class that `type` creates, or the cast gives null. The returned pointer
    // is owned by `keep` and lives as long as the Bench; the caller calls deinitialise() when
    // done.
    template <class T>
    T* make(const juce::String& type)
    {
        auto plugin = edit->getPluginCache().createNewPlugin(Plugin::create(type));
        keep.add(plugin);
        auto* p = dynamic_cast<T*>(plugin.get());
        p->initialise({ {}, rate, block });
        return p;
    }

    juce::ReferenceCountedArray<Plugin> keep;
};

// Renders `seconds` of audio from every plug-in, notes given at the start.
double threadCpuSeconds()
{
    timespec now {};
    // Counts the calling thread alone, so work a plug-in handed to another thread would not show
    // up here.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return (double) now.tv_sec + now.tv_nsec * 1.0e-9;
}

// Runs the plug-ins one after another into the same buffer and returns the real-time factor by
// wall clock; the factor by CPU time is written to the counters on the way. `notes` needs one
// entry for each plug-in, matched by index.
double render(std::vector<Plugin*> plugins, const std::vector<std::vector<juce::MidiMessage>>& notes, benchmark::State& state)
{
    const auto cpuStarted = threadCpuSeconds();
    juce::AudioBuffer<float> out(2, block);
    MidiMessageArray midi(512);
    const auto started = std::chrono::steady_clock::now();
    for (int start = 0; start < seconds * (int) rate; start += block)
    {
        out.clear();
        for (size_t p = 0; p < plugins.size(); ++p)
        {
            // Cleared for each plug-in so that none hears another's notes. Notes go out in the
            // first block only and no note-off follows, so they are held for the whole render.
            midi.clear();
            if (start == 0)
                for (auto& m : notes[p])
                    midi.add(m, 0.0);
            PluginRenderContext rc(&out, juce::AudioChannelSet::stereo(), 0, block, midi,
                                   TimeRange(TimePosition::fromSeconds(start / rate), TimePosition::fromSeconds((start + block) / rate)),
                                   false, false);
            plugins[p]->applyToBuffer(rc);
        }
        // Makes the result count as used, so the compiler cannot drop the rendering.
        benchmark::DoNotOptimize(out.getReadPointer(0)[0]);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    // The floor keeps the division valid if the clock shows no progress. Four seconds rendered in
    // 0.05 s of CPU time read as 80.
    state.counters["xRealTimeCpu"] = seconds / std::max(1.0e-9, threadCpuSeconds() - cpuStarted);
    return seconds / took.count();
}

std::vector<juce::MidiMessage> chord(int first, int count, int step = 1)
{
    std::vector<juce::MidiMessage> notes;
    for (int k = 0; k < count; ++k)
        notes.push_back(juce::MidiMessage::noteOn(1, first + k * step, (juce::uint8) 100));
    return notes;
}

void synthVoices(benchmark::State& state, bool heavy)
{
    for (auto _ : state)
    {
        // Built inside the timed loop, so the library's own time column includes engine set-up.
        // The xRealTime counters cover the rendering alone and are the figures to compare.
        Bench bench;
        std::vector<Plugin*> synths;
        std::vector<std::vector<juce::MidiMessage>> notes;
        for (int i = 0; i < 4; ++i)
        {
            auto* s = bench.make<tarnvelle::TarnvelleSynth>("SYNTH");
            if (heavy)
            {
                // Only the first entry spells out its type and the others are converted to it, so
                // a new entry must keep the id and float form.
                for (auto [id, value] : { std::pair { "drift", 100.0f }, { "dust", 100.0f }, { "hpfSlope", 24.0f }, { "lpfSlope", 24.0f },
                                          { "lpfCutoff", 3000.0f }, { "modSource", 2.0f }, { "modDepth", 30.0f },
                                          { "modDestOsc1Pitch", 1.0f }, { "modDestOsc2Pitch", 1.0f }, { "osc2Level", 60.0f } })
                    s->getAutomatableParameterByID(id)->setParameter(value, juce::dontSendNotification);
            }
            synths.push_back(s);
            // Four synths with 16 neighbouring notes each make 64 voices, on notes 36 to 51 for
            // the first and 72 to 87 for the last.
            notes.push_back(chord(36 + i * 12, 16));
        }
        state.counters["xRealTime"] = render(synths, notes, state);
        for (auto* s : synths)
            s->deinitialise();
    }
}

void samplerVoices(benchmark::State& state)
{
    for (auto _ : state)
    {
        Bench bench;
        auto* sampler = bench.make<tarnvelle::TarnvelleSampler>("INSTRUMENT_SAMPLER");
        sampler->getAutomatableParameterByID("filterCutoff")->setParameter(5000.0f, juce::dontSendNotification);
        // The sample is built in memory and published straight to slot 0, so the benchmark needs
        // no installed content and measures no loading.
        auto data = std::make_shared<tarnvelle::instruments::SampleInstrumentData>();
        tarnvelle::instruments::SampleZone zone;
        zone.rootNote = 60;
        zone.sampleRate = 44100.0;
        zone.audio.setSize(2, 44100 * 10);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < zone.audio.getNumSamples(); ++i)
                zone.audio.setSample(ch, i, 0.3f * (float) std::sin(i * 0.01 * (ch + 1)));
        // Set by hand to match the 0.3 amplitude written above; change the two together.
        zone.peak = 0.3f;
        data->zones.push_back(std::move(zone));
        sampler->publishSlotSample(0, data);
        state.counters["xRealTime"] = render({ sampler }, { chord(30, 64) }, state);
        sampler->deinitialise();
    }
}

void cymbalHits(benchmark::State& state)
{
    for (auto _ : state)
    {
        Bench bench;
        auto* drums = bench.make<tarnvelle::TarnvelleDrumMachine>("DRUM_MACHINE");
        std::vector<juce::MidiMessage> hits;
        // Crash hits on 49 and 51 alternate, all on the first sample. 288 is 32 more than the 256
        // hits the drum machine lets ring before it fades the oldest, so the fading path is
        // measured too.
        for (int k = 0; k < 288; ++k)
            hits.push_back(juce::MidiMessage::noteOn(1, k % 2 == 0 ? 49 : 51, (juce::uint8) 100));
        state.counters["xRealTime"] = render({ drums }, { hits }, state);
        drums->deinitialise();
    }
}

// The same 64 notes through fluidsynth's file renderer, for reference.
void fluidsynthReference(benchmark::State& state)
{
    const juce::File font("/usr/share/sounds/sf2/FluidR3_GM.sf2");
    if (! font.existsAsFile())
    {
        state.SkipWithError("fluid-soundfont-gm is not installed");
        return;
    }
    auto folder = juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile("instrument-bench");
    folder.createDirectory();
    juce::MidiMessageSequence track;
    for (int k = 0; k < 64; ++k)
    {
        track.addEvent(juce::MidiMessage::noteOn(1, 30 + k, (juce::uint8) 100), 0);
        // 960 * 8 ticks are eight quarter notes, which at MIDI's default tempo of 120 BPM last
        // four seconds, the same as `seconds`.
        track.addEvent(juce::MidiMessage::noteOff(1, 30 + k), 960 * 8);
    }
    juce::MidiFile midiFile;
    midiFile.setTicksPerQuarterNote(960);
    midiFile.addTrack(track);
    const auto mid = folder.getChildFile("notes.mid");
    {
        juce::FileOutputStream out(mid);
        // JUCE opens an existing file at its end, so without the rewind and truncate a second run
        // would append to the old file. The enclosing braces close the stream before fluidsynth
        // reads it.
        out.setPosition(0);
        out.truncate();
        midiFile.writeTo(out);
    }
    for (auto _ : state)
    {
        juce::ChildProcess fluid;
        const auto started = std::chrono::steady_clock::now();
        fluid.start(juce::StringArray { "fluidsynth", "-ni", "-q", "-r", "48000", "-z", "512", "-o", "synth.polyphony=256",
                                        "-F", folder.getChildFile("out.wav").getFullPathName(), font.getFullPathName(),
                                        mid.getFullPathName() });
        // Reading until the process closes its output keeps a full pipe from stalling it, and
        // comes before the wait for that reason.
        fluid.readAllProcessOutput();
        fluid.waitForProcessToFinish(120000);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        // The 4.0 is the length the notes are held. The time below it includes starting the
        // process and loading the sound font, which the in-process benchmarks leave out.
        state.counters["xRealTime"] = 4.0 / took.count();
    }
}
// Sixteen tracks of a dense part for three minutes: sixteenth notes over a
// triad struck every bar, each track in its own register, at 120 BPM.
struct DenseNote
{
    int track;
    // Both in seconds; the MIDI file and the synth render each convert them to their own unit.
    double start, length;
    int pitch, velocity;
};

constexpr int denseTracks = 16;
constexpr double denseSeconds = 180.0;

// Builds 1440 running notes and 90 triads for each track, 27360 notes in all. They are grouped by
// track, with a track's triads after its running notes, so users must sort by time.
std::vector<DenseNote> denseParts()
{
    std::vector<DenseNote> notes;
    static constexpr int arpeggio[] = { 0, 7, 12, 7 }, triad[] = { 0, 4, 7 };
    for (int t = 0; t < denseTracks; ++t)
    {
        // Tracks 0 to 7 start six semitones apart, from 36 to 78, and tracks 8 to 15 repeat that
        // one semitone higher.
        const int base = 36 + (t % 8) * 6 + (t / 8);
        // A sixteenth at 120 BPM is 0.125 s, and a length of 0.1 s lets each note end before the
        // next. Velocities cycle between 70 and 119: track 2's second note gets 70 + 13 = 83.
        for (int k = 0; k < (int) (denseSeconds * 8.0); ++k)
            notes.push_back({ t, k * 0.125, 0.1, base + 12 + arpeggio[k % 4], 70 + (k * 7 + t * 3) % 50 });
        for (int bar = 0; bar < (int) (denseSeconds / 2.0); ++bar)
            for (const int interval : triad)
                notes.push_back({ t, bar * 2.0, 1.9, base + interval, 90 });
    }
    return notes;
}

// User plus system time of child processes. The system adds a child only once it has ended and
// been waited for, and the sum keeps growing, so callers subtract an earlier reading.
double childrenCpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_CHILDREN, &usage);
    return (double) usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1.0e-6 + (double) usage.ru_stime.tv_sec
         + usage.ru_stime.tv_usec * 1.0e-6;
}

// Renders the dense parts through sixteen synthesizers with their default
// patch on this thread, then the same notes through fluidsynth's file
// renderer (General MIDI piano, its default reverb and chorus): a rough peer,
// playing samples where ours runs oscillators and filters. Counters: both
// CPU times and "fluidsynthCpuOverOurs" (above 1: ours costs less).
void BM_DensePartsAgainstFluidsynth(benchmark::State& state)
{
    const auto notes = denseParts();
    const juce::File font("/usr/share/sounds/sf2/FluidR3_GM.sf2");
    if (! font.existsAsFile())
    {
        state.SkipWithError("fluid-soundfont-gm is not installed");
        return;
    }
    auto folder = juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile("instrument-bench");
    folder.createDirectory();
    const auto mid = folder.getChildFile("dense.mid");
    {
        // Channels 1-16 but the drum channel 10; two tracks share channel 16,
        // an octave apart.
        juce::MidiFile midiFile;
        midiFile.setTicksPerQuarterNote(960);
        for (int t = 0; t < denseTracks; ++t)
        {
            // Tracks 0 to 8 take channels 1 to 9, tracks 9 to 14 take 11 to 16, and track 15 is
            // held at 16 by the minimum.
            const int channel = t < 9 ? t + 1 : juce::jmin(t + 2, 16);
            juce::MidiMessageSequence track;
            for (const auto& n : notes)
                if (n.track == t)
                {
                    // 960 ticks per quarter at two quarters per second are 1920 ticks per second,
                    // so a start of 0.125 s lands on tick 240.
                    track.addEvent(juce::MidiMessage::noteOn(channel, n.pitch, (juce::uint8) n.velocity), n.start * 1920.0);
                    track.addEvent(juce::MidiMessage::noteOff(channel, n.pitch), (n.start + n.length) * 1920.0);
                }
            // Needed because the triads were added after the running notes they sound together
            // with.
            track.sort();
            midiFile.addTrack(track);
        }
        juce::FileOutputStream out(mid);
        out.setPosition(0);
        out.truncate();
        midiFile.writeTo(out);
    }

    for (auto _ : state)
    {
        Bench bench;
        std::vector<tarnvelle::TarnvelleSynth*> synths;
        for (int t = 0; t < denseTracks; ++t)
            synths.push_back(bench.make<tarnvelle::TarnvelleSynth>("SYNTH"));

        // Each track's events by sample, in order.
        std::vector<std::vector<std::pair<juce::int64, juce::MidiMessage>>> events((size_t) denseTracks);
        for (const auto& n : notes)
        {
            // Each synth plays one track, so channel 1 serves for all of them. Rounding to the
            // nearest sample keeps an inexact product from landing one sample early.
            events[(size_t) n.track].emplace_back((juce::int64) std::llround(n.start * rate),
                                                  juce::MidiMessage::noteOn(1, n.pitch, (juce::uint8) n.velocity));
            events[(size_t) n.track].emplace_back((juce::int64) std::llround((n.start + n.length) * rate),
                                                  juce::MidiMessage::noteOff(1, n.pitch));
        }
        // The block loop below walks each list once from front to back, so it must be in time
        // order; the stable sort keeps events on the same sample in the order they were added.
        for (auto& track : events)
            std::stable_sort(track.begin(), track.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

        // Read after the synths and event lists are ready, so their set-up is not charged to the
        // rendering.
        const auto cpuStarted = threadCpuSeconds();
        juce::AudioBuffer<float> out(2, block);
        MidiMessageArray midi(512);
        std::vector<size_t> next((size_t) denseTracks, 0);
        // One extra second lets the last notes release. The final block may run past this total.
        const auto total = (juce::int64) ((denseSeconds + 1.0) * rate);
        for (juce::int64 start = 0; start < total; start += block)
        {
            out.clear();
            for (int t = 0; t < denseTracks; ++t)
            {
                midi.clear();
                auto& track = events[(size_t) t];
                // `at` refers into `next`, so the position carries over to the following block and
                // an event is delivered once. An event on sample 6000 falls in the block from 5632
                // and is placed 368 samples in.
                for (auto& at = next[(size_t) t]; at < track.size() && track[at].first < start + block; ++at)
                    midi.add(track[at].second, (double) (track[at].first - start) / rate);
                PluginRenderContext rc(&out, juce::AudioChannelSet::stereo(), 0, block, midi,
                                       TimeRange(TimePosition::fromSeconds(start / rate),
                                                 TimePosition::fromSeconds((start + block) / rate)),
                                       false, false);
                synths[(size_t) t]->applyToBuffer(rc);
            }
            benchmark::DoNotOptimize(out.getReadPointer(0)[0]);
        }
        const auto ours = threadCpuSeconds() - cpuStarted;
        for (auto* s : synths)
            s->deinitialise();

        // Taken before the process starts, so children of earlier benchmarks cancel out in the
        // difference.
        const auto childrenBefore = childrenCpuSeconds();
        juce::ChildProcess fluid;
        fluid.start(juce::StringArray { "fluidsynth", "-ni", "-q", "-r", "48000", "-z", "512", "-o", "synth.polyphony=1024",
                                        "-F", folder.getChildFile("dense.wav").getFullPathName(), font.getFullPathName(),
                                        mid.getFullPathName() });
        fluid.readAllProcessOutput();
        // Must come before the second childrenCpuSeconds() reading, since a child still running
        // would not be counted.
        fluid.waitForProcessToFinish(600000);
        const auto theirs = childrenCpuSeconds() - childrenBefore;

        state.counters["oursCpuSeconds"] = ours;
        state.counters["fluidsynthCpuSeconds"] = theirs;
        state.counters["fluidsynthCpuOverOurs"] = theirs / std::max(1.0e-9, ours);
    }
}
} // namespace

// One iteration each: a pass already renders a fixed stretch of audio, and a further pass would
// overwrite the counters instead of averaging them.
BENCHMARK(BM_DensePartsAgainstFluidsynth)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(synthVoices, defaultPatch64Voices, false)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(synthVoices, driftDustSlopesPitchMod64Voices, true)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(samplerVoices)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(cymbalHits)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(fluidsynthReference)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
