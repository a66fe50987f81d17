// What a render promises: one callback, progress, cancellation, refusals,
// taps without a file, formats and lengths, tails.
#include "PlaybackFixture.h"

#include "audioengine/render/RenderWorkerPool.h"

using namespace audioengine;
using namespace audioengine::test;

using RenderContractTest = PlaybackFixture;

// The clip's source is at 44.1 kHz and no case renders at that rate, so each length checked here
// also depends on the change of rate. The 32-bit depth comes twice, once below and once above the
// source's rate.
TEST_F (RenderContractTest, WritesFilesOfTheExpectedLengthAndFormat)
{
    auto& edit = newEdit();
    auto noise = writeWav ("noise", 44100, 2, 44100, [] (int, int i) { return 0.25f * std::sin ((float) i); });
    addTrack (edit)->insertWaveClip ("n", noise, { range (0.0, 1.0), {} });

    struct Case { int bits; double rate; };

    for (auto c : { Case { 16, 22050 }, Case { 24, 96000 }, Case { 32, 22050 }, Case { 32, 96000 } })
    {
        auto p = paramsFor (edit, 0.0, 1.0, c.rate);
        p.bitDepth = c.bits;
        // Depth and rate both go into the name, as in out24_96000.wav, so no case finds a file
        // left by an earlier one.
        p.destFile = temp / ("out" + juce::String (c.bits) + "_" + juce::String ((int) c.rate) + ".wav");
        auto r = renderEdit (p);
        ASSERT_TRUE (r.error.isEmpty()) << r.error;
        EXPECT_EQ (r.file, p.destFile);
        EXPECT_EQ (r.callbacks, 1);
        EXPECT_FALSE (edit.isRendering());

        std::unique_ptr<juce::AudioFormatReader> reader (engine.getAudioFileFormatManager().createReaderFor (p.destFile));
        ASSERT_NE (reader, nullptr);
        EXPECT_EQ ((int) reader->bitsPerSample, c.bits);
        EXPECT_EQ (reader->sampleRate, c.rate);
        // One second is rendered, so the frame count equals the rate: 22050 or 96000, not the
        // source's 44100.
        EXPECT_EQ (reader->lengthInSamples, (juce::int64) c.rate);
        EXPECT_FALSE (p.destFile.getSiblingFile (p.destFile.getFileName() + ".partial").exists());
    }
}

TEST_F (RenderContractTest, RefusalsAndErrorsCallBackOnce)
{
    auto& edit = newEdit();
    // The track has no clips, so the check for audio has nothing to find and the render is
    // refused.
    addTrack (edit);

    auto p = paramsFor (edit, 0.0, 1.0);
    auto r = renderEdit (p);
    EXPECT_EQ (r.error, "Didn't find any audio to render");
    EXPECT_EQ (r.callbacks, 1);

    // The same empty edit now renders as silence, with one second at 44.1 kHz reaching the tap.
    p.checkNodesForAudio = false;
    r = renderEdit (p);
    EXPECT_TRUE (r.error.isEmpty());
    EXPECT_EQ (r.left.size(), 44100u);   // no file: the tap still sees the audio

    auto blocker = temp.write ("not-a-folder", "x");
    // The parent of this path is an ordinary file, so the output cannot be created there. The
    // failure has to arrive through the callback like the other errors.
    p.destFile = blocker.getChildFile ("out.wav");
    r = renderEdit (p);
    EXPECT_TRUE (r.error.isNotEmpty());
    EXPECT_EQ (r.callbacks, 1);

    // Clearing the path, with the audio check still off, leaves the depth of 12 as the only reason
    // for an error.
    p.destFile = juce::File();
    p.bitDepth = 12;
    r = renderEdit (p);
    EXPECT_TRUE (r.error.isNotEmpty());
}

TEST_F (RenderContractTest, ProgressCancellationAndJoin)
{
    engine.getRenderWorkerPool().setThreadCount (4);

    // The same promises whether the render thread works alone or with helpers.
    for (bool severalThreads : { false, true })
    {
        SCOPED_TRACE (severalThreads ? "several threads" : "one thread");
        auto& edit = newEdit();
        auto dc = writeWav ("dc", 44100, 1, 44100, [] (int, int) { return 0.5f; });
        // Ten minutes of material keep the render busy until the handle is reset. A render that
        // ended earlier would not report a cancellation.
        addTrack (edit)->insertWaveClip ("dc", dc, { range (0.0, 600.0), {} });
        addTrack (edit)->insertWaveClip ("dc", dc, { range (0.0, 600.0), {} });

        // The callback may run on another thread, so the count is atomic. The error string is
        // plain and is read only after the join. Both are captured by reference, so the handle has
        // to go before they do.
        std::atomic<int> callbacks { 0 };
        juce::String error;
        auto p = paramsFor (edit, 0.0, 600.0);
        p.destFile = temp / "long.wav";
        p.allowMultipleThreads = severalThreads;
        auto handle = EditRenderer::render (p, [&] (juce::File, juce::String e) { error = e; ++callbacks; });

        float last = 0;

        // Waits at most 20 * 5 = 100 ms for the first percent. The checks below also hold if
        // progress is still at zero.
        for (int i = 0; i < 20 && handle->getProgress() < 0.01f; ++i)
            juce::Thread::sleep (5);

        for (int i = 0; i < 5; ++i)
        {
            auto now = handle->getProgress();
            // Two quick reads may return the same value, so progress may stand still but not fall.
            EXPECT_GE (now, last);
            last = now;
        }

        handle.reset();   // cancels and joins
        EXPECT_EQ (callbacks.load(), 1);
        EXPECT_EQ (error, "Render cancelled");
        EXPECT_FALSE (p.destFile.exists());
        EXPECT_FALSE (edit.isRendering());

        // A finished render ends at 1.
        auto short_ = paramsFor (edit, 0.0, 0.2);
        short_.allowMultipleThreads = severalThreads;
        // The callback holds its own share of the counter, so the count stays valid even if the
        // test returns early.
        auto done = std::make_shared<std::atomic<int>> (0);
        auto h2 = EditRenderer::render (short_, [done] (juce::File, juce::String) { ++*done; });
        // Gives up after about 2000 * 2 ms = 4 s, so a callback that never comes fails the test
        // and does not hang it.
        for (int i = 0; i < 2000 && *done == 0; ++i)
            juce::Thread::sleep (2);
        EXPECT_EQ (done->load(), 1);
        EXPECT_FLOAT_EQ (h2->getProgress(), 1.0f);
        h2.reset();   // joins
        // Joining a render that has already finished must not call back a second time with a
        // cancellation.
        EXPECT_EQ (done->load(), 1);
    }
}

TEST_F (RenderContractTest, TailAllowanceAndSilenceHold)
{
    engine.getRenderWorkerPool().setThreadCount (4);
    auto& edit = newEdit();
    auto dc = writeWav ("dc", 44100, 1, 44100, [] (int, int) { return 0.25f; });
    addTrack (edit)->insertWaveClip ("dc", dc, { range (0.0, 1.0), {} });
    // This clip stops at 0.7 s, so the two tracks fall silent at different times and the end has
    // to follow the later one.
    addTrack (edit)->insertWaveClip ("dc", dc, { range (0.0, 0.7), {} });
    std::vector<float> oneThread;

    // Helpers may run tracks ahead of the output; the file still ends where
    // one thread ends it.
    for (bool severalThreads : { false, true })
    {
        SCOPED_TRACE (severalThreads ? "several threads" : "one thread");
        auto p = paramsFor (edit, 0.0, 1.0);
        p.allowMultipleThreads = severalThreads;
        // One second of range and five of allowance make 6 * 44100 = 264600 samples, though the
        // last five seconds are silent.
        p.endAllowance = 5.0;
        EXPECT_EQ (renderEdit (p).left.size(), 44100u * 6);

        // Silent past the end: stops once the hold has passed.
        p.tailSilenceHold = 0.5;
        auto r = renderEdit (p);
        // The range and the hold make 1.5 s, or 66150 samples. The end may come a little later
        // than that, but by less than 1024 samples.
        EXPECT_GE (r.left.size(), (size_t) (44100 * 1.5));
        EXPECT_LT (r.left.size(), (size_t) (44100 * 1.5 + 1024));

        // The pass with one thread runs first and leaves its samples here. The second pass must
        // match them in length and in every value.
        if (severalThreads)
            EXPECT_EQ (r.left, oneThread);
        else
            oneThread = r.left;
    }
}

TEST_F (RenderContractTest, RenderingEditsAndRendersRefuseLivePlayback)
{
    auto& edit = newEdit();
    // The copy has its own state and differs in its role: an edit made for rendering gets no
    // playback context, so play has nothing to start.
    auto copy = Edit::createEdit ({ engine, edit.state.createCopy(), {}, Edit::forRendering, nullptr, 30, {} });
    ASSERT_NE (copy, nullptr);
    EXPECT_FALSE (copy->getTransport().ensureContextAllocated());
    copy->getTransport().play();
    EXPECT_FALSE (copy->getTransport().isPlaying());
    copy.reset();

    // While a render of the edit runs, play does nothing.
    auto dc = writeWav ("dc", 44100, 1, 44100, [] (int, int) { return 0.5f; });
    addTrack (edit)->insertWaveClip ("dc", dc, { range (0.0, 600.0), {} });
    auto p = paramsFor (edit, 0.0, 600.0);
    // The handle is kept because letting go of it cancels the render. The 600 s range keeps the
    // render running through the checks below.
    auto handle = EditRenderer::render (p, [] (juce::File, juce::String) {});
    EXPECT_TRUE (edit.isRendering());
    edit.getTransport().play();
    EXPECT_FALSE (edit.getTransport().isPlaying());
    EXPECT_FALSE (edit.getTransport().isPlayContextActive());
    handle.reset();
    EXPECT_FALSE (edit.isRendering());
}
