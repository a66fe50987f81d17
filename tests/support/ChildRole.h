#pragma once

#include <juce_core/juce_core.h>

namespace tarnvelle::test
{
// A part a test binary plays in a child process that one of its tests starts
// (a process that must crash, or load something a second time). The role is
// entered from main when the binary is started with --tarnvelle-child-role=<name>
// and runs as the only test of that process, so its body may use the usual
// assertions and its exit code says whether they held. Without that option
// the role does not exist: the test list CTest reads never shows it.
class ChildRole
{
public:
    using Body = void (*)();

    ChildRole(const char* name, Body body);

    // Called by main after GoogleTest has read its options: when the command
    // line names a role, registers it as the one test to run and answers true.
    // Answers false when no role is named; a name no role has ends the process.
    static bool enterRoleNamedOnCommandLine(int argc, char** argv);

    // Runs this binary in the named role and waits for it (bounded only to end
    // a hang; the ceiling is stretched by scaledMs). Answers its exit code, or -1 when it could not start or hung.
    static int run(const juce::String& name, int timeoutMs = 60000);
};
} // namespace tarnvelle::test

// Defines a role: TARNVELLE_CHILD_ROLE(Name) { ...body... }
#define TARNVELLE_CHILD_ROLE(name)                                                  \
    static void tarnvelleChildRoleBody_##name();                                    \
    static const ::tarnvelle::test::ChildRole tarnvelleChildRole_##name { #name,     \
                                                                       &tarnvelleChildRoleBody_##name }; \
    static void tarnvelleChildRoleBody_##name()
