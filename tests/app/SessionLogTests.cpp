/*
 * Runs the session log through its life: install, write through JUCE's logger, uninstall twice.
 * The log becomes JUCE's current logger, which is shared by the process, and uninstalling must
 * leave none behind.
 */
#include "app/boot/SessionLog.h"
#include "diagnostics/OutputSinkSlots.h"

#include <gtest/gtest.h>

#include <regex>

TEST(SessionLog, OpensADateStampedFileWithTheBannerInTheConfigurationFolder)
{
    tarnvelle::installFileLogger();
    const auto file = tarnvelle::sessionLogFileSlot();
    ASSERT_TRUE(file.existsAsFile());

    const auto expectedFolder = juce::File::getSpecialLocation(juce::File::userHomeDirectory).getChildFile(".config/Tarnvelle Pro");
    EXPECT_EQ(file.getParentDirectory(), expectedFolder);
    // The optional number in brackets allows for a name already taken by a log opened within the
    // same second.
    EXPECT_TRUE(std::regex_match(file.getFileName().toStdString(), std::regex(R"(tarnvelle_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d(\(\d+\))?\.log)")))
        << file.getFileName();

    juce::Logger::writeToLog("hello from the engine");
    const auto text = file.loadFileAsString();
    juce::StringArray lines;
    // Lines end in a carriage return and newline, so splitting at newlines leaves a carriage
    // return that the checks below trim.
    lines.addTokens(text, "\n", "");
    ASSERT_GE(lines.size(), 4);
    EXPECT_EQ(lines[0].trimEnd(), "");
    EXPECT_EQ(lines[1].trimEnd(), juce::String::repeatedString("*", 58));
    EXPECT_EQ(lines[2].trimEnd(), "Tarnvelle Pro session log");
    EXPECT_TRUE(text.contains("hello from the engine\r\n"));

    // Shutdown and the exit hook both uninstall: the second call does nothing.
    tarnvelle::uninstallFileLogger();
    EXPECT_EQ(juce::Logger::getCurrentLogger(), nullptr);
    tarnvelle::uninstallFileLogger();
    juce::Logger::writeToLog("not logged");
    EXPECT_FALSE(file.loadFileAsString().contains("not logged"));
}
