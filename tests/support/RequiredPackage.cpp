/*
 * Decides what a test does when something from a package is absent. check() joins the caller's
 * finding with the package list the environment names, and the has... functions are probes that
 * can supply such a finding.
 */
#include "tests/support/RequiredPackage.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tarnvelle::test
{
namespace
{
bool listedIn(const std::string& listFile, const std::string& package)
{
    std::ifstream in(listFile);
    for (std::string line; std::getline(in, line);)
    {
        // Without a '#', find() gives npos and substr() keeps the whole line. "sox # tool" becomes
        // "sox ", of which the first word is compared.
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string name;
        if (words >> name && name == package)
            return true;
    }
    return false;
}
} // namespace

RequiredPackage RequiredPackage::check(bool available, const std::string& package, const std::string& missingText)
{
    RequiredPackage requirement;
    if (available)
        return requirement;
    requirement.met = false;
    const char* listFile = std::getenv("TARNVELLE_TEST_LISTED_PACKAGES");
    // An unset or empty variable means that the run declares nothing, so a missing package leads
    // to a skip.
    requirement.mustBeInstalled = listFile != nullptr && *listFile != 0 && listedIn(listFile, package);
    requirement.reason = missingText + " (Debian package " + package + ")";
    if (requirement.mustBeInstalled)
        requirement.reason += ", though " + std::string(listFile) + " lists it: tools/install-deps.sh installs it";
    return requirement;
}

bool hasProgram(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    // Empty PATH entries, which a shell would read as the current folder, are passed over.
    for (std::string folder; std::getline(folders, folder, ':');)
        if (! folder.empty() && ::access((folder + "/" + program).c_str(), X_OK) == 0)
            return true;
    return false;
}

bool hasReadableFile(const std::string& path)
{
    return ::access(path.c_str(), R_OK) == 0;
}

bool hasLoadableLibrary(const std::string& name)
{
    void* library = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (library == nullptr)
        return false;
    ::dlclose(library);
    return true;
}
} // namespace tarnvelle::test
