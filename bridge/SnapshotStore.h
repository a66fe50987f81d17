#pragma once

#include <juce_core/juce_core.h>

#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

namespace tarnvelle::bridge
{
// Holds the JSON texts of large or list-type results and events in memory,
// so the page can fetch them through the resource provider instead of
// receiving them inline (replies and pushes are limited to 16,384 bytes).
// Keeps the newest texts within an entry limit and a byte limit, oldest
// first out. Thread-safe: stores come from the message thread and lanes.
class SnapshotStore
{
public:
    static constexpr int defaultMaxEntries = 128;
    static constexpr juce::int64 defaultMaxBytes = 268435456;
    static constexpr const char* routePrefix = "tarnvelle/bridge-snapshots/";

    explicit SnapshotStore(int maxEntries = defaultMaxEntries, juce::int64 maxBytes = defaultMaxBytes);

    // Stores a JSON text; answers its reference {resourcePath, byteSize, sequence}.
    juce::var storeJson(const juce::String& text);

    // Writes a value compactly and stores the text.
    juce::var storeValue(const juce::var& value);

    // A copy of the text stored under exactly this resource path.
    std::optional<juce::String> lookup(const juce::String& resourcePath) const;

    // Forgets every text; the sequence continues.
    void clear();

    int getNumEntries() const;
    juce::int64 getTotalBytes() const;

    // True for an object that already is a snapshot reference (has resourcePath).
    static bool isReference(const juce::var& value);

private:
    juce::String makeResourcePath(juce::int64 sequence);

    const int maxEntries;
    const juce::int64 maxBytes;

    mutable std::mutex lock;
    struct Entry { juce::String text; juce::int64 bytes; };
    std::map<juce::String, Entry> texts;
    std::vector<juce::String> order;
    juce::int64 totalBytes = 0;
    juce::int64 nextSequence = 1;
    std::mt19937_64 random;

    JUCE_DECLARE_NON_COPYABLE(SnapshotStore)
};
} // namespace tarnvelle::bridge
