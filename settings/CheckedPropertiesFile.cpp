/*
 * Opens a settings file only after checks that keep unsuitable input from the framework's XML
 * reader. openCheckedPropertiesFile first asks unreadableSettingsFileReason, which looks at kind,
 * size and nesting in that order, so the file is loaded only once its size is known to be
 * acceptable. If those checks pass, the framework parses the file, and a result it does not accept
 * is caught afterwards. Both kinds of failure end in moveAsideAndOpen, which renames the file and
 * opens a fresh one, or returns an object tied to no file when the rename fails.
 */
#include "settings/CheckedPropertiesFile.h"

#include "platform/MoveWithoutReplacing.h"

#include <cerrno>
#include <cstring>

namespace tarnvelle::settings
{
namespace
{
// The deepest element nesting of XML text, stepping over comments, CDATA,
// declarations and quoted attribute values; stops once past `limit`.
int elementDepth(const juce::MemoryBlock& bytes, int limit)
{
    const auto* text = static_cast<const char*>(bytes.getData());
    const auto size = bytes.getSize();
    const auto startsWith = [&](size_t at, const char* token) {
        const auto length = std::strlen(token);
        return at + length <= size && std::memcmp(text + at, token, length) == 0;
    };
    // Returns the position just after the token, or size when the token never comes, so an
    // unterminated comment or tag ends the outer scan.
    const auto skipPast = [&](size_t at, const char* token) {
        const auto length = std::strlen(token);
        for (; at + length <= size; ++at)
            if (std::memcmp(text + at, token, length) == 0)
                return at + length;
        return size;
    };

    int depth = 0, deepest = 0;
    // The scan ends as soon as the limit is passed, so a result above the limit means only "too
    // deep": with limit 64 it returns 65 however deep the text goes on.
    for (size_t i = 0; i < size && deepest <= limit;)
    {
        if (text[i] != '<')
        {
            ++i;
            continue;
        }
        // Comments and CDATA must be tested before the general "<!" case. That case ends at the
        // first '>', so the text inside "<!-- <a> <b> -->" would be counted as tags.
        if (startsWith(i, "<!--"))
            i = skipPast(i, "-->");
        else if (startsWith(i, "<![CDATA["))
            i = skipPast(i, "]]>");
        else if (startsWith(i, "<?") || startsWith(i, "<!"))
            i = skipPast(i, ">");
        else if (startsWith(i, "</"))
        {
            // Held at zero so that stray closing tags cannot hide later nesting: "</a></a><b>"
            // counts as depth 1, not -1.
            depth = juce::jmax(0, depth - 1);
            i = skipPast(i, ">");
        }
        else
        {
            // A start tag: to its closing '>' outside quotes.
            char quote = 0;
            size_t j = i + 1;
            for (; j < size; ++j)
            {
                if (quote != 0)
                {
                    if (text[j] == quote)
                        quote = 0;
                }
                else if (text[j] == '"' || text[j] == '\'')
                    quote = text[j];
                else if (text[j] == '>')
                    break;
            }
            // "<a/>" opens and closes at once and adds no depth. A tag cut off by the end of the
            // text counts as opened.
            const bool empty = j < size && j > i + 1 && text[j - 1] == '/';
            if (! empty)
                deepest = juce::jmax(deepest, ++depth);
            i = j + 1;
        }
    }
    return deepest;
}

// Logged through the framework's logger, so it lands in the session log.
void logSettingsLine(const juce::String& line)
{
    juce::Logger::writeToLog("[Tarnvelle][settings] " + line);
}

std::unique_ptr<juce::PropertiesFile> moveAsideAndOpen(const juce::File& file, const juce::PropertiesFile::Options& options,
                                                       const juce::String& reason)
{
    // "<name>.unreadable", or the first of "<name>.unreadable (2)" … that is
    // free: an earlier one moved aside is never written over.
    const auto first = file.getSiblingFile(file.getFileName() + ".unreadable");
    auto aside = first;
    bool moved = tarnvelle::moveWithoutReplacing(file, aside);
    // Another name is tried only while the last one was taken; any other error ends the search at
    // once. This relies on moveWithoutReplacing leaving errno set when it fails.
    for (int n = 2; ! moved && errno == EEXIST && n < 1000; ++n)
    {
        aside = first.getSiblingFile(first.getFileName() + " (" + juce::String(n) + ")");
        moved = tarnvelle::moveWithoutReplacing(file, aside);
    }
    if (moved)
        logSettingsLine("The settings file " + file.getFullPathName() + " could not be read (" + reason
                        + "); it is kept as " + aside.getFileName() + " and the defaults are used");
    else
    {
        // Left where it is: nothing reads it, and only a setting the user
        // changes replaces it.
        logSettingsLine("The settings file " + file.getFullPathName() + " could not be read (" + reason
                        + ") nor moved aside; the defaults are used");
        // With no file there is nothing to load, so each key starts at its default, and doNotSave
        // keeps this object from writing anything.
        auto readOnly = options;
        readOnly.doNotSave = true;
        return std::make_unique<juce::PropertiesFile>(juce::File(), readOnly);
    }
    // The rename has freed the path, so this finds no file there and starts empty.
    return std::make_unique<juce::PropertiesFile>(file, options);
}
} // namespace

juce::String unreadableSettingsFileReason(const juce::File& file)
{
    // existsAsFile is false both for a missing path and for a folder; only the folder is a reason
    // to refuse.
    if (! file.existsAsFile())
        return file.exists() ? "it is not a file" : juce::String();
    const auto size = file.getSize();
    if (size == 0)
        return {};
    if (size > maximumSettingsFileBytes)
        return "it holds " + juce::String(size) + " bytes, more than a settings file can";

    juce::MemoryBlock bytes;
    if (! file.loadFileAsData(bytes))
        return "it cannot be opened";
    if (elementDepth(bytes, maximumSettingsFileDepth) > maximumSettingsFileDepth)
        return "it is nested more than " + juce::String(maximumSettingsFileDepth) + " levels deep";
    return {};
}

std::unique_ptr<juce::PropertiesFile> openCheckedPropertiesFile(const juce::File& file,
                                                                const juce::PropertiesFile::Options& options)
{
    if (const auto reason = unreadableSettingsFileReason(file); reason.isNotEmpty())
        return moveAsideAndOpen(file, options, reason);

    auto opened = std::make_unique<juce::PropertiesFile>(file, options);
    // A file of zero bytes counts as new settings rather than damage, so it is not moved aside.
    if (opened->isValidFile() || file.getSize() == 0)
        return opened;

    // Not a properties document: the framework read nothing from it.
    opened->setNeedsToBeSaved(false);
    // Destroying a PropertiesFile saves pending changes, so the flag is cleared first and the
    // object is gone before the file is renamed.
    opened.reset();
    return moveAsideAndOpen(file, options, "it is not a settings document");
}
} // namespace tarnvelle::settings
