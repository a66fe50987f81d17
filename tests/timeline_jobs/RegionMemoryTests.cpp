#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <fcntl.h>
#include <unistd.h>

namespace tarnvelle::test
{
namespace
{
// A 16-bit mono WAV header for `frames` frames, the data left sparse (silence).
juce::File sparseWav(const juce::File& file, juce::int64 frames, int rate)
{
    juce::MemoryOutputStream header;
    const auto dataBytes = (juce::uint32) (frames * 2);
    header.write("RIFF", 4);
    header.writeInt((int) (36 + dataBytes));
    header.write("WAVEfmt ", 8);
    header.writeInt(16);
    header.writeShort(1);
    header.writeShort(1);
    header.writeInt(rate);
    header.writeInt(rate * 2);
    header.writeShort(2);
    header.writeShort(16);
    header.write("data", 4);
    header.writeInt((int) dataBytes);
    file.replaceWithData(header.getData(), header.getDataSize());
    const int fd = ::open(file.getFullPathName().toRawUTF8(), O_WRONLY);
    EXPECT_EQ(::ftruncate(fd, (off_t) (44 + dataBytes)), 0);
    ::close(fd);
    return file;
}

TEST(RegionMemory, PeaksWaveformAndExportStreamARegionLargerThanTheAddressSpaceAllows)
{
    TempFolder temp;
    // 20 minutes at 48 kHz: 230 MB as floats, against 128 MB of headroom.
    const double seconds = 1200.0;
    const auto source = sparseWav(temp / "long.wav", (juce::int64) (seconds * 48000), 48000);

    juce::ChildProcess child;
    ASSERT_TRUE(child.start(juce::StringArray { TARNVELLE_REGION_MEMORY_CHILD, source.getFullPathName(),
                                                temp.file().getFullPathName(), juce::String(seconds), "128" }));
    const auto output = child.readAllProcessOutput();
    EXPECT_EQ(child.getExitCode(), 0u) << output;
    EXPECT_TRUE(output.contains("peaks 60000")) << output;
    const auto exported = output.fromFirstOccurrenceOf("exported bytes ", false, false).getLargeIntValue();
    const auto samples = (juce::int64) (seconds * 48000) * 3;
    EXPECT_GE(exported, samples) << output;
    EXPECT_LT(exported, samples + 4096) << output;
}

// The beat and key analyses read a file a block at a time: what they hold
// grows with the file at the analysis rate of 22,050 Hz, never with its
// samples at their own rate (138 MB as floats here, which whole-file reads
// held with that again resampled and analysed: 180 MB and 310 MB). The key
// holds the harmonic part of one half (16 MB here) and its constant-Q
// kernels (about 35 MB, whatever the length).
TEST(RegionMemory, BeatAndKeyAnalysesOfALongFileHoldLittleOfIt)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "resident memory is not meaningful under a sanitizer";
#endif
    TempFolder temp;
    const double seconds = 360.0;
    const auto source = sparseWav(temp / "long96k.wav", (juce::int64) (seconds * 96000), 96000);
    const std::pair<const char*, int> limitsMb[] = { { "beats", 32 }, { "key", 100 } };
    for (const auto& [analysis, limitMb] : limitsMb)
    {
        SCOPED_TRACE(analysis);
        juce::ChildProcess child;
        ASSERT_TRUE(child.start(juce::StringArray { TARNVELLE_TEMPO_MEMORY_CHILD, source.getFullPathName(), analysis }));
        const auto output = child.readAllProcessOutput();
        EXPECT_EQ(child.getExitCode(), 0u) << output;
        ASSERT_TRUE(output.contains("peak growth ")) << output;
        const auto growth = output.fromFirstOccurrenceOf("peak growth ", false, false).getIntValue();
        EXPECT_LT(growth, limitMb) << output;
    }
}
} // namespace
} // namespace tarnvelle::test
