/*
 * Serves a clip's frame reads from one reused block of file bytes. The convert calls pass their
 * range to framesAt, which refills the block when the range isn't wholly inside it, and hand the
 * bytes it finds to the file's converter; read first trims its range to the file. Reading moves
 * the block's window (blockFirst, blockFrames, blockShift) without a lock, so a reader serves one
 * thread at a time, while the source behind it may be shared.
 */
#include "audioengine/playback/graph/WavBlockReader.h"

#include <algorithm>
#include <cstring>

namespace audioengine
{
namespace
{
constexpr int defaultBlockBytes = 64 * 1024;   // a syscall per 64 KiB costs next to nothing; many clips hold one each

// A refill lands at the same place within a page as its bytes have in the
// file: the kernel's copy from the page cache then runs several times faster
// than into a page-aligned block from bytes a few dozen past a page start.
constexpr size_t pageBytes = 4096;
} // namespace

WavBlockReader::WavBlockReader (std::shared_ptr<const WavFileSource> source, int maxFramesPerCall, int framesPerRead)
    : file (std::move (source))
{
    if (file == nullptr)
        return;

    auto frameBytes = file->getConverter().getBytesPerFrame();
    // Room for the longest call plus the frames kept before it, so a refill that starts early
    // still reaches the call's end. By default 6-byte frames give 65536 / 6 = 10922 of them.
    capacity = std::max (framesPerRead > 0 ? framesPerRead : defaultBlockBytes / frameBytes, maxFramesPerCall + framesKeptBefore);
    // Rounded up to whole pages, as 65532 bytes to 65536; the extra page allocated below leaves
    // room for a shift of up to 4095 bytes.
    blockBytes = ((size_t) capacity * (size_t) frameBytes + pageBytes - 1) & ~(pageBytes - 1);
    block.reset (static_cast<char*> (std::aligned_alloc (pageBytes, blockBytes + pageBytes)));

    // Without a block, isValid() answers false, as for a null source.
    if (block == nullptr)
        file.reset();
}

bool WavBlockReader::switchTo (std::shared_ptr<const WavFileSource> source) noexcept
{
    if (block == nullptr || source == nullptr || (size_t) capacity * (size_t) source->getConverter().getBytesPerFrame() > blockBytes)
        return false;

    file = std::move (source);
    // An empty window makes the next framesAt refill, so the former file's bytes are not taken for
    // the new one's.
    blockFirst = 0;
    blockFrames = 0;
    return true;
}

// The bytes stay in place until a later call refills the block.
const char* WavBlockReader::framesAt (juce::int64 first, int count) noexcept
{
    jassert (count <= capacity);

    if (first < blockFirst || first + count > blockFirst + blockFrames)
    {
        blockFirst = std::max<juce::int64> (0, first - framesKeptBefore);
        blockFrames = (int) std::min<juce::int64> (capacity, file->getLength() - blockFirst);
        // With data from byte 44 and 6-byte frames, a window from frame 984 starts at byte 5948,
        // so its shift is 5948 - 4096 = 1852.
        blockShift = (size_t) file->byteOffsetOf (blockFirst) & (pageBytes - 1);
        auto* into = block.get() + blockShift;
        auto got = file->readFrames (blockFirst, blockFrames, into);
        auto frameBytes = (size_t) file->getConverter().getBytesPerFrame();

        // Zero bytes are silence in every format.
        if (got < blockFrames)
            std::memset (into + (size_t) got * frameBytes, 0, (size_t) (blockFrames - got) * frameBytes);
    }

    return block.get() + blockShift + (size_t) (first - blockFirst) * (size_t) file->getConverter().getBytesPerFrame();
}

void WavBlockReader::convert (int channel, juce::int64 first, int count, float* dest, float gain, Mode mode) noexcept
{
    jassert (isValid() && first >= 0 && first + count <= getLength());
    file->getConverter().convert (framesAt (first, count), channel, count, dest, gain, mode);
}

void WavBlockReader::convertStereo (juce::int64 first, int count, float* left, float* right, float gain,
                                    Mode leftMode, Mode rightMode) noexcept
{
    jassert (isValid() && first >= 0 && first + count <= getLength());
    file->getConverter().convertStereo (framesAt (first, count), count, left, right, gain, leftMode, rightMode);
}

void WavBlockReader::convertStereoScaled (juce::int64 first, int count, float* left, float* right, float gain,
                                          float leftGain, float rightGain, Mode leftMode, Mode rightMode) noexcept
{
    jassert (isValid() && first >= 0 && first + count <= getLength());
    file->getConverter().convertStereoScaled (framesAt (first, count), count, left, right, gain, leftGain, rightGain, leftMode, rightMode);
}

void WavBlockReader::convertStereoScaledMixed (juce::int64 first, int count, float* sumLeft, float* sumRight, float gain,
                                               float leftGain, float rightGain, const float* weights, bool leftSumClear) noexcept
{
    jassert (isValid() && first >= 0 && first + count <= getLength());
    file->getConverter().convertStereoScaledMixed (framesAt (first, count), count, sumLeft, sumRight, gain, leftGain, rightGain, weights, leftSumClear);
}

void WavBlockReader::read (float* left, float* right, juce::int64 first, int count) noexcept
{
    // Silence before frame 0 and from the end of the file on.
    auto inStart = (int) juce::jlimit<juce::int64> (0, count, -first);
    // With first -10, count 64 and a 30-frame file, inStart is 10 and inEnd 40, so frames 0 to 29
    // land at 10 to 39. A range wholly outside the file gives inEnd == inStart.
    auto inEnd = (int) juce::jlimit<juce::int64> (inStart, count, getLength() - first);

    for (auto* d : { left, right })
    {
        std::fill (d, d + inStart, 0.0f);
        std::fill (d + inEnd, d + count, 0.0f);
    }

    if (inEnd > inStart)
        convertStereo (first + inStart, inEnd - inStart, left + inStart, right + inStart, 1.0f, Mode::replace, Mode::replace);
}
} // namespace audioengine
