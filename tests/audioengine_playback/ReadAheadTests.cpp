// Live playback of files that are not mapped into memory (FLAC, Ogg): the
// read-ahead delivers exactly what a render reads, a read it has not decoded
// yet plays as silence and is counted, and a locate while stopped is
// buffered before play.
#include "tests/audioengine_playback/PlaybackFixture.h"
#include "audioengine/playback/AudioFileCache.h"

using namespace audioengine;
using namespace audioengine::test;

namespace
{
// Compares live output with a render of the same edit, not with the formula the file was made
// from. Both sides decode the same file, so rounding or loss in the encoding affects them alike
// and FLAC can be held to a tolerance of zero.
struct ReadAheadTest : public PlaybackFixture
{
    // The left sine has a period of about 202.7 samples, so audio read one second off is 217.58
    // cycles out and does not match. The right channel has a slower sine plus a 441-sample ramp,
    // so the two channels cannot be mistaken for each other.
    juce::File writeCompressed (juce::AudioFormat& format, const juce::String& name, int numSamples, int quality = 0)
    {
        auto file = temp / (name + format.getFileExtensions()[0]);
        juce::AudioBuffer<float> buffer (2, numSamples);

        for (int i = 0; i < numSamples; ++i)
        {
            buffer.setSample (0, i, 0.5f * std::sin ((float) i * 0.031f));
            buffer.setSample (1, i, 0.25f * std::sin ((float) i * 0.017f) + (float) (i % 441) / 4410.0f);
        }

        // FLAC is written at 24 bits; a format that does not list that depth is asked for 16. The
        // quality is an index into the format's own list of options.
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (file.createOutputStream().release(), 44100, 2,
                                                                                 format.getPossibleBitDepths().contains (24) ? 24 : 16,
                                                                                 {}, quality));
        EXPECT_NE (writer, nullptr);
        writer->writeFromAudioSampleBuffer (buffer, 0, numSamples);
        return file;
    }

    // Plays from `from` for `seconds` in 512-sample blocks; the reader thread
    // catches up between blocks, as it does in real time.
    std::vector<float> playLive (Edit& edit, double from, double seconds, int channel = 0)
    {
        auto& transport = edit.getTransport();
        transport.setPosition (TimePosition::fromSeconds (from));
        EXPECT_TRUE (transport.ensureContextAllocated());
        auto* context = transport.getCurrentPlaybackContext();
        transport.play();

        std::vector<float> out, l (512), r (512);
        float* outs[] = { l.data(), r.data() };

        // Plays whole blocks, so the result can run past the length asked for: 2.5 s is 110250
        // samples, which takes 216 blocks and returns 110592.
        for (int done = 0; done < (int) (seconds * 44100); done += 512)
        {
            EXPECT_TRUE (engine.getAudioFileCache().waitUntilSettled (5000));
            context->process ({ nullptr, 0, outs, 2, 512 });
            auto& chosen = channel == 0 ? l : r;
            out.insert (out.end(), chosen.begin(), chosen.end());
        }

        transport.stop();
        return out;
    }

    // Stops at the shortest of a, b and n, and gives 0 if a vector is empty, so a caller must
    // check the length itself where missing audio should fail the test.
    static float maxDifference (const std::vector<float>& a, const std::vector<float>& b, size_t n)
    {
        float worst = 0;

        for (size_t i = 0; i < n && i < a.size() && i < b.size(); ++i)
            worst = std::max (worst, std::abs (a[i] - b[i]));

        return worst;
    }
};
} // namespace

TEST_F (ReadAheadTest, LivePlaybackOfCompressedClipsEqualsTheRender)
{
    juce::FlacAudioFormat flac;
    juce::OggVorbisAudioFormat ogg;

    struct Case
    {
        const char* name;
        juce::AudioFormat* format;
        std::function<void (WaveAudioClip&)> setUp;
        float tolerance;
    };

    // The loop case repeats 13230 samples over a 2 s clip, so its read position jumps back six
    // times.
    const std::vector<Case> cases {
        { "FLAC, offset 0.25 s", &flac, [] (WaveAudioClip& c) { c.setOffset (TimeDuration::fromSeconds (0.25)); }, 0.0f },
        { "FLAC, 0.3 s loop over 2 s", &flac,
          [] (WaveAudioClip& c) { c.setLoopRange ({ TimePosition::fromSeconds (0.1), TimePosition::fromSeconds (0.4) }); }, 0.0f },
        // A lossy decoder may differ by rounding after a seek.
        { "Ogg Vorbis, gain -6 dB", &ogg, [] (WaveAudioClip& c) { c.setGainDb (-6.0f); }, 1.0e-4f },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto file = writeCompressed (*c.format, juce::String ("source") + juce::String ((int) (&c - cases.data())), 3 * 44100, 5);
        auto& edit = newEdit();
        auto track = addTrack (edit);
        // The clip starts at sample 8820, which is 116 samples into block 17 counted from 0, so
        // its audio begins inside a block.
        auto clip = track->insertWaveClip ("c", file, { range (0.2, 2.2), {} });
        c.setUp (*clip);

        auto rendered = renderEdit (paramsFor (edit, 0.0, 2.5));
        ASSERT_TRUE (rendered.error.isEmpty()) << rendered.error;

        // The count runs on across the cases, which share one engine, so only its change during
        // this playback is checked.
        auto underrunsBefore = engine.getAudioFileCache().getNumUnderruns();
        auto live = playLive (edit, 0.0, 2.5);

        ASSERT_GE (live.size(), (size_t) (2.4 * 44100));
        // 2.4 s reaches 0.2 s beyond the clip's end, so the silence after it is compared too.
        EXPECT_LE (maxDifference (live, rendered.left, (size_t) (2.4 * 44100)), c.tolerance);
        EXPECT_GT (*std::max_element (live.begin(), live.end()), 0.1f);   // it did play
        EXPECT_EQ (engine.getAudioFileCache().getNumUnderruns(), underrunsBefore);
    }
}

TEST_F (ReadAheadTest, TransportLoopWrapsPlayOnWithoutAGap)
{
    juce::FlacAudioFormat flac;
    auto file = writeCompressed (flac, "looped", 4 * 44100);
    auto& edit = newEdit();
    auto track = addTrack (edit);
    track->insertWaveClip ("c", file, { range (0.0, 4.0), {} });
    // Rendered before looping is turned on, as one straight pass up to the loop's end; the check
    // below folds live positions back into it.
    auto rendered = renderEdit (paramsFor (edit, 0.0, 1.5));

    auto& transport = edit.getTransport();
    transport.setLoopRange (range (0.5, 1.5));
    transport.setLooping (true);
    auto underruns = engine.getAudioFileCache().getNumUnderruns();
    auto live = playLive (edit, 0.0, 3.2);

    // Two wraps, each at the exact sample, each already buffered.
    for (size_t k = 0; k < (size_t) (3.2 * 44100) && k < live.size(); ++k)
    {
        // The loop covers samples 22050 to 66150. Live sample 66150 maps to 22050, and so does
        // 110250, the second wrap; a third would come at 154350, past the 141120 compared. The
        // wraps fall 102 and 170 samples into a block, so one block holds audio from both ends of
        // the loop.
        auto t = k < 66150 ? k : 22050 + (k - 22050) % 44100;
        ASSERT_EQ (live[k], rendered.left[t]) << "sample " << k << " underruns " << engine.getAudioFileCache().getNumUnderruns() - underruns;
    }

    EXPECT_EQ (engine.getAudioFileCache().getNumUnderruns(), underruns);
}

TEST_F (ReadAheadTest, UndecodedFramesPlayAsSilenceAndAreCounted)
{
    juce::FlacAudioFormat flac;
    auto file = writeCompressed (flac, "long", 20 * 44100);
    auto& edit = newEdit();
    auto track = addTrack (edit);
    track->insertWaveClip ("c", file, { range (0.0, 20.0), {} });
    auto expected = renderEdit (paramsFor (edit, 0.0, 20.0));

    auto& transport = edit.getTransport();
    ASSERT_TRUE (transport.ensureContextAllocated());
    auto* context = transport.getCurrentPlaybackContext();
    transport.play();

    std::vector<float> l (512), r (512);
    float* outs[] = { l.data(), r.data() };
    // Gets playback under way before the jump. An underrun here would not matter, as the count is
    // taken afterwards.
    context->process ({ nullptr, 0, outs, 2, 512 });

    // A jump far beyond what is buffered: nothing waits for the decoder.
    auto underruns = engine.getAudioFileCache().getNumUnderruns();
    transport.setPosition (TimePosition::fromSeconds (15.0));
    // There must be no waitUntilSettled between the locate and this block, or the data could be
    // decoded in time and the underrun would not happen.
    context->process ({ nullptr, 0, outs, 2, 512 });

    EXPECT_EQ (*std::max_element (l.begin(), l.end()), 0.0f);
    EXPECT_EQ (engine.getAudioFileCache().getNumUnderruns(), underruns + 1);

    // Once decoded, the audio goes on at the right place.
    ASSERT_TRUE (engine.getAudioFileCache().waitUntilSettled (5000));
    context->process ({ nullptr, 0, outs, 2, 512 });
    // The playhead moved on through the silent block, so this one starts at 661500 + 512 = 662012.
    auto at = (size_t) (15 * 44100 + 512);
    EXPECT_LE (maxDifference (l, std::vector<float> (expected.left.begin() + (long) at, expected.left.begin() + (long) at + 512), 512), 0.0f);
    EXPECT_EQ (engine.getAudioFileCache().getNumUnderruns(), underruns + 1);
    transport.stop();
}

TEST_F (ReadAheadTest, ALocateWhileStoppedIsBufferedBeforePlay)
{
    juce::FlacAudioFormat flac;
    auto file = writeCompressed (flac, "long", 20 * 44100);
    auto& edit = newEdit();
    auto track = addTrack (edit);
    // With the clip starting at 1 s, timeline and file positions differ: 12 s in the edit is 11 s
    // in the file.
    track->insertWaveClip ("c", file, { range (1.0, 21.0), {} });
    auto expected = renderEdit (paramsFor (edit, 12.0, 13.0));

    auto& transport = edit.getTransport();
    ASSERT_TRUE (transport.ensureContextAllocated());
    auto* context = transport.getCurrentPlaybackContext();
    std::vector<float> l (512), r (512);
    float* outs[] = { l.data(), r.data() };

    transport.setPosition (TimePosition::fromSeconds (12.0));
    context->process ({ nullptr, 0, outs, 2, 512 });   // stopped: asks for the data
    ASSERT_TRUE (engine.getAudioFileCache().waitUntilSettled (5000));

    auto underruns = engine.getAudioFileCache().getNumUnderruns();
    transport.play();
    context->process ({ nullptr, 0, outs, 2, 512 });

    EXPECT_EQ (engine.getAudioFileCache().getNumUnderruns(), underruns);
    // The block processed while stopped did not move the playhead, so the first one played matches
    // the start of the render, at 12 s.
    EXPECT_LE (maxDifference (l, expected.left, 512), 0.0f);
    EXPECT_GT (*std::max_element (l.begin(), l.end()), 0.1f);
    transport.stop();
}
