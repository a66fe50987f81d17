// WAV frames read straight from the file give the samples the framework's
// reader gives, bit for bit: the source alone, and whole renders of the same
// audio from a WAV file (read from the file in blocks) and a FLAC file (read
// by the framework).
#include "PlaybackFixture.h"
#include "tests/audioengine_playback/TestDuckerPlugin.h"
#include "audioengine/playback/graph/WavBlockReader.h"
#include "audioengine/playback/graph/Programme.h"

#include <cstring>
#include <unistd.h>

using namespace audioengine;
using namespace audioengine::test;

namespace
{
// Helpers to write test audio in a given format, to open it with the framework's reader, and to
// compare samples by their bits.
struct MappedWavTest : public PlaybackFixture
{
    // Integer files hold every value of their range's edges and a spread
    // between; float files also negative zero, a denormal and values over 1.
    juce::File write (const juce::String& name, juce::AudioFormat& format, int bits, int channels, int numSamples)
    {
        juce::AudioBuffer<float> buffer (channels, numSamples);
        // The seed depends only on depth and channel count, so writing the same layout as WAV and
        // as FLAC yields the same samples. The render comparison below relies on this.
        juce::Random random (bits * 10 + channels);

        for (int ch = 0; ch < channels; ++ch)
        {
            for (int i = 0; i < numSamples; ++i)
            {
                float v = random.nextFloat() * 2.0f - 1.0f;

                // The first six of every 97 frames carry special values. Since 97 is odd, they
                // fall on changing positions within blocks and vector lanes.
                switch (i % 97)
                {
                    case 0: v = 1.0f; break;
                    case 1: v = -1.0f; break;
                    case 2: v = 0.0f; break;
                    case 3: v = bits == 32 ? -0.0f : 0.5f; break;
                    case 4: v = bits == 32 ? 1.0e-40f : -0.5f; break;
                    // 1.0e-40 is below the smallest normal float. Integer files take an ordinary
                    // value here, having no way to hold it.
                    case 5: v = bits == 32 ? 3.5f : 1.0f / 65536.0f; break;
                    default: break;
                }

                // Scaling the second channel by -0.7 gives it other special values than the first,
                // for instance -0.7 where the first has 1.
                buffer.setSample (ch, i, v * (ch == 1 ? -0.7f : 1.0f));
            }
        }

        auto file = temp / (name + format.getFileExtensions()[0]);
        // The stream is released because the writer takes ownership of it. The writer is destroyed
        // on return, which completes the file before a caller opens it.
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (file.createOutputStream().release(), 48000,
                                                                                 (unsigned int) channels, bits, {}, 0));
        EXPECT_NE (writer, nullptr) << name;

        if (writer != nullptr)
            writer->writeFromAudioSampleBuffer (buffer, 0, numSamples);

        return file;
    }

    // Returns null if the format cannot make such a reader or the mapping fails. The mapping has
    // to exist before frames are read through it.
    static std::unique_ptr<juce::MemoryMappedAudioFormatReader> mapped (juce::AudioFormat& format, const juce::File& file)
    {
        std::unique_ptr<juce::MemoryMappedAudioFormatReader> r (format.createMemoryMappedReader (file));

        if (r != nullptr && ! r->mapEntireFile())
            r.reset();

        return r;
    }

    // Comparing bytes is stricter than ==, which takes -0.0 and 0.0 as equal, and it also accepts
    // identical NaNs.
    static bool sameBits (const float* a, const float* b, int n) { return std::memcmp (a, b, sizeof (float) * (size_t) n) == 0; }
};
} // namespace

TEST_F (MappedWavTest, FramesAreTheFrameworkReadersToTheBit)
{
    juce::WavAudioFormat wav;
    constexpr int length = 3000;

    // The integer depths and 32-bit float, each with one, two and three channels; the third
    // channel checks that the frame stride is right even though only two are read.
    for (int bits : { 16, 24, 32 })
    {
        for (int channels : { 1, 2, 3 })
        {
            auto name = juce::String (bits) + "bit" + juce::String (channels) + "ch";
            auto file = write (name, wav, bits, channels, length);
            auto reader = mapped (wav, file);
            ASSERT_NE (reader, nullptr) << name;
            WavBlockReader source (WavFileSource::open (file, engine.getAudioFileFormatManager()), length + 100);
            ASSERT_TRUE (source.isValid()) << name;
            EXPECT_EQ (source.getLength(), length);

            // Reads as the framework reads into two channels: inside, across
            // either end of the file, wholly outside it, odd lengths.
            for (auto [first, count] : std::vector<std::pair<juce::int64, int>> { { 0, length }, { -5, 21 }, { length - 7, 20 },
                                                                                  { 101, 333 }, { 3, 1 }, { length + 10, 8 }, { -40, 9 } })
            {
                // (Wholly past the end, the framework leaves a mono file's
                // second channel as it was: here, silent.)
                juce::AudioBuffer<float> expected (2, count), actual (2, count);
                expected.clear();
                // A new buffer's contents are undefined, and multiplying by NaN turns all of them
                // into NaN. A sample that the read fails to write, including the silence outside
                // the file, then shows up as a difference.
                actual.applyGain (std::numeric_limits<float>::quiet_NaN());
                // The last two arguments ask for both channels, so a mono file's frames go to left
                // and right alike. For a start of -5 and a count of 21 the result is five silent
                // samples followed by frames 0 to 15.
                reader->read (&expected, 0, count, first, true, true);
                source.read (actual.getWritePointer (0), actual.getWritePointer (1), first, count);

                for (int ch = 0; ch < 2; ++ch)
                    EXPECT_TRUE (sameBits (expected.getReadPointer (ch), actual.getReadPointer (ch), count))
                        << name << " from " << first << " x " << count << " channel " << ch;
            }

            // With a gain, onto a buffer: as copying or adding the read frames
            // with the buffer's own calls.
            juce::AudioBuffer<float> frames (2, 1000), base (1, 1000);
            // Frames 1000 to 1999 lie wholly inside the file, so what follows tests gain and
            // mixing and not the edges.
            reader->read (&frames, 0, 1000, 1000, true, true);

            for (int i = 0; i < 1000; ++i)
                base.setSample (0, i, std::sin ((float) i) * (i % 5 == 0 ? -0.0f : 1.0f));

            for (float gain : { 1.0f, 0.5f, -1.7f })
            {
                // The framework read fills two channels, so a third channel has no reference here.
                for (int ch = 0; ch < std::min (2, channels); ++ch)
                {
                    auto* f = frames.getReadPointer (ch);
                    std::vector<float> expected (1000), actual (1000);

                    // Plain replacement keeps the sign of zero: a frame of -0.0 times 1 stays
                    // -0.0.
                    juce::FloatVectorOperations::copyWithMultiply (expected.data(), f, gain, 1000);
                    source.convert (ch, 1000, 1000, actual.data(), gain, WavBlockReader::Mode::replace);
                    EXPECT_TRUE (sameBits (expected.data(), actual.data(), 1000)) << name << " replace, gain " << gain;

                    // Adding to 0.0 turns a product of -0.0 into +0.0, as happens when frames are
                    // added to a cleared buffer. That is the difference in bits between this mode
                    // and plain replacement.
                    for (int i = 0; i < 1000; ++i)
                        expected[(size_t) i] = 0.0f + f[i] * gain;

                    source.convert (ch, 1000, 1000, actual.data(), gain, WavBlockReader::Mode::replaceAfterClear);
                    EXPECT_TRUE (sameBits (expected.data(), actual.data(), 1000)) << name << " after a clear, gain " << gain;

                    // Both sides start from the same contents, since adding depends on what is
                    // already there.
                    std::copy (base.getReadPointer (0), base.getReadPointer (0) + 1000, expected.begin());
                    std::copy (base.getReadPointer (0), base.getReadPointer (0) + 1000, actual.begin());
                    juce::FloatVectorOperations::addWithMultiply (expected.data(), f, gain, 1000);
                    source.convert (ch, 1000, 1000, actual.data(), gain, WavBlockReader::Mode::add);
                    EXPECT_TRUE (sameBits (expected.data(), actual.data(), 1000)) << name << " add, gain " << gain;
                }

                // Both channels at once write what two single conversions write.
                using Mode = WavBlockReader::Mode;

                // Left and right get different modes in every pair, so a mode applied to the wrong
                // channel would show.
                for (auto [leftMode, rightMode] : { std::pair { Mode::replace, Mode::replaceAfterClear }, { Mode::replaceAfterClear, Mode::add },
                                                    { Mode::add, Mode::replace } })
                {
                    std::vector<float> expected[2], actual[2];

                    for (int ch = 0; ch < 2; ++ch)
                    {
                        // An odd start and an odd count, 1001 and 999, leave a remainder after any
                        // vector loop.
                        expected[ch].assign (base.getReadPointer (0), base.getReadPointer (0) + 999);
                        actual[ch] = expected[ch];
                        // The expectation comes from the single-channel conversion checked against
                        // the framework above. For a mono file the right side reads channel 0 as
                        // well, because min (1, 0) is 0.
                        source.convert (std::min (ch, channels - 1), 1001, 999, expected[ch].data(), gain, ch == 0 ? leftMode : rightMode);
                    }

                    source.convertStereo (1001, 999, actual[0].data(), actual[1].data(), gain, leftMode, rightMode);

                    for (int ch = 0; ch < 2; ++ch)
                        EXPECT_TRUE (sameBits (expected[ch].data(), actual[ch].data(), 999)) << name << " both channels, gain " << gain;
                }
            }
        }
    }

    // Layouts it does not take are left to the framework's reader, and so
    // is a file shorter than its header says.
    auto& formats = engine.getAudioFileFormatManager();
    juce::AiffAudioFormat aiff;
    // Refusal is a null source, and the caller is expected to handle it. Format, sample depth and
    // absence of the file are tried in turn.
    EXPECT_EQ (WavFileSource::open (write ("aiff16", aiff, 16, 2, 100), formats), nullptr);
    EXPECT_EQ (WavFileSource::open (write ("wav8", wav, 8, 2, 100), formats), nullptr);
    EXPECT_EQ (WavFileSource::open (temp / "missing.wav", formats), nullptr);

    auto cut = temp / "cut.wav";
    // Copies a file written in the loop above. Its frames take 4 bytes, so removing 10 takes away
    // two and a half of them while the header still announces 3000.
    ASSERT_TRUE ((temp / "16bit2ch.wav").copyFileTo (cut));
    ASSERT_EQ (::truncate (cut.getFullPathName().toRawUTF8(), cut.getSize() - 10), 0);
    EXPECT_EQ (WavFileSource::open (cut, formats), nullptr);
}

TEST_F (MappedWavTest, RendersOfWavClipsMatchTheSameAudioReadByTheFramework)
{
    juce::WavAudioFormat wav;
    juce::FlacAudioFormat flac;
    constexpr int length = 48000;

    struct Case
    {
        const char* name;
        // Called once with the WAV file and once with the FLAC file, each time on a new edit, so
        // it must build the same thing from either.
        std::function<void (Edit&, const juce::File&)> build;
        int blockSize = 512;
        double start = 0, end = 1.0;
    };

    auto plainClip = [] (Edit& e, const juce::File& f) { addTrack (e)->insertWaveClip ("c", f, { range (0.0, 1.0), {} }); };

    // Renders run at the files' own 48000 Hz, so no conversion takes part. The cases place clip
    // and render edges off the block grid: 0.99 s is 47520 samples, or 158 blocks of 300 and one
    // of 120, and a start at 0.0123 s is about 590 samples into the clip, past the first 512.
    std::vector<Case> cases {
        { "whole blocks", plainClip },
        { "blocks of 300 and a short last one", plainClip, 300, 0.0, 0.99 },
        { "a range starting inside a block of the clip", plainClip, 512, 0.0123, 0.7 },
        { "gain -6 dB and fades", [] (Edit& e, const juce::File& f)
          {
              auto c = addTrack (e)->insertWaveClip ("c", f, { range (0.0, 1.0), {} });
              c->setGainDb (-6.0f);
              c->setFadeIn (TimeDuration::fromSeconds (0.05));
              c->setFadeOut (TimeDuration::fromSeconds (0.1));
          } },
        { "silent gain", [] (Edit& e, const juce::File& f)
          {
              addTrack (e)->insertWaveClip ("c", f, { range (0.0, 1.0), {} })->setGainDb (-200.0f);
          } },
        { "offset, starting mid-block", [] (Edit& e, const juce::File& f)
          {
              // The clip starts near sample 4814, about 206 samples into the tenth block, so that
              // block is part silence and part audio.
              auto c = addTrack (e)->insertWaveClip ("c", f, { range (0.1003, 0.9), {} });
              c->setOffset (TimeDuration::fromSeconds (0.05));
          } },
        { "looped", [] (Edit& e, const juce::File& f)
          {
              // The loop runs from frame 4800 to 14400. Its 9600 frames are 18.75 blocks, so the
              // jump back falls inside blocks.
              auto c = addTrack (e)->insertWaveClip ("c", f, { range (0.0, 1.0), {} });
              c->setLoopRange ({ TimePosition::fromSeconds (0.1), TimePosition::fromSeconds (0.3) });
          } },
        { "two clips overlapping on one track", [] (Edit& e, const juce::File& f)
          {
              // From 0.3 to 0.8 s both clips sound, so the frames of one have to be added to those
              // of the other.
              auto t = addTrack (e);
              t->insertWaveClip ("a", f, { range (0.0, 0.8), {} });
              t->insertWaveClip ("b", f, { range (0.3, 1.0), {} })->setGainDb (-3.0f);
          } },
        { "two tracks, one panned", [plainClip] (Edit& e, const juce::File& f)
          {
              plainClip (e, f);
              auto t = addTrack (e);
              t->insertWaveClip ("c", f, { range (0.0, 1.0), {} });
              // Panning gives the two channels different gains.
              t->getVolumePlugin()->setPan (-0.4f);
          } },
    };

    // 32-bit float is left out because FLAC stores integer samples only.
    for (int bits : { 16, 24 })
    {
        for (int channels : { 1, 2 })
        {
            auto name = juce::String (bits) + "bit" + juce::String (channels) + "ch";
            // Same name and layout, so the same random samples; only the extension differs, which
            // keeps the files apart.
            auto wavFile = write (name, wav, bits, channels, length);
            auto flacFile = write (name, flac, bits, channels, length);

            // Both files hold the same frames.
            {
                // The reader takes over the stream, and the flag has the stream deleted if no
                // reader can be made.
                std::unique_ptr<juce::AudioFormatReader> a (wav.createReaderFor (wavFile.createInputStream().release(), true));
                std::unique_ptr<juce::AudioFormatReader> b (flac.createReaderFor (flacFile.createInputStream().release(), true));
                ASSERT_TRUE (a != nullptr && b != nullptr) << name;
                juce::AudioBuffer<float> x (2, length), y (2, length);
                // This precondition is asserted first. If the two formats had stored different
                // values, a mismatch in the renders would say nothing about how the files are
                // read.
                a->read (&x, 0, length, 0, true, true);
                b->read (&y, 0, length, 0, true, true);

                for (int ch = 0; ch < 2; ++ch)
                    ASSERT_TRUE (sameBits (x.getReadPointer (ch), y.getReadPointer (ch), length)) << name;
            }

            for (auto& c : cases)
            {
                // Indexed by file, 0 for WAV and 1 for FLAC, and then by channel.
                std::vector<float> results[2][2];

                for (int which = 0; which < 2; ++which)
                {
                    auto& edit = newEdit();
                    c.build (edit, which == 0 ? wavFile : flacFile);
                    auto p = paramsFor (edit, c.start, c.end, 48000);
                    p.blockSizeForAudio = c.blockSize;
                    // The case with a silent gain still has to return a render to compare.
                    p.checkNodesForAudio = false;
                    auto r = renderEdit (p);
                    ASSERT_TRUE (r.error.isEmpty()) << c.name << ": " << r.error;
                    results[which][0] = r.left;
                    results[which][1] = r.right;
                }

                for (int ch = 0; ch < 2; ++ch)
                {
                    ASSERT_EQ (results[0][ch].size(), results[1][ch].size()) << name << ", " << c.name;
                    // Two empty renders would count as equal, so there must be samples to compare.
                    EXPECT_GT (results[0][ch].size(), 0u);
                    EXPECT_TRUE (sameBits (results[0][ch].data(), results[1][ch].data(), (int) results[0][ch].size()))
                        << name << ", " << c.name << ", channel " << ch;
                }
            }
        }
    }
}

// Keyed plug-ins without wires work on the chain's buffer in place; wiring
// the same channels straight through takes the copying path. Both duck alike.
TEST_F (MappedWavTest, UnwiredKeyedPluginInPlaceMatchesTheWiredCopy)
{
    // Registration comes before the plug-in is created by its type name below.
    registerBuiltInPluginType<TestDuckerPlugin> (engine);
    juce::WavAudioFormat wav;
    auto music = write ("music", wav, 16, 2, 48000);
    // Another bit depth means another random seed, so the key's audio differs from the music.
    auto keyAudio = write ("key", wav, 24, 2, 48000);

    std::vector<float> results[2][2];

    for (int wired = 0; wired < 2; ++wired)
    {
        auto& edit = newEdit();
        auto key = addTrack (edit);
        // The key sounds only from 0.2 to 0.9 s, so the render covers stretches with and without a
        // key signal.
        key->insertWaveClip ("k", keyAudio, { range (0.2, 0.9), {} });
        auto a = addTrack (edit);
        a->insertWaveClip ("m", music, { range (0.0, 1.0), {} });
        auto ducker = a->getPluginList().insertPlugin (Plugin::create (TestDuckerPlugin::xmlTypeName), 0);
        ducker->setSidechainSourceID (key->itemID);

        if (wired == 1)
        {
            // Four wires join channel n to channel n, from 0 to 3, which should amount to what the
            // plug-in gets with no wires at all.
            for (int ch = 0; ch < 4; ++ch)
                ducker->makeConnection (ch, ch, nullptr);

            ASSERT_EQ (ducker->getSidechainWires().size(), 4);
        }

        auto p = paramsFor (edit, 0.0, 1.0, 48000);
        // One second is then exactly 160 blocks.
        p.blockSizeForAudio = 300;
        auto r = renderEdit (p);
        ASSERT_TRUE (r.error.isEmpty()) << r.error;
        results[wired][0] = r.left;
        results[wired][1] = r.right;
    }

    for (int ch = 0; ch < 2; ++ch)
    {
        // The sizes are asserted before the comparison below, which reads 48000 samples from each
        // vector.
        ASSERT_EQ (results[0][ch].size(), 48000u);
        ASSERT_EQ (results[1][ch].size(), 48000u);
        EXPECT_TRUE (sameBits (results[0][ch].data(), results[1][ch].data(), 48000)) << "channel " << ch;
    }

}

// Blocks visit only parameters whose curves have points; a curve that gets
// points after the graph was built drives its parameter from the next block,
// and one whose points are gone no longer does.
TEST_F (MappedWavTest, CurvesPublishedAfterBuildingDriveTheirParameters)
{
    auto& edit = newEdit();
    auto t = addTrack (edit);
    auto* volume = t->getVolumePlugin();
    auto* pan = volume->panParam.get();
    // Set before the graph is built. While the pan curve has no points, processing must leave this
    // value alone.
    volume->setPan (0.25f);

    CreateNodeParams params;
    params.sampleRate = 48000;
    params.blockSize = 256;
    params.forRendering = true;
    // The graph is built and driven directly, without a transport or renderer, so the test decides
    // which stretch of time each block covers.
    Programme graph (edit, params);
    juce::AudioBuffer<float> out (2, 256);

    // Processes one block of 256 frames starting at the given time in seconds. Times may jump back
    // and forth between calls.
    auto block = [&] (double at)
    {
        ProcessState state;
        state.isPlaying = state.isRendering = true;
        state.editTime = range (at, at + 256 / 48000.0);
        out.clear();
        graph.process (state, out, 0, 256);
    };

    block (0.0);
    EXPECT_FLOAT_EQ (pan->getCurrentValue(), 0.25f);

    auto& curve = pan->getCurve();
    // A line from -1 at 0 s to 1 at 1 s, so the pan at time t is 2t - 1: 0 at 0.5 s, 0.5 at 0.75 s
    // and -0.5 at 0.25 s.
    curve.addPoint (TimePosition::fromSeconds (0.0), -1.0f, 0.0f, nullptr);
    curve.addPoint (TimePosition::fromSeconds (1.0), 1.0f, 0.0f, nullptr);
    // Points are added first and then published, and the next block is expected to follow them
    // without a new graph.
    curve.publishIfNeeded();
    block (0.5);
    EXPECT_NEAR (pan->getCurrentValue(), 0.0f, 1e-6);
    block (0.75);
    EXPECT_NEAR (pan->getCurrentValue(), 0.5f, 1e-6);

    // A second curve joins while the first keeps driving.
    auto* vol = volume->volParam.get();
    // A single point makes a constant curve, so the volume parameter is 0.25 at whatever time the
    // block has.
    vol->getCurve().addPoint (TimePosition::fromSeconds (0.0), 0.25f, 0.0f, nullptr);
    vol->getCurve().publishIfNeeded();
    block (0.25);
    EXPECT_NEAR (pan->getCurrentValue(), -0.5f, 1e-6);
    EXPECT_NEAR (vol->getCurrentValue(), 0.25f, 1e-6);

    // Without points the curve no longer moves its parameter; the other
    // curve still drives.
    curve.removeAllPoints (nullptr);
    curve.publishIfNeeded();
    // Read after the points are gone and before the next block, so the check below shows that the
    // block itself does not move it.
    auto held = pan->getCurrentValue();
    // Together with the first point this gives a line from 0.25 to 0.75, which is 0.5 at 0.5 s.
    vol->getCurve().addPoint (TimePosition::fromSeconds (1.0), 0.75f, 0.0f, nullptr);
    vol->getCurve().publishIfNeeded();
    block (0.5);
    // The removed points would have put the pan at 0 for this time.
    EXPECT_EQ (pan->getCurrentValue(), held);
    EXPECT_NEAR (vol->getCurrentValue(), 0.5f, 1e-6);
}

// A graph rebuilt over another (an edit while playing) reads each file that
// is unchanged through the source the other opened; a file written again
// since, or one whose clip is gone, is not held on to.
TEST_F (MappedWavTest, ARebuiltGraphKeepsTheSourcesOfUnchangedFilesAndOpensARewrittenOneAnew)
{
    auto& edit = newEdit();
    auto track = addTrack (edit);
    // Writes 4800 stereo frames of one value, 0.1 s at 48000 Hz, which is the length of the clips
    // below.
    const auto constant = [this] (const juce::String& name, float value) {
        return writeWav (name, 48000, 2, 4800, [value] (int, int) { return value; });
    };
    auto kept = constant ("kept", 0.25f), rewritten = constant ("rewritten", 0.5f), dropped = constant ("dropped", 0.125f);
    track->insertWaveClip ("kept", kept, { range (0.0, 0.1), {} });
    track->insertWaveClip ("rewritten", rewritten, { range (0.2, 0.3), {} });
    auto droppedClip = track->insertWaveClip ("dropped", dropped, { range (0.4, 0.5), {} });

    CreateNodeParams params;
    params.sampleRate = 48000;
    params.blockSize = 480;
    // Looks a file up by its full path and gives null if the graph holds no source for it.
    const auto sourceOf = [] (const Programme& graph, const juce::File& file) {
        auto found = graph.wavSources.find (file.getFullPathName());
        return found != graph.wavSources.end() ? found->second : nullptr;
    };

    // Kept in a pointer because it has to live until the second graph has been built from it and
    // be destroyed before that one plays.
    auto first = std::make_unique<Programme> (edit, params);
    ASSERT_NE (sourceOf (*first, kept), nullptr);
    ASSERT_NE (sourceOf (*first, rewritten), nullptr);

    // Written again with other samples (in place: the same file, written later).
    juce::Thread::sleep (20);
    {
        // Empties the existing file instead of replacing it. The inner scope closes this stream
        // before the new samples are written.
        auto again = rewritten.createOutputStream();
        ASSERT_TRUE (again != nullptr && again->setPosition (0) && again->truncate().wasOk());
    }
    // The new file has the same path, format and number of frames, so its size does not tell it
    // from the old one. The sleep above lets the time of writing differ.
    constant ("rewritten", -0.5f);
    // Removed before the second graph is built, so that graph has no clip that needs this file.
    droppedClip->removeFromParent();
    // The earlier graph is passed in as the place to take open sources from, so it must still
    // exist here.
    auto second = std::make_unique<Programme> (edit, params, first.get());
    // Compares the pointers: the very same source object has to be carried over, not an equal one
    // opened again.
    EXPECT_EQ (sourceOf (*second, kept), sourceOf (*first, kept));
    ASSERT_NE (sourceOf (*second, rewritten), nullptr);
    // The old source must not be reused, since it was opened before the file was rewritten.
    EXPECT_NE (sourceOf (*second, rewritten), sourceOf (*first, rewritten));
    EXPECT_EQ (second->wavSources.count (dropped.getFullPathName()), 0u);

    // The graph plays what the file holds now.
    first.reset();
    // The first graph is gone by now, so the second must be able to play from the sources it took
    // over without it.
    juce::AudioBuffer<float> out (2, 480);
    out.clear();
    ProcessState state;
    state.isPlaying = true;
    // 480 frames at 48000 Hz are 0.01 s, placed inside the rewritten clip, which spans 0.2 to 0.3
    // s.
    state.editTime = range (0.21, 0.22);
    second->process (state, out, 0, 480);
    // The old samples were 0.5 and the new ones are -0.5, so the sign of one sample from the
    // middle of the block tells which the graph has read.
    EXPECT_LT (out.getSample (0, 240), 0.0f);
}
