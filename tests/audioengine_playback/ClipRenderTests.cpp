// Clip audio as rendered: gain, fades, offset, loop, mute, mono, rate
// conversion and sample-exact placement. Expected samples are computed here.
#include "PlaybackFixture.h"

#include <unistd.h>

using namespace audioengine;
using namespace audioengine::test;

namespace
{
// The two sines have periods of about 628 and 17 samples, so audio displaced by even one sample
// gives different values. The sum stays within 0.6 of zero, which leaves headroom in the file.
// Being a pure function of the index, it can be evaluated for a shifted or wrapped position when
// an expectation is computed.
float signal (int i) { return 0.5f * std::sin ((float) i * 0.01f) + 0.1f * std::sin ((float) i * 0.37f); }

// One row of the rendering table. The test inserts a clip first and then calls setUp, so a row
// changes only what it is about.
struct ClipCase
{
    const char* name;
    // Receives the track as well as the clip, since the pan law is a setting of the track's volume
    // plug-in.
    std::function<void (WaveAudioClip&, AudioTrack&)> setUp;
    // In seconds. It ends both the clip and the render, so it also fixes how many samples must
    // come back.
    double clipEnd;
    // The sample index counts from the start of the render, and t is the same position in seconds.
    std::function<float (int sample, double t)> expected;   // left; right is equal
    bool mono = false;
};

struct ClipRenderTest : public PlaybackFixture {};
} // namespace

TEST_F (ClipRenderTest, ClipRenderingTable)
{
    const double sr = 44100;
    auto stereo = writeWav ("stereo", sr, 2, 44100, [] (int, int i) { return signal (i); });
    auto mono = writeWav ("mono", sr, 1, 44100, [] (int, int i) { return signal (i); });
    // About 0.501. The row's lambda captures it by value.
    auto dB6 = juce::Decibels::decibelsToGain (-6.0f);

    // The expectations work in 44100 Hz samples. The 0.25 s offset is 11025 frames, and its clip
    // ends at 0.75 s so that the last sample reads frame 33074 + 11025 = 44099, the file's last.
    // The 0.5 s loop is 22050 frames, so sample 22050 plays frame 0 again. Fades are linear:
    // sample 0 has gain 0, and sample 221, at about 5 ms, has about 0.5.
    std::vector<ClipCase> cases {
        { "gain -6 dB", [] (WaveAudioClip& c, AudioTrack&) { c.setGainDb (-6.0f); }, 1.0,
          [dB6] (int i, double) { return signal (i) * dB6; } },
        { "10 ms fades", [] (WaveAudioClip& c, AudioTrack&) { c.setFadeIn (TimeDuration::fromSeconds (0.01)); c.setFadeOut (TimeDuration::fromSeconds (0.01)); }, 1.0,
          [] (int i, double t) { return signal (i) * (float) std::min (1.0, t / 0.01) * (float) std::min (1.0, (1.0 - t) / 0.01); } },
        { "offset 0.25 s", [] (WaveAudioClip& c, AudioTrack&) { c.setOffset (TimeDuration::fromSeconds (0.25)); }, 0.75,
          [] (int i, double) { return signal (i + 11025); } },
        { "0.5 s loop over 2 s", [] (WaveAudioClip& c, AudioTrack&) { c.setLoopRange ({ TimePosition(), TimePosition::fromSeconds (0.5) }); }, 2.0,
          [] (int i, double) { return signal (i % 22050); } },
        { "muted", [] (WaveAudioClip& c, AudioTrack&) { c.setMuted (true); }, 1.0,
          [] (int, double) { return 0.0f; } },
        { "mono file, -3 dB law", [] (WaveAudioClip&, AudioTrack& t) { t.getVolumePlugin()->setPanLaw (2); }, 1.0,
          [] (int i, double) { return signal (i) * 0.70710677f; }, true },
    };

    // A new edit for each row keeps one row's gain, loop or mute out of the next.
    for (auto& c : cases)
    {
        auto& edit = newEdit();
        auto track = addTrack (edit);
        auto clip = track->insertWaveClip ("c", c.mono ? mono : stereo, { range (0.0, c.clipEnd), {} });
        c.setUp (*clip, *track);

        auto p = paramsFor (edit, 0.0, c.clipEnd);
        // The muted row must come back as a full-length render of zeros without an error, as the
        // assertions below demand.
        p.checkNodesForAudio = false;
        auto r = renderEdit (p);
        ASSERT_TRUE (r.error.isEmpty()) << c.name << ": " << r.error;
        // Rounding keeps a product just under a whole number from losing a sample; 0.75 s must
        // give 33075. The assertion stops the test before samples of a wrong-length render are
        // compared.
        ASSERT_EQ ((int) r.left.size(), (int) std::llround (c.clipEnd * sr)) << c.name;

        // Only the largest error over both channels is kept, so a broken row reports one number
        // and its name instead of thousands of failures.
        float maxError = 0;

        for (size_t i = 0; i < r.left.size(); ++i)
        {
            auto e = c.expected ((int) i, (double) i / sr);
            maxError = std::max ({ maxError, std::abs (r.left[i] - e), std::abs (r.right[i] - e) });
        }

        EXPECT_LE (maxError, 1.0e-6f) << c.name;
    }
}

TEST_F (ClipRenderTest, FileRateIsConvertedToTheRenderRate)
{
    // A 1 kHz sine lasting one second. Its formula can be evaluated at any instant, so the
    // converted output is compared with the ideal value at 44100 Hz and not with another
    // converter's result.
    auto sine = writeWav ("sine48k", 48000, 1, 48000, [] (int, int i) { return 0.5f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 1000.0 * i / 48000.0); });
    auto& edit = newEdit();
    auto track = addTrack (edit);
    track->insertWaveClip ("s", sine, { range (0.0, 1.0), {} });

    auto r = renderEdit (paramsFor (edit, 0.0, 1.0, 44100));
    ASSERT_EQ (r.left.size(), 44100u);
    float maxError = 0;

    // Four samples are left out at either end. The ideal sine goes on for ever while the file
    // starts and stops there, so a converter that draws on neighbouring frames has none to use.
    // The size assertion above keeps the unsigned subtraction from wrapping.
    for (size_t i = 4; i < r.left.size() - 4; ++i)
        maxError = std::max (maxError, std::abs (r.left[i] - 0.5f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 1000.0 * (double) i / 44100.0)));

    // Conversion only approximates the sine, so the bound is looser than in the table test: 0.001
    // against an amplitude of 0.5 is 0.2 percent.
    EXPECT_LE (maxError, 1.0e-3f);
}

TEST_F (ClipRenderTest, ImpulsesLandOnTheExactSample)
{
    // Only frame 0 is non-zero, so the place where the clip's first frame lands can be read
    // straight from the output.
    auto impulse = writeWav ("impulse", 44100, 1, 100, [] (int, int i) { return i == 0 ? 1.0f : 0.0f; });

    // The first rate equals the file's and needs no conversion; the second does.
    for (double rate : { 44100.0, 48000.0 })
    {
        auto& edit = newEdit();

        // Two tracks play the same impulse, so the right sample holds 1 + 1 = 2. If either were
        // misplaced, it would hold about 1.
        for (int t = 0; t < 2; ++t)
        {
            auto track = addTrack (edit);
            track->insertWaveClip ("i", impulse, { range (1.0, 1.5), {} });
        }

        auto r = renderEdit (paramsFor (edit, 0.0, 2.0, rate));
        // The clip starts at 1.0 s, so its first frame belongs at an index equal to the rate.
        auto expectedAt = (size_t) rate;
        ASSERT_GT (r.left.size(), expectedAt);
        EXPECT_NEAR (r.left[expectedAt], 2.0f, 1e-6) << rate;
        EXPECT_NEAR (r.right[expectedAt], 2.0f, 1e-6) << rate;
        // Conversion must not let the impulse leak into the sample before the clip starts.
        EXPECT_NEAR (r.left[expectedAt - 1], 0.0f, 1e-6) << rate;

        // Exact silence elsewhere holds only without conversion. At 48000 Hz one output sample
        // advances 0.91875 of a file frame, so the sample after the impulse falls between frame 0
        // and frame 1 and may be non-zero.
        if (rate == 44100.0)
            for (size_t i = 0; i < r.left.size(); ++i)
                if (i != expectedAt)
                    ASSERT_EQ (r.left[i], 0.0f) << i;
    }
}

TEST_F (ClipRenderTest, MissingOrTruncatedFilesRenderSilence)
{
    struct CapturingLogger : public juce::Logger
    {
        // Messages may arrive from the render's thread as well as the test's, hence the lock
        // around the array.
        void logMessage (const juce::String& m) override { const juce::ScopedLock sl (lock); lines.add (m); }
        juce::CriticalSection lock;
        juce::StringArray lines;
    } logger;

    // Installed before the clips are inserted, so messages from inserting and from rendering are
    // both caught.
    juce::Logger::setCurrentLogger (&logger);
    auto truncated = temp / "truncated.wav";
    // Sixteen bytes that begin as a WAV file does and stop where the format chunk's size would
    // follow.
    truncated.replaceWithText ("RIFF....WAVEfmt ");
    auto& edit = newEdit();
    auto track = addTrack (edit);
    track->insertWaveClip ("gone", temp / "missing.wav", { range (0.0, 1.0), {} });
    track->insertWaveClip ("bad", truncated, { range (0.0, 1.0), {} });

    auto p = paramsFor (edit, 0.0, 0.5);
    p.checkNodesForAudio = false;
    auto r = renderEdit (p);
    EXPECT_TRUE (r.error.isEmpty());
    EXPECT_EQ (r.left.size(), 22050u);

    for (auto s : r.left)
        ASSERT_EQ (s, 0.0f);

    // Each unreadable file is named in the log.
    juce::Logger::setCurrentLogger (nullptr);
    EXPECT_TRUE (logger.lines.joinIntoString ("\n").contains ((temp / "missing.wav").getFullPathName()));
    EXPECT_TRUE (logger.lines.joinIntoString ("\n").contains (truncated.getFullPathName()));

    // File info of a clip: 0 for missing files, the header's length otherwise.
    auto good = writeWav ("two-seconds", 22050, 2, 44100, [] (int, int) { return 0.0f; });
    // The clip lasts one second but the file holds 44100 frames at 22050 Hz, so a length of 2.0
    // can only come from the file.
    auto clip = track->insertWaveClip ("good", good, { range (2.0, 3.0), {} });
    EXPECT_DOUBLE_EQ (clip->getSourceLength(), 2.0);
    // The unreadable clips start at 0 s and the good one at 2 s; the first entry is one of the
    // unreadable ones, for which the length is 0.
    EXPECT_DOUBLE_EQ (dynamic_cast<WaveAudioClip*> (track->getClips()[0])->getSourceLength(), 0.0);
}

TEST_F (ClipRenderTest, FilesShrunkOrDeletedDuringARenderNeverFault)
{
    // Ten seconds: far more than any one read of the file takes in.
    constexpr int length = 441000;
    auto& edit = newEdit();
    auto track = addTrack (edit);
    // The right channel is the left times -0.5, so swapped or misaligned channels would not match
    // the reference.
    auto file = writeWav ("long", 44100, 2, length, [] (int ch, int i) { return signal (i) * (ch == 0 ? 1.0f : -0.5f); });
    track->insertWaveClip ("a", file, { range (0.0, 10.0), {} });
    // A second clip of the same file (sharing its source) reads the same frames.
    addTrack (edit)->insertWaveClip ("b", file, { range (0.0, 10.0), {} })->setGainDb (-3.0f);
    // The reference render, taken while the file is whole. The damaged renders below are compared
    // with it by exact equality.
    auto untouched = renderEdit (paramsFor (edit, 0.0, 10.0));
    ASSERT_TRUE (untouched.error.isEmpty());
    ASSERT_EQ (untouched.left.size(), (size_t) length);

    struct Case
    {
        const char* name;
        // Runs inside the render's block callback. A failed ASSERT there leaves only the lambda,
        // but the failure is still recorded.
        std::function<void (const juce::File&)> damage;
        // False for deletion: on POSIX systems an unlinked file keeps its contents for as long as
        // a descriptor on it is open.
        bool silentEnd;   // the last second must be silence
    };

    const std::vector<Case> cases {
        { "cut to its header", [] (const juce::File& f) { ASSERT_EQ (::truncate (f.getFullPathName().toRawUTF8(), 44), 0); }, true },
        { "cut mid-frame halfway", [] (const juce::File& f) { ASSERT_EQ (::truncate (f.getFullPathName().toRawUTF8(), f.getSize() / 2 + 3), 0); }, true },
        { "emptied", [] (const juce::File& f) { ASSERT_EQ (::truncate (f.getFullPathName().toRawUTF8(), 0), 0); }, true },
        { "deleted", [] (const juce::File& f) { ASSERT_TRUE (f.deleteFile()); }, false },
    };

    for (auto& c : cases)
    {
        // The previous round left the file cut or deleted, so it is written afresh at the path the
        // clips already refer to.
        file.deleteFile();
        ASSERT_EQ (writeWav ("long", 44100, 2, length, [] (int ch, int i) { return signal (i) * (ch == 0 ? 1.0f : -0.5f); }), file);

        // The file is damaged from the render thread after the first block,
        // while both clips are reading it.
        auto result = std::make_shared<Rendered>();
        std::promise<void> done;
        bool damaged = false;
        auto handle = EditRenderer::render (paramsFor (edit, 0.0, 10.0),
            [&, result] (const juce::AudioBuffer<float>& b, int n)
            {
                // Damage is done once, and only after a block has been delivered, so the graph has
                // already opened the file by then.
                if (! damaged)
                {
                    damaged = true;
                    c.damage (file);
                }

                result->left.insert (result->left.end(), b.getReadPointer (0), b.getReadPointer (0) + n);
                result->right.insert (result->right.end(), b.getReadPointer (1), b.getReadPointer (1) + n);
            },
            [result, &done] (juce::File, juce::String error)
            {
                result->error = error;
                done.set_value();
            });

        // The promise turns a render that never finishes into a test failure instead of an endless
        // wait.
        ASSERT_EQ (done.get_future().wait_for (std::chrono::milliseconds (tarnvelle::test::scaledMs (300000))), std::future_status::ready) << c.name;
        handle.reset();

        EXPECT_TRUE (result->error.isEmpty()) << c.name << ": " << result->error;
        // Losing the file must not shorten the render; it still delivers 441000 samples.
        ASSERT_EQ (result->left.size(), untouched.left.size()) << c.name;

        // Every sample is the file's audio or, where the file no longer
        // holds it, silence.
        auto bad = 0;

        for (size_t i = 0; i < result->left.size(); ++i)
        {
            auto silentHere = result->left[i] == 0.0f && result->right[i] == 0.0f;
            auto asBefore = result->left[i] == untouched.left[i] && result->right[i] == untouched.right[i];
            // From sample 441000 - 44100 = 396900 on, a truncated file must give silence; before
            // that, the reference or silence. Both channels are judged together. Two clips sum
            // here, so if one still had its frames while the other had none, the sum would match
            // neither and count as bad.
            bad += (c.silentEnd && i >= (size_t) (length - 44100)) ? ! silentHere : ! (asBefore || silentHere);
        }

        EXPECT_EQ (bad, 0) << c.name;

        if (! c.silentEnd)
        {
            // Silence is no excuse after a deletion: the whole render must equal the reference.
            EXPECT_TRUE (result->left == untouched.left && result->right == untouched.right) << c.name;
        }
    }
}

TEST_F (ClipRenderTest, ClipsOfOneFileShareOneOpenFile)
{
    auto a = writeWav ("shared-a", 44100, 2, 44100, [] (int, int i) { return signal (i); });
    auto b = writeWav ("shared-b", 44100, 1, 44100, [] (int, int i) { return signal (i); });
    auto& edit = newEdit();

    // Three tracks make six clips of the stereo file and three of the mono one, yet one descriptor
    // is expected for each file.
    for (int t = 0; t < 3; ++t)
    {
        auto track = addTrack (edit);
        track->insertWaveClip ("a1", a, { range (0.0, 0.4), {} });
        track->insertWaveClip ("a2", a, { range (0.5, 1.0), {} });
        track->insertWaveClip ("b", b, { range (0.0, 1.0), {} });
    }

    // How often each file is open in this process, counted while rendering.
    auto openCount = [] (const juce::File& f)
    {
        int n = 0;

        // On Linux this directory holds a symbolic link for each open descriptor of the process,
        // pointing at the opened file. Adding the comparison counts a match as 1.
        for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc/self/fd"), false, "*", juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles))
            n += entry.getFile().getLinkedTarget() == f;

        return n;
    };

    // -1 means not counted yet. If no block were ever delivered it would remain and fail the
    // checks below. The counts are written in the render callback and read by the test, hence
    // atomics.
    std::atomic<int> countA { -1 }, countB { -1 };
    std::promise<void> done;
    auto handle = EditRenderer::render (paramsFor (edit, 0.0, 1.0),
        [&] (const juce::AudioBuffer<float>&, int)
        {
            // Counting once, at the first block, is enough and keeps the directory scan out of
            // later blocks.
            if (countA < 0)
            {
                countA = openCount (a);
                countB = openCount (b);
            }
        },
        [&done] (juce::File, juce::String) { done.set_value(); });

    ASSERT_EQ (done.get_future().wait_for (std::chrono::milliseconds (tarnvelle::test::scaledMs (300000))), std::future_status::ready);
    handle.reset();
    EXPECT_EQ (countA, 1);
    EXPECT_EQ (countB, 1);
}
