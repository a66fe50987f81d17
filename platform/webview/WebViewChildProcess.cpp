/*
 * Runs the web-view host role of the executable: it checks the two pipe descriptors in the
 * arguments, loads the host library from a path relative to the executable, and hands control to
 * the library's entry function until that returns. Exit status 2 means bad arguments and 3 a
 * library that could not be used; any other status comes from the library.
 */
#include "platform/webview/WebViewChildProcess.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <string>
#include <unistd.h>

namespace tarnvelle::webview
{
namespace
{
std::string executableFolder()
{
    char buffer[PATH_MAX];
    // readlink adds no terminating zero, so the string is built from the returned length.
    const auto n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0)
        return {};
    std::string path(buffer, static_cast<std::size_t>(n));
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Takes the whole text or nothing: "12" gives 12, while "12x", "-1" and "70000" are refused and
// leave fd untouched.
bool parseFd(const char* text, int& fd)
{
    if (text == nullptr || *text == 0)
        return false;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (*end != 0 || v < 0 || v > 65535)
        return false;
    fd = static_cast<int>(v);
    return true;
}
} // namespace

int runWebViewHostChild(int argc, char* argv[])
{
    int inFd = -1, outFd = -1;
    if (argc < 4 || ! parseFd(argv[2], inFd) || ! parseFd(argv[3], outFd))
    {
        std::fprintf(stderr, "[Tarnvelle][webview] the web-view host is started by the application only\n");
        return 2;
    }

    const auto folder = executableFolder();
    const std::string candidates[] = { folder + "/" + webKitHostLibraryName,
                                       folder + "/../lib/tarnvelle-pro/" + webKitHostLibraryName };
    void* library = nullptr;
    // RTLD_NOW makes unresolved symbols fail here, where the second folder can still be tried.
    for (auto& candidate : candidates)
        if ((library = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL)) != nullptr)
            break;

    if (library == nullptr)
    {
        std::fprintf(stderr, "[Tarnvelle][webview] cannot load the web-view host library: %s\n", ::dlerror());
        return 3;
    }

    using Entry = int (*)(int, int);
    auto entry = reinterpret_cast<Entry>(::dlsym(library, "tarnvelle_webkit_host_main"));
    if (entry == nullptr)
    {
        std::fprintf(stderr, "[Tarnvelle][webview] the web-view host library has no entry point\n");
        return 3;
    }
    return entry(inFd, outFd);
}
} // namespace tarnvelle::webview
