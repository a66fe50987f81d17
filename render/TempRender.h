#pragma once

#include <juce_core/juce_core.h>

namespace tarnvelle::temprender
{
// The temporary renders folder: "Tarnvelle Pro/Renders" in the system temporary folder.
inline juce::File directory()
{
    return juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile("Tarnvelle Pro").getChildFile("Renders");
}

namespace detail
{
// Consumes one or more decimal digits from `pos`; false when there is none.
inline bool digits(const juce::String& text, int& pos)
{
    const int start = pos;
    while (pos < text.length() && juce::CharacterFunctions::isDigit(text[pos]))
        ++pos;
    return pos > start;
}
} // namespace detail

// "tarnvelle_bounce_mix_<digits>.wav" or "tarnvelle_bounce_region_<digits>_<digits>.wav", exactly.
inline bool isOwnRenderName(const juce::String& name)
{
    if (! name.endsWith(".wav"))
        return false;
    const auto stem = name.dropLastCharacters(4);
    int pos = 0;
    if (stem.startsWith("tarnvelle_bounce_mix_"))
    {
        pos = 21;
        return detail::digits(stem, pos) && pos == stem.length();
    }
    if (stem.startsWith("tarnvelle_bounce_region_"))
    {
        pos = 24;
        if (! detail::digits(stem, pos) || pos >= stem.length() || stem[pos] != '_')
            return false;
        ++pos;
        return detail::digits(stem, pos) && pos == stem.length();
    }
    return false;
}
} // namespace tarnvelle::temprender
