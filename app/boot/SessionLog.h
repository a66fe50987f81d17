#pragma once

#include <juce_core/juce_core.h>

#include <memory>

namespace tarnvelle
{
// Owns the session's file logger; whatever it still holds dies at process exit.
std::unique_ptr<juce::FileLogger>& fileLoggerSlot();

// Opens the date-stamped session log "<app data>/Tarnvelle Pro/tarnvelle_<date>.log"
// and makes it JUCE's current logger; once per process.
void installFileLogger();

// Detaches and deletes the session logger; a second call does nothing.
void uninstallFileLogger();
} // namespace tarnvelle
