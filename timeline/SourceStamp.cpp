#include "timeline/SourceStamp.h"

namespace tarnvelle
{
namespace
{
constexpr juce::uint64 hashStart = 0x14650FB0739D0383ull;
constexpr juce::uint64 fnvPrime = 0x100000001b3ull;
constexpr juce::int64 edgeBytes = 65536;
constexpr juce::int64 sampleBytes = 4096;

void hashRange(juce::FileInputStream& in, juce::int64 offset, juce::int64 count, juce::HeapBlock<char>& buffer,
               juce::uint64& hash)
{
    if (count <= 0 || ! in.setPosition(offset))
        return;
    const auto got = in.read(buffer.get(), (int) count);
    for (int i = 0; i < got; ++i)
        hash = (hash ^ (juce::uint8) buffer[i]) * fnvPrime;
}
} // namespace

SourceStamp stampOf(const juce::File& file)
{
    SourceStamp stamp;
    stamp.size = file.getSize();
    stamp.modified = file.getLastModificationTime().toMilliseconds();
    stamp.hash = 0;

    juce::FileInputStream in(file);
    const auto size = stamp.size;
    if (! in.openedOk() || size < 1)
        return stamp;

    juce::HeapBlock<char> buffer((size_t) edgeBytes);
    juce::uint64 hash = hashStart;
    hashRange(in, 0, juce::jmin(size, edgeBytes), buffer, hash);
    for (juce::int64 k = 1; k <= 8; ++k)
    {
        const auto offset = (k * size) / 9;
        if (offset < size)
            hashRange(in, offset, juce::jmin(sampleBytes, size - offset), buffer, hash);
    }
    const auto tailStart = juce::jmax((juce::int64) 0, size - edgeBytes);
    hashRange(in, tailStart, juce::jmin(edgeBytes, size - tailStart), buffer, hash);
    stamp.hash = hash;
    return stamp;
}

SourceStamp stampOrMissing(const juce::File& file)
{
    return file.existsAsFile() ? stampOf(file) : SourceStamp {};
}

bool sourceChangedDuringRead(const juce::File& file, const SourceStamp& before)
{
    if (! file.existsAsFile())
        return ! before.isMissing();
    return ! (stampOf(file) == before);
}
} // namespace tarnvelle
