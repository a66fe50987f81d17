/*
 * Moves the process into a folder tree of its own: HOME and TMPDIR point below a new root, which
 * an exit handler removes unless TARNVELLE_TEST_KEEP_HOME is set.
 */
#include "tests/support/TestEnvironment.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace tarnvelle::test
{
namespace
{
std::string& rootFolder()
{
    static std::string root;
    return root;
}

void removeRootAtExit()
{
    if (std::getenv("TARNVELLE_TEST_KEEP_HOME") != nullptr)
        return;
    // With an error code, a failed removal does not throw during exit.
    std::error_code ec;
    std::filesystem::remove_all(rootFolder(), ec);
}
} // namespace

std::string isolateProcessEnvironment()
{
    const char* inheritedTmp = std::getenv("TMPDIR");
    std::string base = (inheritedTmp != nullptr && *inheritedTmp != 0) ? inheritedTmp : "/tmp";
    std::string templ = base + "/tarnvelle-test-XXXXXX";

    if (mkdtemp(templ.data()) == nullptr)
        throw std::runtime_error("cannot create a temporary test folder below " + base);

    // Constructs the static string before std::atexit() registers the handler, so it is destroyed
    // only after the handler has used it.
    rootFolder() = templ;
    const auto home = templ + "/home";
    const auto tmp = templ + "/tmp";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(tmp);

    std::ofstream(home + "/.asoundrc") << "pcm.!default {\n    type null\n}\nctl.!default {\n    type hw\n    card 0\n}\n";

    setenv("HOME", home.c_str(), 1);
    setenv("TMPDIR", tmp.c_str(), 1);
    // An inherited value would lead configuration lookups outside the new HOME.
    unsetenv("XDG_CONFIG_HOME");
    std::atexit(removeRootAtExit);
    return templ;
}

std::string isolatedHome()
{
    return rootFolder() + "/home";
}
} // namespace tarnvelle::test
