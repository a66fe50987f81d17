/*
 * Prepares an engine for playback tests and gives them reference audio to compare against. A test
 * writes a source file into the temporary folder, puts it in an edit, builds parameters for a time
 * range and gets the render back as plain sample vectors. The render reports through callbacks,
 * but the caller sees a blocking call: a promise signals the end, and the handle is joined before
 * the results are copied.
 */
#pragma once

#include "tests/audioengine/EngineFixture.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WallClockScale.h"

#include "audioengine/playback/EditPlaybackContext.h"
#include "audioengine/render/EditRenderer.h"

#include <future>

namespace audioengine::test
{
// Records the MIDI it is given; a stand-in instrument.
class MidiRecorderPlugin : public Plugin
{
public:
    static constexpr const char* xmlTypeName = "testMidiRecorder";
    explicit MidiRecorderPlugin (PluginCreationInfo info) : Plugin (info) {}

    juce::String getName() const override { return "MIDI Recorder"; }
    juce::String getPluginType() override { return xmlTypeName; }
    bool takesMidiInput() override { return true; }
    void initialise (const PluginInitialisationInfo&) override {}
    void deinitialise() override {}

    void applyToBuffer (const PluginRenderContext& rc) override
    {
        for (auto& m : rc.bufferForMidiMessages)
        {
            if (m.isNoteOn()) ++noteOns;
            if (m.isNoteOff()) ++noteOffs;
            if (m.isAllNotesOff()) ++allNotesOff;
        }
    }

    // Atomic, so a test can read the counts while another thread is processing.
    std::atomic<int> noteOns { 0 }, noteOffs { 0 }, allNotesOff { 0 };
};

struct PlaybackFixture : public EngineFixture
{
    PlaybackFixture()
    {
        engine.getAudioFileFormatManager().registerBasicFormats();
        registerBuiltInPluginType<MidiRecorderPlugin> (engine);
    }

    // The name alone sets the path, and a JUCE output stream appends to a file that exists, so
    // each file in a test needs its own name.
    juce::File writeWav (const juce::String& name, double rate, int channels, int numSamples,
                         const std::function<float (int channel, int index)>& fn)
    {
        auto file = temp / (name + ".wav");
        juce::AudioBuffer<float> buffer (channels, numSamples);

        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < numSamples; ++i)
                buffer.setSample (ch, i, fn (ch, i));

        juce::WavAudioFormat wav;
        // The writer takes over the released stream and completes the file when it is destroyed on
        // return. JUCE writes 32-bit WAV as float, so the values of fn are not rounded to
        // integers.
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (file.createOutputStream().release(), rate,
                                                                              (unsigned int) channels, 32, {}, 0));
        writer->writeFromAudioSampleBuffer (buffer, 0, numSamples);
        return file;
    }

    struct Rendered
    {
        std::vector<float> left, right;
        juce::File file;
        juce::String error;
        int callbacks = 0;
    };

    // Renders through a tap and waits for the one callback.
    Rendered renderEdit (Renderer::Parameters p)
    {
        auto result = std::make_shared<Rendered>();
        std::promise<void> done;
        auto handle = EditRenderer::render (p,
            [result] (const juce::AudioBuffer<float>& b, int n)
            {
                result->left.insert (result->left.end(), b.getReadPointer (0), b.getReadPointer (0) + n);
                result->right.insert (result->right.end(), b.getReadPointer (1), b.getReadPointer (1) + n);
            },
            [result, &done] (juce::File f, juce::String error)
            {
                result->file = f;
                result->error = error;
                // A second set_value would throw, so later callbacks are just counted and a test
                // can check that there was exactly one.
                if (++result->callbacks == 1)
                    done.set_value();
            });

        // A ceiling against a hang, not an expectation of speed.
        EXPECT_EQ (done.get_future().wait_for (std::chrono::milliseconds (tarnvelle::test::scaledMs (300000))),
                   std::future_status::ready);
        // Reached after a timeout too, since EXPECT_EQ does not return. The callback holds done by
        // reference, so it must have finished before done goes out of scope.
        handle.reset();   // joins
        return *result;
    }

    Renderer::Parameters paramsFor (Edit& e, double start, double end, double rate = 44100)
    {
        Renderer::Parameters p;
        p.edit = &e;
        p.time = range (start, end);
        p.sampleRateForAudio = rate;
        return p;
    }

    tarnvelle::test::TempFolder temp;
};
} // namespace audioengine::test
