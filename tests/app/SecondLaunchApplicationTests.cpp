/*
 * Calls the second-launch handler directly and reads the outcome from the startup project and from
 * the captured standard output. A line with a session path sets the project, a line without one is
 * only logged, and a plugin scan worker's line leaves no trace.
 */
#include "app/boot/TarnvelleProApplication.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

// The application object without its boot: what a forwarded command line does.
TEST(AnotherInstanceStarted, TakesTheSessionPathAndIgnoresScanWorkersAndLinesWithoutOne)
{
    tarnvelle::test::TempFolder dir;
    const auto session = dir.write("Band/live set.tvs", "{}");
    TarnvelleProApplication app;

    testing::internal::CaptureStdout();
    app.anotherInstanceStarted("--verbose");
    // The worker's line carries the path of a real session, so only its flag can be the reason for
    // ignoring it.
    app.anotherInstanceStarted("  --PluginScan:" + session.getFullPathName());
    EXPECT_EQ(app.getStartupProject().path, "");

    app.anotherInstanceStarted("--verbose \"" + session.getFullPathName() + "\"");
    const auto out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(app.getStartupProject().path, session.getFullPathName());
    EXPECT_FALSE(app.getStartupProject().requestedByPage);
    EXPECT_NE(out.find("[Tarnvelle][lifecycle] anotherInstanceStarted path=<none>"), std::string::npos);
    EXPECT_NE(out.find("[Tarnvelle][lifecycle] anotherInstanceStarted path=" + session.getFullPathName().toStdString()), std::string::npos);
    // The scan worker line is ignored without a log line.
    EXPECT_EQ(out.find("PluginScan"), std::string::npos);
}
