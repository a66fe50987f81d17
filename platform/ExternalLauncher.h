#pragma once

#include <juce_core/juce_core.h>

namespace tarnvelle
{
// Hands an address or a folder to the desktop through "xdg-open". The
// framework's own browser launch builds a shell command line from the text,
// so quotes, $() or backticks in an address would run commands; here the
// program is started with posix_spawnp and the text is its one argument.
// The child is reaped on a thread of its own, so no zombie stays behind.
class ExternalLauncher
{
public:
    // Starts "xdg-open <argument>"; false when it could not be started.
    // The log line names only the scheme and host, never paths or queries
    // (a sign-in address carries its state).
    static bool open(const juce::String& argument);

    // Whether a link from the page may be opened: http, https or mailto,
    // with something after the scheme and no control characters.
    static bool isOpenableLink(const juce::String& url);

    // "https://host", "mailto:", "a local path": what the log may show.
    static juce::String describeForLog(const juce::String& argument);
};
} // namespace tarnvelle
