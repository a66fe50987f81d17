#pragma once

#include <gtest/gtest.h>

#include <string>

namespace tarnvelle::test
{
// What a test needs from a Debian package that may be missing (a tool it
// compares with, a sound font). Where it is missing the test cannot run: a
// skip, except where the run declares the packages tools/packages.txt lists
// installed (tools/run-tests.sh names that list in
// TARNVELLE_TEST_LISTED_PACKAGES, after install-deps put them there) and the
// package is on it: then the missing piece is a failure, so that a test never
// passes silently on a machine where it did not run.
struct RequiredPackage
{
    bool met = true;
    bool mustBeInstalled = false;
    std::string reason;

    static RequiredPackage check(bool available, const std::string& package, const std::string& missingText);
};

// Whether `program` is an executable file on PATH.
bool hasProgram(const std::string& program);

// Whether the file exists and can be read.
bool hasReadableFile(const std::string& path);

// Whether the dynamic loader finds and loads the shared library `name`.
bool hasLoadableLibrary(const std::string& name);
} // namespace tarnvelle::test

// Ends the test unless `available`: a failure where the package must be
// installed, otherwise a skip; both say `missingText` and name the package.
#define TARNVELLE_REQUIRE_PACKAGE(available, package, missingText)                                                \
    switch (0)                                                                                                    \
    case 0:                                                                                                       \
    default:                                                                                                      \
        if (const auto tarnvelleRequirement = ::tarnvelle::test::RequiredPackage::check((available), (package),  \
                                                                                         (missingText));         \
            tarnvelleRequirement.met)                                                                             \
            ;                                                                                                     \
        else if (tarnvelleRequirement.mustBeInstalled)                                                            \
            FAIL() << tarnvelleRequirement.reason;                                                                \
        else                                                                                                      \
            GTEST_SKIP() << tarnvelleRequirement.reason
