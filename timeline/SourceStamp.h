#pragma once

#include <juce_core/juce_core.h>

namespace tarnvelle
{
// The identity of a source file at one moment: its size, modification time
// and a hash of sampled bytes (head, eight 4 KiB samples, tail), so that a
// stamp costs the same for a minute of audio as for an hour. A worker stamps
// a file before it reads it and compares afterwards.
struct SourceStamp
{
    juce::int64 size = -1;
    juce::int64 modified = 0;
    juce::uint64 hash = 0;

    bool operator==(const SourceStamp&) const = default;
    bool isMissing() const noexcept { return size == -1 && modified == 0 && hash == 0; }
};

// The stamp of an existing file (an unreadable or empty one hashes to 0).
SourceStamp stampOf(const juce::File& file);

// The stamp of a file, or the missing-file stamp when there is none.
SourceStamp stampOrMissing(const juce::File& file);

// True when the file differs from the stamp taken before the read; a file
// missing both then and now counts as unchanged.
bool sourceChangedDuringRead(const juce::File& file, const SourceStamp& before);
} // namespace tarnvelle
