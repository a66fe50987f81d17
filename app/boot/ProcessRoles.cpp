/*
 * Checks the first argument alone for the web-view child's flag; any other command line yields no
 * exit status.
 */
#include "app/boot/ProcessRoles.h"

#include "platform/webview/WebViewChildProcess.h"

#include <cstring>

namespace tarnvelle
{
std::optional<int> runHelperRole(int argc, char* argv[])
{
    if (argc > 1 && std::strcmp(argv[1], "--juce-gtkwebkitfork-child") == 0)
        return tarnvelle::webview::runWebViewHostChild(argc, argv);
    return std::nullopt;
}
} // namespace tarnvelle
