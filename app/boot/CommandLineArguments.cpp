/*
 * Interprets command lines: finds the session to open, splits forwarded text and recognises scan
 * workers.
 */
#include "app/boot/CommandLineArguments.h"

juce::String projectPathFromArguments(const juce::StringArray& arguments)
{
    for (const auto& argument : arguments)
    {
        const auto path = argument.trim().unquoted();
        if (path.isEmpty())
            continue;

        // A relative path is resolved against the working directory; an absolute one is taken as
        // it is.
        const auto file = juce::File::getCurrentWorkingDirectory().getChildFile(path);
        if (! file.existsAsFile())
            continue;

        if (file.hasFileExtension("tvs") || file.getFileName().equalsIgnoreCase("session.json"))
            return file.getFullPathName();
    }
    return {};
}

namespace tarnvelle
{
juce::StringArray tokeniseCommandLine(const juce::String& commandLine)
{
    juce::StringArray tokens;
    // Quote characters stay in the token; projectPathFromArguments strips them later with
    // unquoted().
    tokens.addTokens(commandLine, " ", "\"");
    tokens.removeEmptyStrings(true);
    return tokens;
}

bool isPluginScanCommandLine(const juce::String& commandLine)
{
    return commandLine.trim().startsWith("--PluginScan:");
}
} // namespace tarnvelle
