#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <optional>

namespace tarnvelle
{
class MessageBoxSlot;
}

namespace tarnvelle::linux_webkit
{
// Explains that WebKitGTK is missing, offers to install it through the
// system's package tools and restarts the program; otherwise shows manual
// instructions. Returns at once; the dialogs own the process from then on.
void showMissingWebKitDialog();

namespace detail
{
struct DistroPlan
{
    juce::String package;
    juce::StringArray installCommand;
};

// What the installer touches outside the process; tests replace it.
struct Environment
{
    juce::File osReleaseFile { "/etc/os-release" };
    int commandTimeoutMs = 600000;
    juce::StringArray verifyLibraries { "libwebkit2gtk-4.1.so.0", "libwebkit2gtk-4.1.so", "libwebkit2gtk-4.0.so.37", "libwebkit2gtk-4.0.so" };
    std::function<void()> quit;                                       // default: the application's quit
    std::function<bool(const juce::File& executable)> relaunch;       // default: start it without arguments
};

Environment& environment();

// The one dialog of the installer (the question, or the manual instructions).
MessageBoxSlot& dialogSlot();

juce::String osReleaseField(const juce::String& text, const juce::String& key);

// The plan chosen by the first token of ID and ID_LIKE that names a known family.
std::optional<DistroPlan> planForOsRelease(const juce::String& osReleaseText);

// The folders searched for commands: PATH split at ":", or /usr/bin and /bin when PATH is unset.
juce::StringArray commandSearchFolders(const char* pathValue);

// Whether a regular file of that name is in one of the search folders.
bool commandExists(const juce::String& name);

// Runs one command (output collected, time-out from the environment).
bool runCommand(const juce::StringArray& arguments);

// The worker-thread part: PackageKit through gdbus, else pkexec with the
// plan's command, then the library check. Answers whether it is installed.
bool installAndVerify(const DistroPlan& plan);

// The file to start after installing: $APPIMAGE when set, else this executable.
juce::File relaunchExecutable();

juce::String manualInstructionsMessage();
} // namespace detail
} // namespace tarnvelle::linux_webkit
