#pragma once

#include <optional>

namespace tarnvelle
{
// The helper roles this executable can be started in, decided from the
// command line before any JUCE application or window exists: the web-view
// host child ("--juce-gtkwebkitfork-child"). Runs the role and answers its
// exit status, or none when the process is the program itself. Every
// executable that shows a web view (the application, the bridge driver) asks
// this first, since the web view starts its host from its own executable.
std::optional<int> runHelperRole(int argc, char* argv[]);
} // namespace tarnvelle
