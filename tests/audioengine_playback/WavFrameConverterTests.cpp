// The vector conversions of WAV frames write what the sample-at-a-time one
// writes, bit for bit, over random bytes: every format, one to three
// channels, every destination mode, with and without a gain, at lengths and
// starts that leave every kind of tail.
#include "audioengine/playback/graph/SteadyStereoMix.h"
#include "audioengine/playback/graph/WavFrameConverter.h"

#include <gtest/gtest.h>
#include <array>
#include <cstring>
#include <random>
#include <vector>

using namespace audioengine;

// The sample-at-a-time conversion is the reference. It and the conversion under test each start
// from their own copy of the same old contents, so a mode that adds has something to add to, and a
// sample left unwritten shows as well as a wrong one.
TEST (WavFrameConverter, VectorConversionMatchesTheScalarOneBitForBit)
{
    using Format = WavFrameConverter::Format;
    using Mode = WavFrameConverter::Mode;
    // A fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 random (75);

    for (auto format : { Format::int16, Format::int24, Format::float32 })
    {
        for (int channels : { 1, 2, 3 })
        {
            WavFrameConverter converter (format, channels);

            // The lengths sit on and beside multiples of four and eight. 511, for example, leaves
            // 3 over by fours, 7 by eights and 15 by sixteens, while 512 leaves nothing and 0 must
            // touch no memory.
            for (int count : { 0, 1, 3, 4, 5, 6, 7, 8, 9, 13, 64, 511, 512, 1000 })
            {
                // Exactly the frames converted, so a read past them shows
                // under the address sanitiser. Random bytes give float NaNs,
                // infinities, denormals and negative zeros too.
                std::vector<char> frames ((size_t) (count * converter.getBytesPerFrame()));

                for (auto& b : frames)
                    b = (char) (random() & 0xff);

                // What the destinations hold before a conversion, drawn once per length so that
                // every gain and mode starts from the same values.
                std::vector<float> base ((size_t) count);
                std::uniform_real_distribution<float> values (-2.0f, 2.0f);

                // About one value in seven is a negative zero. Adding 0.0 to it gives 0.0 but
                // adding -0.0 keeps it, so a wrongly signed zero from the conversion shows in the
                // result.
                for (auto& v : base)
                    v = random() % 7 == 0 ? -0.0f : values (random);

                auto name = [&] (const char* what) {
                    return std::string (what) + " format " + std::to_string ((int) format) + ", " + std::to_string (channels)
                         + " channels, " + std::to_string (count) + " frames";
                };

                // Bit for bit, so -0.0 and 0.0 differ; an empty block has no data to compare.
                auto same = [count] (const std::vector<float>& a, const std::vector<float>& b) {
                    // Comparing bytes also lets equal NaNs match, which == on floats would report
                    // as different.
                    return count == 0 || std::memcmp (a.data(), b.data(), sizeof (float) * (size_t) count) == 0;
                };

                // The gains cover no change, a plain scale, a sign flip and zero. Zero times a
                // finite sample is a zero with that sample's sign, and zero times an infinity is
                // NaN.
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

                    // Each side has its own mode, so the pairs mix them. Between them, each side
                    // meets all three modes.
                    for (auto [leftMode, rightMode] : { std::pair { Mode::replace, Mode::replace }, { Mode::replace, Mode::replaceAfterClear },
                                                        { Mode::replaceAfterClear, Mode::add }, { Mode::add, Mode::replace } })
                    {
                        auto expectedLeft = base, expectedRight = base, left = base, right = base;
                        converter.convertScalar (frames.data(), 0, count, expectedLeft.data(), gain, leftMode);
                        // The right side reads channel 1 if there is one. One channel gives min
                        // (1, 0) = 0, so mono goes to both sides, and with three channels the
                        // third is not read.
                        converter.convertScalar (frames.data(), std::min (1, channels - 1), count, expectedRight.data(), gain, rightMode);
                        converter.convertStereo (frames.data(), count, left.data(), right.data(), gain, leftMode, rightMode);
                        ASSERT_TRUE (same (expectedLeft, left) && same (expectedRight, right)) << name ("both channels") << ", gain " << gain;
                    }
                }
            }
        }
    }
}

// A track that is one clip through a steady gain per channel goes into a
// sum in one pass; the sum must hold what the clip's write, the gains'
// multiplies and the addition one after another leave, at every tail.
TEST (WavFrameConverter, ScaledConversionIntoASumMatchesTheStepsOneAfterAnother)
{
    using Format = WavFrameConverter::Format;
    using Mode = WavFrameConverter::Mode;
    std::mt19937 random (76);
    std::uniform_real_distribution<float> values (-2.0f, 2.0f);

    for (auto format : { Format::int16, Format::int24, Format::float32 })
    {
        for (int channels : { 1, 2, 3 })
        {
            WavFrameConverter converter (format, channels);

            // Lengths one below, at and one above four and eight, then longer blocks with and
            // without a remainder.
            for (int count : { 0, 1, 3, 4, 5, 7, 8, 9, 511, 512, 1000 })
            {
                std::vector<char> frames ((size_t) (count * converter.getBytesPerFrame()));

                for (auto& b : frames)
                    b = (char) (random() & 0xff);

                // Zeros of both signs among the samples, where the order of
                // the steps shows.
                const auto sampleBytes = (size_t) converter.getBytesPerSample();

                // Goes sample by sample, not frame by frame, and overwrites about a third of them.
                // A pick of 0 writes zero bytes. A pick of 1 does the same for the integer
                // formats, but for floats it sets the last byte to 0x80: 00 00 00 80 is -0.0 in
                // little-endian order.
                for (size_t s = 0; s + sampleBytes <= frames.size(); s += sampleBytes)
                    if (auto pick = random() % 6; pick < 2)
                        for (size_t k = 0; k < sampleBytes; ++k)
                            frames[s + k] = (char) (pick == 1 && k + 1 == sampleBytes && format == Format::float32 ? 0x80 : 0);

                std::vector<float> sum ((size_t) count);

                for (auto& v : sum)
                    v = random() % 7 == 0 ? -0.0f : values (random);

                // A negative gain turns 0 into -0.0 in the multiply, so the integer formats bring
                // negative zeros too, although their samples have none.
                for (float gain : { 1.0f, -1.7f })
                {
                    // Unity on both sides, two ordinary fractions, and a left gain of -0.0, which
                    // turns positive samples into -0.0 and negative ones into 0.0.
                    for (auto [leftGain, rightGain] : { std::pair { 1.0f, 1.0f }, { 0.3f, 0.7071068f }, { -0.0f, 1.9f } })
                    {
                        for (auto [leftMode, rightMode] : { std::pair { Mode::replace, Mode::add }, { Mode::add, Mode::add },
                                                            { Mode::replaceAfterClear, Mode::replace } })
                        {
                            // The steps: the clip onto a cleared buffer, the gains, then the sum.
                            std::vector<float> left ((size_t) count), right ((size_t) count), expectedLeft = sum, expectedRight = sum;
                            // The two sides are written in different modes on purpose. The left
                            // keeps a -0.0 as it is, while the right adds it to a cleared 0.0 and
                            // gets 0.0. The one-pass conversion has to show the same difference
                            // between its sides before the gains are applied.
                            converter.convertScalar (frames.data(), 0, count, left.data(), gain, Mode::replace);
                            converter.convertScalar (frames.data(), std::min (1, channels - 1), count, right.data(), gain, Mode::replaceAfterClear);

                            // Spells out what each mode does to one destination value. Replacing
                            // with -0.0 leaves -0.0, but replacing after a clear leaves 0.0 + -0.0
                            // = 0.0, and adding -0.0 to an old -0.0 leaves -0.0.
                            auto meet = [] (Mode mode, float& d, float x) { d = mode == Mode::replace ? x : mode == Mode::replaceAfterClear ? 0.0f + x : d + x; };

                            for (int i = 0; i < count; ++i)
                            {
                                // The clip's gain has already been multiplied in and rounded, and
                                // this product is rounded again before the sum. Folding both gains
                                // into one factor, or fusing the multiply with the add, could
                                // change the last bit and fail the comparison.
                                meet (leftMode, expectedLeft[(size_t) i], left[(size_t) i] * leftGain);
                                meet (rightMode, expectedRight[(size_t) i], right[(size_t) i] * rightGain);
                            }

                            auto actualLeft = sum, actualRight = sum;
                            // Writes straight into copies of the sum, with no track buffer
                            // between. The clip's gain and the two side gains are passed apart so
                            // that they can be applied in the same order as above.
                            converter.convertStereoScaled (frames.data(), count, actualLeft.data(), actualRight.data(), gain,
                                                           leftGain, rightGain, leftMode, rightMode);

                            ASSERT_TRUE (count == 0
                                         || (std::memcmp (expectedLeft.data(), actualLeft.data(), sizeof (float) * (size_t) count) == 0
                                             && std::memcmp (expectedRight.data(), actualRight.data(), sizeof (float) * (size_t) count) == 0))
                                << "format " << (int) format << ", " << channels << " channels, " << count << " frames, gain " << gain
                                << ", gains " << leftGain << " / " << rightGain << ", modes " << (int) leftMode << " / " << (int) rightMode;
                        }
                    }
                }
            }
        }
    }
}

// A track through steady gains and a steady stereo mix goes into a sum in
// one pass, without its buffer; the sum must hold what the scaled
// conversion into the buffer and the mix from there leave, at every tail.
TEST (WavFrameConverter, MixedConversionIntoASumMatchesTheBufferAndTheMix)
{
    using Format = WavFrameConverter::Format;
    using Mode = WavFrameConverter::Mode;
    std::mt19937 random (77);
    std::uniform_real_distribution<float> values (-2.0f, 2.0f);

    for (auto format : { Format::int16, Format::int24, Format::float32 })
    {
        for (int channels : { 1, 2 })
        {
            WavFrameConverter converter (format, channels);

            // The lengths surround 8, 16 and 256 from both sides, so a loop working in groups of
            // these sizes meets a full group, one sample too few and one too many.
            for (int count : { 0, 1, 7, 8, 9, 15, 16, 17, 255, 256, 257, 512, 1000 })
            {
                std::vector<char> frames ((size_t) (count * converter.getBytesPerFrame()));

                for (auto& b : frames)
                    b = (char) (random() & 0xff);

                // Zeros among the samples, where the zero added to the right shows.
                const auto sampleBytes = (size_t) converter.getBytesPerSample();

                // One sample in five becomes a positive zero. With the gain of -1.7 it becomes
                // -0.0 when multiplied, so both signs of zero reach the mix.
                for (size_t s = 0; s + sampleBytes <= frames.size(); s += sampleBytes)
                    if (random() % 5 == 0)
                        std::fill (frames.begin() + (long) s, frames.begin() + (long) (s + sampleBytes), (char) 0);

                std::vector<float> sum ((size_t) count);

                for (auto& v : sum)
                    v = random() % 7 == 0 ? -0.0f : values (random);

                for (float gain : { 1.0f, -1.7f })
                {
                    // The first set is only ones and zeros. The others blend the sides with
                    // fractions, a negative weight, a zero and a -0.0, whose products with finite
                    // samples are zeros of either sign.
                    for (auto weights : { std::array { 1.0f, 0.0f, 0.0f, 1.0f }, { 0.7071068f, 0.3f, -0.0f, 0.55f }, { 0.2f, -1.3f, 0.9f, 0.0f } })
                    {
                        // The flag goes to both ways alike, while the sums start from the same
                        // mostly non-zero values whether it is set or not. The two must therefore
                        // also agree on what happens to the old contents.
                        for (bool leftSumClear : { false, true })
                        {
                            std::vector<float> trackLeft ((size_t) count), trackRight ((size_t) count), expectedLeft = sum, expectedRight = sum;
                            // The reference's first step fills the track's own buffers. A right
                            // gain of -0.0 leaves only signed zeros there from finite samples, so
                            // the signs are nearly all that side carries into the mix.
                            converter.convertStereoScaled (frames.data(), count, trackLeft.data(), trackRight.data(), gain, 0.6f, -0.0f,
                                                           Mode::replace, Mode::replace);
                            addSteadyStereoMix (trackLeft.data(), trackRight.data(), count, weights.data(), expectedLeft.data(),
                                                expectedRight.data(), leftSumClear);

                            auto actualLeft = sum, actualRight = sum;
                            // The side gains 0.6 and -0.0 must stay equal to those given to the
                            // scaled conversion above, or the two results are no longer
                            // comparable.
                            converter.convertStereoScaledMixed (frames.data(), count, actualLeft.data(), actualRight.data(), gain, 0.6f, -0.0f,
                                                                weights.data(), leftSumClear);

                            ASSERT_TRUE (count == 0
                                         || (std::memcmp (expectedLeft.data(), actualLeft.data(), sizeof (float) * (size_t) count) == 0
                                             && std::memcmp (expectedRight.data(), actualRight.data(), sizeof (float) * (size_t) count) == 0))
                                << "format " << (int) format << ", " << channels << " channels, " << count << " frames, gain " << gain
                                << ", weights " << weights[0] << " " << weights[1] << " " << weights[2] << " " << weights[3]
                                << (leftSumClear ? ", left sum clear" : "");
                        }
                    }
                }
            }
        }
    }
}
