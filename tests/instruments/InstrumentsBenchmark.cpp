// Offline renders at 48 kHz on one thread; each reports its real-time factor
// ("xRealTime": seconds of audio per second of work; "xRealTimeCpu" the same
// per second of the rendering thread's CPU time, which a loaded machine
// does not stretch).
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

namespace
{
using namespace audioengine;
constexpr double rate = 48000.0;
constexpr int block = 512;
constexpr int seconds = 4;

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
        keep.clear();
        edit.reset();
    }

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
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return (double) now.tv_sec + now.tv_nsec * 1.0e-9;
}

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
            midi.clear();
            if (start == 0)
                for (auto& m : notes[p])
                    midi.add(m, 0.0);
            PluginRenderContext rc(&out, juce::AudioChannelSet::stereo(), 0, block, midi,
                                   TimeRange(TimePosition::fromSeconds(start / rate), TimePosition::fromSeconds((start + block) / rate)),
                                   false, false);
            plugins[p]->applyToBuffer(rc);
        }
        benchmark::DoNotOptimize(out.getReadPointer(0)[0]);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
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
        Bench bench;
        std::vector<Plugin*> synths;
        std::vector<std::vector<juce::MidiMessage>> notes;
        for (int i = 0; i < 4; ++i)
        {
            auto* s = bench.make<tarnvelle::TarnvelleSynth>("SYNTH");
            if (heavy)
            {
                for (auto [id, value] : { std::pair { "drift", 100.0f }, { "dust", 100.0f }, { "hpfSlope", 24.0f }, { "lpfSlope", 24.0f },
                                          { "lpfCutoff", 3000.0f }, { "modSource", 2.0f }, { "modDepth", 30.0f },
                                          { "modDestOsc1Pitch", 1.0f }, { "modDestOsc2Pitch", 1.0f }, { "osc2Level", 60.0f } })
                    s->getAutomatableParameterByID(id)->setParameter(value, juce::dontSendNotification);
            }
            synths.push_back(s);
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
        auto data = std::make_shared<tarnvelle::instruments::SampleInstrumentData>();
        tarnvelle::instruments::SampleZone zone;
        zone.rootNote = 60;
        zone.sampleRate = 44100.0;
        zone.audio.setSize(2, 44100 * 10);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < zone.audio.getNumSamples(); ++i)
                zone.audio.setSample(ch, i, 0.3f * (float) std::sin(i * 0.01 * (ch + 1)));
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
        track.addEvent(juce::MidiMessage::noteOff(1, 30 + k), 960 * 8);
    }
    juce::MidiFile midiFile;
    midiFile.setTicksPerQuarterNote(960);
    midiFile.addTrack(track);
    const auto mid = folder.getChildFile("notes.mid");
    {
        juce::FileOutputStream out(mid);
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
        fluid.readAllProcessOutput();
        fluid.waitForProcessToFinish(120000);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        state.counters["xRealTime"] = 4.0 / took.count();
    }
}
} // namespace

BENCHMARK_CAPTURE(synthVoices, defaultPatch64Voices, false)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(synthVoices, driftDustSlopesPitchMod64Voices, true)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(samplerVoices)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(cymbalHits)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(fluidsynthReference)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
