/*
 * Turns a plug-in reference into text for people to read. describe builds its line from
 * displayName and the format stored in each entry, so a format that was left empty is omitted and
 * not guessed again here.
 */
#include "diagnostics/PluginEntries.h"

namespace tarnvelle::measurementguard
{
juce::String formatFromIdentifier(const juce::String& identifier)
{
    const auto lower = identifier.toLowerCase();
    if (lower.startsWith("audiounit:"))
        return "AU";
    if (lower.endsWith(".vst3"))
        return "VST3";
    if (lower.endsWith(".vst") || lower.endsWith(".dll"))
        return "VST";
    if (lower.endsWith(".lv2") || lower.startsWith("file:") || lower.startsWith("http"))
        return "LV2";
    return "Unknown";
}

juce::String displayName(const PluginEntry& entry)
{
    if (entry.name.isNotEmpty())
        return entry.name;
    // With the slashes unified, "C:\Fx\Echo.v2.vst3" becomes "Echo.v2": only the last extension is
    // cut.
    auto text = entry.identifier.replaceCharacter('\\', '/');
    if (const int slash = text.lastIndexOfIgnoreCase("/"); slash >= 0)
        text = text.substring(slash + 1);
    if (const int dot = text.lastIndexOfIgnoreCase("."); dot >= 0)
        text = text.substring(0, dot);
    return text.isNotEmpty() ? text : entry.identifier;
}

juce::String describe(const std::vector<PluginEntry>& entries)
{
    juce::StringArray texts;
    for (const auto& entry : entries)
    {
        auto text = displayName(entry);
        if (entry.format.isNotEmpty() && entry.format != "Unknown")
            text << " (" << entry.format << ")";
        // Duplicates are judged by the finished text, so two identifiers with equal name and
        // format appear once.
        texts.addIfNotAlreadyThere(text);
    }
    return texts.joinIntoString(", ");
}
} // namespace tarnvelle::measurementguard
