// 64 tracks with 4 sends each (pan-law modes 0, 1 and 2) into 4 buses,
// rendered offline against the same session without sends in the same run.
// Goal: the session with sends renders at least 0.6x as fast.
#include "audioengine/model/EditUtilities.h"
#include "audioengine/render/EditRenderer.h"
#include "engine/EngineManager.h"
#include "engine/routing/SendManager.h"

#include <benchmark/benchmark.h>

#include <future>

namespace
{
// One complete session, built in the constructor so that its cost stays outside the timed loops.
// The two benchmarks differ in the withSends flag alone.
struct MixSession
{
    explicit MixSession(bool withSends)
    {
        manager.createNewEdit();
        auto file = juce::File::createTempFile(".wav");
        {
            juce::AudioBuffer<float> buffer(2, 44100 * 10);
            // A fixed seed gives both sessions the same noise, between -0.05 and 0.05.
            juce::Random random(7);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < buffer.getNumSamples(); ++i)
                    buffer.setSample(ch, i, random.nextFloat() * 0.1f - 0.05f);
            juce::WavAudioFormat wav;
            // The writer takes over the stream and completes the file when it is destroyed at the
            // end of this block, which must come before any track opens the file.
            std::unique_ptr<juce::AudioFormatWriter> writer(
                wav.createWriterFor(file.createOutputStream().release(), 44100.0, 2, 24, {}, 0));
            writer->writeFromAudioSampleBuffer(buffer, 0, buffer.getNumSamples());
        }
        noise = file;

        juce::StringArray buses;
        for (int b = 0; b < 4; ++b)
            buses.add(manager.createBusTrack("Bus " + juce::String(b), {}, 2)["id"].toString());
        for (int i = 0; i < 64; ++i)
        {
            // Mono audio tracks get mode 1, stereo ones mode 0, one-channel buses mode 2.
            const auto kind = i % 3;
            // Over 64 tracks, i % 3 gives 22 stereo tracks, 21 mono tracks and 21 one-channel
            // buses.
            const auto json = kind == 2 ? manager.createBusTrack("S" + juce::String(i), {}, 1)
                                        : manager.createTrack("audio", "T" + juce::String(i), 1000, {}, {}, {}, kind == 0 ? 2 : 1);
            const auto id = json["id"].toString();
            manager.findTrackById(id)->insertWaveClip(
                "noise", noise, { audioengine::TimeRange(audioengine::TimePosition(), audioengine::TimePosition::fromSeconds(10.0)), {} });
            // 64 sources times 4 buses make the 256 sends. Their pans run -0.5, -0.25, 0 and 0.25.
            if (withSends)
                for (int b = 0; b < 4; ++b)
                    sends.createSend(id, buses[b], b, -6.0, b % 2 == 0, 0.25 * b - 0.5, false, {}, {});
        }
    }

    ~MixSession() { noise.deleteFile(); }

    void render()
    {
        audioengine::Renderer::Parameters p;
        p.edit = manager.getEdit();
        p.time = audioengine::TimeRange(audioengine::TimePosition(), audioengine::TimePosition::fromSeconds(10.0));
        p.sampleRateForAudio = 48000;
        // Ten seconds at 48000 Hz are 480000 samples, or 3750 blocks of 128 per render.
        p.blockSizeForAudio = 128;
        p.checkNodesForAudio = false;
        std::promise<juce::String> done;
        auto handle = audioengine::EditRenderer::render(p, [](const juce::AudioBuffer<float>&, int) {},
                                                        [&done](juce::File, juce::String error) { done.set_value(error); });
        // The callback holds a reference to done, so this wait must come before the function
        // returns.
        done.get_future().wait();
        handle.reset();
    }

    // Declared first, so that JUCE is initialised before the manager is built and shut down after
    // it is destroyed.
    juce::ScopedJuceInitialiser_GUI juceInit;
    EngineManager manager;
    SendManager sends { manager };
    juce::File noise;
};

void RenderWithoutSends(benchmark::State& state)
{
    MixSession session(false);
    for (auto _ : state)
        session.render();
}

void RenderWith256Sends(benchmark::State& state)
{
    MixSession session(true);
    for (auto _ : state)
        session.render();
}
} // namespace

// Both cases report milliseconds for the same ten seconds of audio, so their times compare
// directly: if this one takes 600 ms, the goal of 0.6x allows the other 1000 ms.
BENCHMARK(RenderWithoutSends)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(RenderWith256Sends)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
