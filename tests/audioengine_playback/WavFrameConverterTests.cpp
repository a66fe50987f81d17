// The vector conversions of WAV frames write what the sample-at-a-time one
// writes, bit for bit, over random bytes: every format, one to three
// channels, every destination mode, with and without a gain, at lengths and
// starts that leave every kind of tail.
#include "audioengine/playback/graph/WavFrameConverter.h"

#include <gtest/gtest.h>
#include <cstring>
#include <random>
#include <vector>

using namespace audioengine;

TEST (WavFrameConverter, VectorConversionMatchesTheScalarOneBitForBit)
{
    using Format = WavFrameConverter::Format;
    using Mode = WavFrameConverter::Mode;
    std::mt19937 random (75);

    for (auto format : { Format::int16, Format::int24, Format::float32 })
    {
        for (int channels : { 1, 2, 3 })
        {
            WavFrameConverter converter (format, channels);

            for (int count : { 0, 1, 3, 4, 5, 6, 7, 8, 9, 13, 64, 511, 512, 1000 })
            {
                // Exactly the frames converted, so a read past them shows
                // under the address sanitiser. Random bytes give float NaNs,
                // infinities, denormals and negative zeros too.
                std::vector<char> frames ((size_t) (count * converter.getBytesPerFrame()));

                for (auto& b : frames)
                    b = (char) (random() & 0xff);

                std::vector<float> base ((size_t) count);
                std::uniform_real_distribution<float> values (-2.0f, 2.0f);

                for (auto& v : base)
                    v = random() % 7 == 0 ? -0.0f : values (random);

                auto name = [&] (const char* what) {
                    return std::string (what) + " format " + std::to_string ((int) format) + ", " + std::to_string (channels)
                         + " channels, " + std::to_string (count) + " frames";
                };

                auto same = [count] (const std::vector<float>& a, const std::vector<float>& b) {
                    return std::memcmp (a.data(), b.data(), sizeof (float) * (size_t) count) == 0;
                };

                for (float gain : { 1.0f, 0.5f, -1.7f, 0.0f })
                {
                    for (auto mode : { Mode::replace, Mode::replaceAfterClear, Mode::add })
                    {
                        for (int ch = 0; ch < channels; ++ch)
                        {
                            auto expected = base, actual = base;
                            converter.convertScalar (frames.data(), ch, count, expected.data(), gain, mode);
                            converter.convert (frames.data(), ch, count, actual.data(), gain, mode);
                            ASSERT_TRUE (same (expected, actual)) << name ("one channel") << ", channel " << ch << ", gain " << gain;
                        }
                    }

                    for (auto [leftMode, rightMode] : { std::pair { Mode::replace, Mode::replace }, { Mode::replace, Mode::replaceAfterClear },
                                                        { Mode::replaceAfterClear, Mode::add }, { Mode::add, Mode::replace } })
                    {
                        auto expectedLeft = base, expectedRight = base, left = base, right = base;
                        converter.convertScalar (frames.data(), 0, count, expectedLeft.data(), gain, leftMode);
                        converter.convertScalar (frames.data(), std::min (1, channels - 1), count, expectedRight.data(), gain, rightMode);
                        converter.convertStereo (frames.data(), count, left.data(), right.data(), gain, leftMode, rightMode);
                        ASSERT_TRUE (same (expectedLeft, left) && same (expectedRight, right)) << name ("both channels") << ", gain " << gain;
                    }
                }
            }
        }
    }
}
