/*
 * Extracts the old class ids a VST3 bundle declares and stores them per bundle in an XML file. A
 * moduleinfo.json is located, checked for size, cleaned into plain JSON, parsed, and filtered down
 * to well-formed ids. The XML reader applies the same id check and upper-casing, so ids from
 * either source compare equal as text.
 */
#include "plugins/scan/CompatibilityDeclarations.h"

#include "plugins/scan/ScanStamps.h"

namespace tarnvelle::pluginscan
{
namespace
{
constexpr juce::int64 maxModuleInfoBytes = 1048576;
// Applies to each array separately, so one text yields at most 64 class ids plus 64 * 64 old ids,
// 4160 in all. Entries beyond the limit are ignored without an error.
constexpr int maxEntries = 64;

bool isClassId(const juce::String& s)
{
    return s.length() == 32 && s.containsOnly("0123456789abcdefABCDEF");
}

// Drops comments and commas before a closing bracket, outside strings.
juce::String cleanJson(const juce::String& text)
{
    juce::String out;
    out.preallocateBytes(text.getNumBytesAsUTF8());
    const auto n = text.length();
    // Gives 0 past the end, so looking one character ahead needs no check of its own.
    auto at = [&](int i) -> juce::juce_wchar { return i < n ? text[i] : 0; };

    // The index of the next character outside white space and comments.
    auto nextSignificant = [&](int i) {
        while (i < n)
        {
            const auto c = at(i);
            if (juce::CharacterFunctions::isWhitespace(c))
                ++i;
            else if (c == '/' && at(i + 1) == '/')
            {
                while (i < n && at(i) != '\n')
                    ++i;
            }
            else if (c == '/' && at(i + 1) == '*')
            {
                const auto end = text.indexOf(i + 2, "*/");
                i = end < 0 ? n : end + 2;
            }
            else
                break;
        }
        return i;
    };

    // Each pass consumes a whole string, a whole comment or a single character. Strings are
    // handled first, so slashes and commas inside them are copied untouched.
    for (int i = 0; i < n;)
    {
        const auto c = at(i);
        if (c == '"')
        {
            out << juce::String::charToString(c);
            ++i;
            while (i < n)
            {
                const auto s = at(i);
                // An escape is copied as a pair, otherwise the quote in \" would be taken for the
                // end of the string.
                if (s == '\\')
                {
                    if (i + 1 >= n)
                        return out;
                    out << juce::String::charToString(s) << juce::String::charToString(at(i + 1));
                    i += 2;
                    continue;
                }
                out << juce::String::charToString(s);
                ++i;
                if (s == '"')
                    break;
            }
            continue;
        }
        if (c == '/' && at(i + 1) == '/')
        {
            // Stops at the line break, which the next pass copies, so the lines around the comment
            // stay separate.
            while (i < n && at(i) != '\n')
                ++i;
            continue;
        }
        if (c == '/' && at(i + 1) == '*')
        {
            const auto end = text.indexOf(i + 2, "*/");
            // A comment that is never closed swallows the rest of the text.
            i = end < 0 ? n : end + 2;
            continue;
        }
        if (c == ',')
        {
            const auto next = at(nextSignificant(i + 1));
            if (next == ']' || next == '}')
            {
                ++i;
                continue;
            }
        }
        out << juce::String::charToString(c);
        ++i;
    }
    return out;
}
} // namespace

juce::StringArray parseDeclaredOldClassIds(const juce::String& text)
{
    juce::var root;
    if (juce::JSON::parse(cleanJson(text), root).failed() || ! root.isObject())
        return {};

    juce::StringArray ids;
    // A missing key or a value of another type gives no array, so either section may be absent.
    if (const auto* classes = root["Classes"].getArray())
    {
        for (int i = 0; i < std::min(maxEntries, classes->size()); ++i)
        {
            const auto& entry = classes->getReference(i);
            const auto cid = entry["CID"].toString().trim();
            // The prefix picks the VST-derived ids among the bundle's current classes. Ids under
            // "Old" below need no prefix, as they are declared to be old.
            if (entry["Category"].toString() == "Audio Module Class" && isClassId(cid) && cid.startsWithIgnoreCase("565354"))
                ids.addIfNotAlreadyThere(cid.toUpperCase());
        }
    }
    if (const auto* compatibility = root["Compatibility"].getArray())
    {
        for (int i = 0; i < std::min(maxEntries, compatibility->size()); ++i)
        {
            if (const auto* olds = compatibility->getReference(i)["Old"].getArray())
            {
                for (int j = 0; j < std::min(maxEntries, olds->size()); ++j)
                {
                    const auto id = olds->getReference(j).toString().trim();
                    if (isClassId(id))
                        ids.addIfNotAlreadyThere(id.toUpperCase());
                }
            }
        }
    }
    return ids;
}

juce::StringArray declaredOldIdsOfBundle(const juce::File& bundle)
{
    if (! bundle.isDirectory())
        return {};
    const auto contents = bundle.getChildFile("Contents");
    auto info = contents.getChildFile("Resources").getChildFile("moduleinfo.json");
    // The copy in Resources takes precedence; the one directly in Contents is read only when that
    // is missing.
    if (! info.existsAsFile())
        info = contents.getChildFile("moduleinfo.json");
    const auto size = info.getSize();
    // The size is tested before loading, so an oversized file never gets into memory.
    if (! info.existsAsFile() || size < 1 || size > maxModuleInfoBytes)
        return {};
    return parseDeclaredOldClassIds(info.loadFileAsString());
}

DeclaredOldIds readCompatibilityFile(const juce::File& file)
{
    DeclaredOldIds map;
    auto xml = juce::parseXML(file);
    if (xml == nullptr || ! xml->hasTagName("PLUGIN_COMPATIBILITY"))
        return map;
    for (auto* e : xml->getChildWithTagNameIterator("VST3"))
    {
        const auto bundle = e->getStringAttribute("file");
        if (bundle.isEmpty())
            continue;
        juce::StringArray ids;
        for (auto* old : e->getChildWithTagNameIterator("OLD"))
            if (const auto id = old->getStringAttribute("id"); isClassId(id))
                ids.addIfNotAlreadyThere(id.toUpperCase());
        // A bundle without valid ids still gets an entry, so it can be told apart from one that
        // was never recorded. If a bundle occurs twice, the later element replaces the earlier.
        map[bundle] = ids;
    }
    return map;
}

bool writeCompatibilityFile(const DeclaredOldIds& map, const juce::File& file)
{
    juce::XmlElement root("PLUGIN_COMPATIBILITY");
    root.setAttribute("version", 1);
    for (const auto& [bundle, ids] : map)
    {
        auto* e = root.createNewChildElement("VST3");
        e->setAttribute("file", bundle);
        // An empty list leaves a VST3 element without children, which readCompatibilityFile turns
        // back into an empty entry.
        for (const auto& id : ids)
            e->createNewChildElement("OLD")->setAttribute("id", id);
    }
    return writeXmlAtomically(root, file);
}
} // namespace tarnvelle::pluginscan
