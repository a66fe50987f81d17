/*
 * Swaps a JSON text for a small reference object whose path later finds the text through lookup.
 * The map finds texts by path while the order vector remembers their age, and both change together
 * with the byte total under one lock. Storing evicts the oldest texts first, so a path handed out
 * earlier may find nothing.
 */
#include "bridge/SnapshotStore.h"

#include "platform/JsonWriter.h"

namespace tarnvelle::bridge
{
SnapshotStore::SnapshotStore(int maxEntriesIn, juce::int64 maxBytesIn)
    : maxEntries(maxEntriesIn), maxBytes(maxBytesIn), random(std::random_device {}())
{
}

// Call with the lock held, since concurrent stores share the generator's state.
juce::String SnapshotStore::makeResourcePath(juce::int64 sequence)
{
    // A version-4 style random UUID as 32 lower-case hex digits.
    auto high = random();
    auto low = random();
    // Sets the 13th hex digit to 4 and the 17th to 8, 9, a or b, the version and variant marks of
    // a UUID.
    high = (high & ~0xf000ull) | 0x4000ull;
    low = (low & ~(0xc0ull << 56)) | (0x80ull << 56);
    return juce::String(routePrefix) + "snapshot-" + juce::String(sequence) + "-"
         + juce::String::toHexString((juce::int64) high).paddedLeft('0', 16)
         + juce::String::toHexString((juce::int64) low).paddedLeft('0', 16) + ".json";
}

juce::var SnapshotStore::storeJson(const juce::String& text)
{
    const auto size = JsonWriter::utf8Size(text); // counted before the lock: it walks the whole text

    juce::int64 sequence = 0;
    juce::String path;
    {
        std::lock_guard<std::mutex> guard(lock);
        sequence = nextSequence++;
        path = makeResourcePath(sequence);

        size_t evicted = 0;
        // With a limit of 100 bytes, 90 held and 30 coming, oldest texts of 15 and 10 bytes both
        // go: 120, 105, then 95 fits. An empty store ends the loop, so the new text is stored
        // whatever its size.
        while (evicted < order.size()
               && ((int) (order.size() - evicted) >= maxEntries || totalBytes + size > maxBytes))
        {
            const auto it = texts.find(order[evicted]);
            if (it != texts.end())
            {
                totalBytes -= it->second.bytes;
                texts.erase(it);
            }
            ++evicted;
        }
        order.erase(order.begin(), order.begin() + (std::ptrdiff_t) evicted);

        texts.emplace(path, Entry { text, size });
        order.push_back(path);
        totalBytes += size;
    }

    auto* reference = new juce::DynamicObject();
    reference->setProperty("resourcePath", path);
    reference->setProperty("byteSize", size);
    reference->setProperty("sequence", sequence);
    return juce::var(reference);
}

juce::var SnapshotStore::storeValue(const juce::var& value)
{
    return storeJson(JsonWriter::toCompact(value));
}

std::optional<juce::String> SnapshotStore::lookup(const juce::String& resourcePath) const
{
    std::lock_guard<std::mutex> guard(lock);
    const auto it = texts.find(resourcePath);
    if (it == texts.end())
        return std::nullopt;
    return it->second.text;
}

void SnapshotStore::clear()
{
    // Declared outside the locked block so that the texts are freed after the lock is released and
    // other threads wait only for the swap.
    std::map<juce::String, Entry> dropped;
    {
        std::lock_guard<std::mutex> guard(lock);
        dropped.swap(texts);
        order.clear();
        totalBytes = 0;
    }
}

int SnapshotStore::getNumEntries() const
{
    std::lock_guard<std::mutex> guard(lock);
    return (int) order.size();
}

juce::int64 SnapshotStore::getTotalBytes() const
{
    std::lock_guard<std::mutex> guard(lock);
    return totalBytes;
}

bool SnapshotStore::isReference(const juce::var& value)
{
    if (auto* object = value.getDynamicObject())
        return object->hasProperty("resourcePath");
    return false;
}
} // namespace tarnvelle::bridge
