// Integer files of a render hold the rendered floats rounded to the file's
// depth, in the framework writer's header, though the render converts and
// packs them itself.
#include "PlaybackFixture.h"
#include "audioengine/render/FixedPointConversion.h"

#include <cstring>
#include <limits>

using namespace audioengine;
using namespace audioengine::test;

namespace
{
struct RenderFileTest : public PlaybackFixture
{
    // The framework writer's own conversion: the integers its float entry
    // hands to a format's write().
    struct CapturingWriter : juce::AudioFormatWriter
    {
        CapturingWriter() : juce::AudioFormatWriter (nullptr, "capture", 48000, 1, 32) {}

        bool write (const int** samples, int n) override
        {
            ints.insert (ints.end(), samples[0], samples[0] + n);
            return true;
        }

        std::vector<int> ints;
    };

    static std::vector<int> writersIntegers (const std::vector<float>& values)
    {
        CapturingWriter writer;
        const float* channels[] { values.data() };
        writer.writeFromFloatArrays (channels, 1, (int) values.size());
        return writer.ints;
    }
};
} // namespace

TEST_F (RenderFileTest, FixedPointConversionIsTheWritersToTheBit)
{
    const auto nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    std::vector<float> values { 0.0f, -0.0f, 1.0f, -1.0f, 1.5f, -1.5f, inf, -inf, nan, -nan, 1.0e-40f, -1.0e-40f,
                                std::nextafter (1.0f, 0.0f), std::nextafter (-1.0f, 0.0f), 0.5f, -0.5f,
                                0.5f / 2147483647.0f, 1.5f / 2147483647.0f, 2.5f / 2147483647.0f, -2.5f / 2147483647.0f };
    juce::Random random (7);

    for (int i = 0; i < 2000; ++i)
        values.push_back ((random.nextFloat() * 2.2f - 1.1f) * (i % 3 == 0 ? 1.0e-3f : 1.0f));

    // Odd counts leave one for the scalar tail.
    for (auto count : { (int) values.size(), (int) values.size() - 1, 1 })
    {
        std::vector<float> some (values.begin(), values.begin() + count);
        std::vector<int> ours ((size_t) count);
        convertFloatsToFixed (some.data(), ours.data(), count);
        auto theirs = writersIntegers (some);

        for (int i = 0; i < count; ++i)
            ASSERT_EQ (ours[(size_t) i], theirs[(size_t) i]) << "value " << some[(size_t) i] << " at " << i;
    }
}

TEST_F (RenderFileTest, DepthConversionKeepsEveryIntegerOfTheDepthAndRoundsTheRest)
{
    for (int bits : { 16, 24 })
    {
        const int full = 1 << (bits - 1);

        // Every integer of the depth, read as a file of that depth reads it, comes back.
        std::vector<float> values;
        for (int v = -full; v < full; ++v)
            values.push_back ((float) v / (float) full);
        std::vector<int> ints (values.size());
        convertFloatsToDepth (values.data(), ints.data(), (int) values.size(), bits);
        for (size_t i = 0; i < values.size(); ++i)
            ASSERT_EQ (ints[i], (int) i - full) << bits << " bits";

        // Rounding, ties, limits and values that are no number; an odd count
        // leaves one for the scalar tail.
        const auto lsb = 1.0f / (float) full, nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
        const std::pair<float, int> cases[] = {
            { 0.4f * lsb, 0 }, { 0.6f * lsb, 1 }, { -0.6f * lsb, -1 }, { 0.5f * lsb, 0 }, { 1.5f * lsb, 2 }, { -2.5f * lsb, -2 },
            { 1.0f, full - 1 }, { 1.5f, full - 1 }, { -1.0f, -full }, { -1.5f, -full }, { inf, full - 1 }, { -inf, -full },
            { nan, -full },
        };
        for (int count : { 13, 12, 1 })
        {
            std::vector<float> in;
            for (int i = 0; i < count; ++i)
                in.push_back (cases[i].first);
            std::vector<int> out ((size_t) count);
            convertFloatsToDepth (in.data(), out.data(), count, bits);
            for (int i = 0; i < count; ++i)
                EXPECT_EQ (out[(size_t) i], cases[i].second) << bits << " bits, case " << i << " of " << count;
        }
    }
}

TEST_F (RenderFileTest, IntegerRenderFilesHoldTheFloatRenderRoundedToTheirDepth)
{
    // Loud enough to clip in places, with quiet stretches.
    auto source = writeWav ("source", 48000, 2, 48000, [] (int ch, int i)
    {
        return (i % 9000 < 1000 ? 1.0e-4f : 1.3f) * std::sin ((float) i * (ch == 0 ? 0.031f : 0.017f));
    });

    auto& edit = newEdit();
    addTrack (edit)->insertWaveClip ("s", source, { range (0.0, 1.0), {} });

    // Blocks of 333 leave frames beyond every whole group of four.
    for (int block : { 300, 333 })
    {
        auto p = paramsFor (edit, 0.0, 1.0, 48000);
        p.blockSizeForAudio = block;
        p.bitDepth = 32;
        p.destFile = temp / ("float" + juce::String (block) + ".wav");
        auto floatRender = renderEdit (p);
        ASSERT_TRUE (floatRender.error.isEmpty()) << floatRender.error;

        // The WAV format named, as bounces name it, or left to the render.
        juce::WavAudioFormat named;

        for (auto [bits, format] : { std::pair<int, juce::AudioFormat*> { 16, nullptr }, { 24, nullptr }, { 16, &named }, { 24, &named } })
        {
            p.bitDepth = bits;
            p.audioFormat = format;
            const auto name = juce::String (bits) + "_" + juce::String (block) + (format != nullptr ? "_named" : "");
            p.destFile = temp / ("render" + name + ".wav");
            auto r = renderEdit (p);
            ASSERT_TRUE (r.error.isEmpty()) << r.error;

            // The float render's samples, each rounded to the depth here and
            // handed to the framework's writer as integers it keeps exactly.
            auto expected = temp / ("expected" + name + ".wav");
            auto floatFile = temp / ("float" + juce::String (block) + ".wav");
            {
                juce::WavAudioFormat wav;
                std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (floatFile.createInputStream().release(), true));
                ASSERT_NE (reader, nullptr);
                juce::AudioBuffer<float> all (2, (int) reader->lengthInSamples);
                reader->read (&all, 0, all.getNumSamples(), 0, true, true);
                const double full = (double) (1 << (bits - 1));
                std::vector<int> ints[2];
                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < all.getNumSamples(); ++i)
                    {
                        const auto v = juce::jlimit (-full, full - 1.0, std::nearbyint ((double) all.getSample (ch, i) * full));
                        ints[ch].push_back ((int) ((juce::uint32) (int) v << (32 - bits)));
                    }
                std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (expected.createOutputStream().release(), 48000, 2, bits, {}, 0));
                ASSERT_NE (writer, nullptr);
                const int* channels[] { ints[0].data(), ints[1].data(), nullptr };
                writer->write (channels, all.getNumSamples());
            }

            juce::MemoryBlock a, b;
            ASSERT_TRUE (p.destFile.loadFileAsData (a));
            ASSERT_TRUE (expected.loadFileAsData (b));
            EXPECT_GT (a.getSize(), (size_t) 48000 * 2 * 2);
            EXPECT_TRUE (a == b) << bits << " bits, blocks of " << block << (format != nullptr ? ", format named" : "");
        }
    }
}
