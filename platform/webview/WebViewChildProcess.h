#pragma once

namespace tarnvelle::webview
{
// The entry of the web-view host child ("--juce-gtkwebkitfork-child <in fd>
// <out fd>"). Loads the project's WebKit host library, which lies beside the
// executable, and runs its GTK main loop until the application closes the
// pipe. Answers the process exit status. Creates no JUCE application.
int runWebViewHostChild(int argc, char* argv[]);

// File name of the host library beside the executable.
inline constexpr const char* webKitHostLibraryName = "libtarnvelle_webkit_host.so";
} // namespace tarnvelle::webview
