// Stand-in for the application executable as the web-view host child, so the
// layer's tests do not depend on the whole application being built. It takes
// the same path as the application's own "--juce-gtkwebkitfork-child" role.
#include "platform/webview/WebViewChildProcess.h"

#include <cstring>

int main(int argc, char* argv[])
{
    if (argc > 1 && std::strcmp(argv[1], "--juce-gtkwebkitfork-child") == 0)
        return tarnvelle::webview::runWebViewHostChild(argc, argv);
    return 2;
}
