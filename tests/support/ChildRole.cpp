/*
 * Keeps a table of named functions and lets a test binary start itself again to run one of them.
 * ChildRole objects fill the table as they are constructed; in the child, the name on the command
 * line is looked up and its function is registered as a GoogleTest test, with the filter set to
 * that test alone. The parent sees only the exit code.
 */
#include "tests/support/ChildRole.h"
#include "tests/support/WallClockScale.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace tarnvelle::test
{
namespace
{
constexpr const char* roleOption = "--tarnvelle-child-role=";

std::map<std::string, ChildRole::Body>& roles()
{
    // Built on first use, because roles defined as static objects in other source files may
    // register before any static of this file is constructed.
    static std::map<std::string, ChildRole::Body> all;
    return all;
}

class RoleTest : public ::testing::Test
{
public:
    explicit RoleTest(ChildRole::Body b) : body(b) {}
    void TestBody() override { body(); }

private:
    ChildRole::Body body;
};
} // namespace

ChildRole::ChildRole(const char* name, Body body)
{
    roles()[name] = body;
}

bool ChildRole::enterRoleNamedOnCommandLine(int argc, char** argv)
{
    std::string name;
    // The last matching option wins, and an option with nothing after the equals sign counts as no
    // role.
    for (int i = 1; i < argc; ++i)
        if (const std::string arg = argv[i]; arg.rfind(roleOption, 0) == 0)
            name = arg.substr(std::char_traits<char>::length(roleOption));
    if (name.empty())
        return false;

    const auto found = roles().find(name);
    if (found == roles().end())
    {
        std::fprintf(stderr, "no child role named \"%s\" in this binary\n", name.c_str());
        // Going on would run the ordinary test list in the child.
        std::exit(2);
    }
    const auto body = found->second;
    ::testing::RegisterTest("ChildRole", name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                            [body]() -> ::testing::Test* { return new RoleTest(body); });
    ::testing::GTEST_FLAG(filter) = "ChildRole." + name;
    return true;
}

int ChildRole::run(const juce::String& name, int timeoutMs)
{
    juce::ChildProcess child;
    const auto self = juce::File::getSpecialLocation(juce::File::currentExecutableFile).getFullPathName();
    if (! child.start(juce::StringArray { self, roleOption + name }, 0))
        return -1;
    if (! child.waitForProcessToFinish(scaledMs(timeoutMs)))
    {
        child.kill();
        return -1;
    }
    return static_cast<int>(child.getExitCode());
}
} // namespace tarnvelle::test
