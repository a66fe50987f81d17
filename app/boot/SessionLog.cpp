/*
 * Ties the session's file logger to the life of the process, publishing its file for others and
 * registering its removal at exit.
 */
#include "app/boot/SessionLog.h"

#include "diagnostics/OutputSinkSlots.h"
#include "platform/AppFolders.h"

#include <cstdlib>
#include <mutex>

namespace tarnvelle
{
std::unique_ptr<juce::FileLogger>& fileLoggerSlot()
{
    static std::unique_ptr<juce::FileLogger> slot;
    return slot;
}

void installFileLogger()
{
    static std::once_flag once;
    std::call_once(once, [] {
        fileLoggerSlot().reset(juce::FileLogger::createDateStampedLogger(
            appfolders::applicationFolderName, "tarnvelle_", ".log", "Tarnvelle Pro session log"));

        if (auto* logger = fileLoggerSlot().get())
        {
            sessionLogFileSlot() = logger->getLogFile();
            juce::Logger::setCurrentLogger(logger);
            // The slot was constructed before this registration, so the hook runs while it still
            // exists.
            std::atexit(&uninstallFileLogger);
        }
    });
}

void uninstallFileLogger()
{
    auto& slot = fileLoggerSlot();
    if (slot == nullptr)
        return;

    // Detached before deletion, and left alone if another logger has taken over.
    if (juce::Logger::getCurrentLogger() == slot.get())
        juce::Logger::setCurrentLogger(nullptr);
    slot.reset();
}
} // namespace tarnvelle
