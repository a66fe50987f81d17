/*
 * Keeps one text per list item and rebuilds the joined list when an item or the count changes.
 * updateTexts does the comparing and calls join, which fills the text that getText hands out.
 */
#include "bridge/ListTextCache.h"

#include <string>

namespace tarnvelle::bridge
{
bool ListTextCache::updateTexts(std::vector<std::string>& itemTexts)
{
    const auto count = itemTexts.size();
    // After reset an empty list matches the empty fragments; `valid` forces the join that makes
    // its text "[]".
    bool changed = ! valid || count != fragments.size();
    fragments.resize(count);
    for (size_t i = 0; i < count; ++i)
    {
        if (fragments[i] == itemTexts[i])
            continue;
        fragments[i].swap(itemTexts[i]);
        changed = true;
    }
    if (changed)
        join();
    return changed;
}

void ListTextCache::join()
{
    const auto count = fragments.size();
    valid = true;
    if (count == 0)
    {
        text = "[]";
        return;
    }

    // Joined as raw bytes: the list of a large session is hundreds of kilobytes.
    size_t bytes = 5;
    for (auto& f : fragments)
        bytes += f.size() + 5;
    std::string joined;
    joined.reserve(bytes);
    joined += "[\r\n";
    for (size_t i = 0; i < count; ++i)
    {
        joined += "  ";
        joined += fragments[i];
        joined += i + 1 < count ? ",\r\n" : "\r\n";
    }
    joined += "]";
    text = juce::String::fromUTF8(joined.data(), (int) joined.size());
}

void ListTextCache::reset()
{
    fragments.clear();
    text = {};
    valid = false;
}
} // namespace tarnvelle::bridge
