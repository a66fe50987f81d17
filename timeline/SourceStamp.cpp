#include "timeline/SourceStamp.h"

#include "audioengine/engine/AudioFileOpener.h"

#include <unistd.h>

namespace tarnvelle
{
namespace
{
constexpr juce::uint64 hashStart = 0x14650FB0739D0383ull;
constexpr juce::uint64 fnvPrime = 0x100000001b3ull;
constexpr juce::int64 edgeBytes = 65536;
constexpr juce::int64 sampleBytes = 4096;

void hashRange(int descriptor, juce::int64 offset, juce::int64 count, juce::HeapBlock<char>& buffer, juce::uint64& hash)
{
    if (count <= 0)
        return;
    const auto got = ::pread(descriptor, buffer.get(), (size_t) count, (off_t) offset);
    for (ssize_t i = 0; i < got; ++i)
        hash = (hash ^ (juce::uint8) buffer[i]) * fnvPrime;
}
} // namespace

SourceStamp stampOf(const juce::File& file)
{
    SourceStamp stamp;
    stamp.size = file.getSize();
    stamp.modified = file.getLastModificationTime().toMilliseconds();
    stamp.hash = 0;

    // Opened as every reader of a clip opens it: a named pipe or a device in
    // the file's place is never waited on, it only has no hash.
    audioengine::AudioFileOpener::RegularFile in(file);
    if (! in.isOpen())
        return stamp;

    // The size of the file that is hashed.
    stamp.size = in.getSize();
    const auto size = stamp.size;
    if (size < 1)
        return stamp;

    const auto fd = in.getDescriptor();
    juce::HeapBlock<char> buffer((size_t) edgeBytes);
    juce::uint64 hash = hashStart;
    hashRange(fd, 0, juce::jmin(size, edgeBytes), buffer, hash);
    for (juce::int64 k = 1; k <= 8; ++k)
    {
        const auto offset = (k * size) / 9;
        if (offset < size)
            hashRange(fd, offset, juce::jmin(sampleBytes, size - offset), buffer, hash);
    }
    const auto tailStart = juce::jmax((juce::int64) 0, size - edgeBytes);
    hashRange(fd, tailStart, juce::jmin(edgeBytes, size - tailStart), buffer, hash);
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
