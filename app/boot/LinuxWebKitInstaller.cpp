/*
 * Offers to install WebKitGTK when it is missing, then relaunches the program.
 * showMissingWebKitDialog picks a package plan from the os-release text and asks the user; without
 * a plan it shows manual instructions. An accepted install runs on a detached thread, and its
 * result returns to the message thread, where finishInstall relaunches or falls back to the
 * instructions. Each of these paths ends in quitApplication. The dialogs share one message box
 * slot, and hooks, timeout and library names come from one shared environment record.
 */
#include "app/boot/LinuxWebKitInstaller.h"

#include "platform/MessageBoxSlot.h"
#include "platform/ProcessRunner.h"
#include "platform/SingleInstance.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>
#include <iostream>

#include <dlfcn.h>
#include <spawn.h>
#include <thread>

extern char** environ;

namespace tarnvelle::linux_webkit
{
namespace
{
// The library stays loaded: unloading GTK or WebKit while their threads run
// crashes the process, and the process quits right after the check anyway.
bool canOpenLibrary(const juce::String& name)
{
    return dlopen(name.toRawUTF8(), RTLD_LAZY | RTLD_LOCAL) != nullptr;
}

// Tries the environment's hook first, then the application object; with neither, stopping the
// dispatch loop is what ends the wait for messages.
void quitApplication()
{
    auto& env = detail::environment();
    if (env.quit)
        env.quit();
    else if (auto* app = juce::JUCEApplicationBase::getInstance())
        app->quit();
    else
        juce::MessageManager::getInstance()->stopDispatchLoop();
}

// The result is ignored, so however the box reports back, the application quits.
void showManualInstructionsAndQuit()
{
    detail::dialogSlot().show("Tarnvelle Pro could not start", detail::manualInstructionsMessage(), juce::MessageBoxIconType::WarningIcon,
                      { { "Quit", 0, juce::KeyPress(juce::KeyPress::returnKey) } }, [](int) { quitApplication(); });
}

bool startWithoutArguments(const juce::File& executable)
{
    // The new instance outlives this one; it is not waited for.
    auto path = executable.getFullPathName().toStdString();
    // posix_spawn wants a writable, null-terminated argument array; the path string must stay
    // alive and unmoved until the call returns.
    char* argv[] = { path.data(), nullptr };
    pid_t pid = 0;
    return posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) == 0;
}

// Runs on the message thread and takes ownership of the progress window, which is therefore
// deleted on both return paths.
void finishInstall(bool installed, juce::AlertWindow* progressWindow)
{
    std::unique_ptr<juce::AlertWindow> progress(progressWindow);
    // Hidden at once because the object lives until this function returns, and the instructions
    // may be shown before then.
    if (progress != nullptr)
        progress->setVisible(false);

    if (! installed)
    {
        showManualInstructionsAndQuit();
        return;
    }

    std::cout << "[Tarnvelle][webview] WebKitGTK installed; relaunching" << std::endl;
    const auto executable = detail::relaunchExecutable();
    if (executable.existsAsFile())
    {
        // The new process must become the instance, not forward to this one.
        processSingleInstance().reset();
        auto& env = detail::environment();
        if (env.relaunch)
            env.relaunch(executable);
        else
            startWithoutArguments(executable);
    }
    else
    {
        std::cerr << "[Tarnvelle][webview] could not find an executable to relaunch" << std::endl;
    }
    // Quits even when no executable was found, since this instance has no usable web view to go on
    // with.
    quitApplication();
}

// Called on the message thread. The raw window pointer passes through the worker untouched and is
// owned again in finishInstall.
void runInstall(const detail::DistroPlan& plan)
{
    auto* progress = new juce::AlertWindow("Installing WebKitGTK",
                                           "Installing the WebKitGTK browser engine.\n\nYour system may ask for your password. "
                                           "This can take a few minutes; Tarnvelle Pro will restart when it is done.",
                                           juce::MessageBoxIconType::NoIcon);
    progress->setVisible(true);
    progress->toFront(false);

    // A plain detached thread: JUCE 7's Thread::launch lets a job that ends
    // at once free its thread object while launch still holds its lock.
    std::thread([plan, progress] {
        // Blocks until the commands end or time out, which is why it runs off the message thread:
        // the progress window can keep repainting.
        const bool installed = detail::installAndVerify(plan);
        // Components may be touched only on the message thread, so the result and the window go
        // back there.
        juce::MessageManager::callAsync([installed, progress] { finishInstall(installed, progress); });
    }).detach();
}
} // namespace

namespace detail
{
// One slot for both dialogs, created on first use; being static, it outlives the function that
// shows a box.
MessageBoxSlot& dialogSlot()
{
    static MessageBoxSlot slot;
    return slot;
}

// One record for the whole process. The install thread reads it too, so change it only before an
// install starts.
Environment& environment()
{
    static Environment env;
    return env;
}

// Returns the first matching field without its quotes, or an empty string. The "=" belongs to the
// match, so "ID" finds ID=fedora but not ID_LIKE=fedora, and VERSION_ID does not start with it.
juce::String osReleaseField(const juce::String& text, const juce::String& key)
{
    for (auto line : juce::StringArray::fromLines(text))
    {
        line = line.trim();
        if (line.startsWith(key + "="))
            return line.fromFirstOccurrenceOf("=", false, false).unquoted().trim();
    }
    return {};
}

// ID is tried before the ID_LIKE entries, and the first known token decides. With ID=linuxmint and
// ID_LIKE="ubuntu debian", "linuxmint" matches nothing and "ubuntu" selects apt-get. Comparison is
// case-sensitive; no match gives nullopt.
std::optional<DistroPlan> planForOsRelease(const juce::String& osReleaseText)
{
    juce::StringArray tokens;
    tokens.add(osReleaseField(osReleaseText, "ID"));
    tokens.addTokens(osReleaseField(osReleaseText, "ID_LIKE"), " ", "");
    tokens.removeEmptyStrings(true);

    for (const auto& token : tokens)
    {
        if (token == "debian" || token == "ubuntu")
            return DistroPlan { "libwebkit2gtk-4.1-0", { "apt-get", "install", "-y", "libwebkit2gtk-4.1-0" } };
        if (token == "fedora" || token == "rhel" || token == "centos")
            return DistroPlan { "webkit2gtk4.1", { "dnf", "install", "-y", "webkit2gtk4.1" } };
        if (token == "arch" || token == "archlinux")
            return DistroPlan { "webkit2gtk-4.1", { "pacman", "-S", "--noconfirm", "webkit2gtk-4.1" } };
        // The prefix test also takes in variants such as "opensuse-leap".
        if (token == "opensuse" || token == "suse" || token.startsWith("opensuse"))
            return DistroPlan { "libwebkit2gtk-4_1-0", { "zypper", "--non-interactive", "install", "libwebkit2gtk-4_1-0" } };
    }
    return std::nullopt;
}

// Only a null value falls back to /usr/bin:/bin; a PATH that is set but empty yields no folders,
// so no command is found.
juce::StringArray commandSearchFolders(const char* pathValue)
{
    juce::StringArray folders;
    folders.addTokens(pathValue != nullptr ? juce::String::fromUTF8(pathValue) : juce::String("/usr/bin:/bin"), ":", "");
    folders.removeEmptyStrings(false);
    return folders;
}

namespace
{
// Takes bare names only. A default-constructed File means not found, and commandExists and
// runCommand both test for it.
juce::File findCommand(const juce::String& name)
{
    if (name.isEmpty() || name.containsChar('/'))
        return {};
    for (const auto& folder : commandSearchFolders(std::getenv("PATH")))
    {
        // A relative PATH entry is resolved against the working directory.
        const auto candidate = juce::File::getCurrentWorkingDirectory().getChildFile(folder).getChildFile(name);
        if (candidate.existsAsFile())
            return candidate;
    }
    return {};
}
} // namespace

bool commandExists(const juce::String& name)
{
    return findCommand(name) != juce::File();
}

bool runCommand(const juce::StringArray& arguments)
{
    if (arguments.isEmpty())
        return false;

    // The program found by the same search as commandExists, so the check and
    // the run can never disagree about which file is meant.
    auto resolved = arguments;
    // If the search finds nothing, the name is passed on unchanged and ProcessRunner decides
    // whether it starts.
    if (const auto program = findCommand(arguments[0]); program != juce::File())
        resolved.set(0, program.getFullPathName());

    ProcessRunner::Options options;
    options.timeoutMs = environment().commandTimeoutMs;
    const auto result = ProcessRunner::run(resolved, options);
    if (! result.started)
        return false;

    // Tested before the exit status so that a timeout gets its own message.
    if (result.timedOut)
    {
        std::cerr << "[Tarnvelle][webview] install command timed out: " << arguments.joinIntoString(" ") << std::endl;
        return false;
    }
    if (! result.succeeded())
    {
        // A signal death is a failure too, never "exited 0".
        const auto code = result.signal != 0 ? juce::String("signal ") + juce::String(result.signal) : juce::String(result.exitCode);
        std::cerr << "[Tarnvelle][webview] install command exited " << code << ": " << arguments.joinIntoString(" ") << "\n"
                  << result.output.trim() << std::endl;
        return false;
    }
    return true;
}

// Blocking; meant for the install thread. It tries PackageKit first, then the package manager
// through pkexec. A command that succeeds is not enough: the result is true only if a library can
// then be loaded.
bool installAndVerify(const DistroPlan& plan)
{
    bool commandSucceeded = false;

    // The package travels as a GVariant array of strings, for example ['webkit2gtk4.1'], hence the
    // brackets and inner quotes.
    if (commandExists("gdbus"))
        commandSucceeded = runCommand({ "gdbus", "call", "--session", "--dest", "org.freedesktop.PackageKit", "--object-path",
                                        "/org/freedesktop/PackageKit", "--method",
                                        "org.freedesktop.PackageKit.Modify.InstallPackageNames", "0", "['" + plan.package + "']",
                                        "show-confirm-search,hide-finished" });

    if (! commandSucceeded)
    {
        // Both programs are checked first, because pkexec being present says nothing about the
        // package manager it would start.
        if (! commandExists("pkexec") || plan.installCommand.isEmpty() || ! commandExists(plan.installCommand[0]))
            return false;

        juce::StringArray command { "pkexec" };
        // Gives, for the Fedora plan, pkexec dnf install -y webkit2gtk4.1.
        command.addArray(plan.installCommand);
        if (! runCommand(command))
            return false;
    }

    // One loadable name is enough, as the list holds alternatives; an empty list counts as
    // failure.
    for (const auto& name : environment().verifyLibraries)
        if (canOpenLibrary(name))
            return true;
    return false;
}

// Inside an AppImage the running executable lies in a temporary mount that disappears with the
// process, so the image file named by APPIMAGE is started instead.
juce::File relaunchExecutable()
{
    if (const char* appImage = std::getenv("APPIMAGE"); appImage != nullptr && *appImage != 0)
        return juce::File::getCurrentWorkingDirectory().getChildFile(juce::String::fromUTF8(appImage));
    return juce::File::getSpecialLocation(juce::File::currentExecutableFile);
}

juce::String manualInstructionsMessage()
{
    return "Tarnvelle Pro needs the WebKitGTK browser engine, which is not installed on this system, and it could not be "
           "installed automatically.\n\nInstall it with your package manager, then start Tarnvelle Pro again:\n\n"
           "Ubuntu / Debian / Mint:  sudo apt install libwebkit2gtk-4.1-0\nFedora:  sudo dnf install webkit2gtk4.1\n"
           "Arch:  sudo pacman -S webkit2gtk-4.1\nopenSUSE:  sudo zypper install libwebkit2gtk-4_1-0";
}
} // namespace detail

void showMissingWebKitDialog()
{
    std::cerr << "[Tarnvelle][webview] WebKitGTK is not installed on this system; refusing to open a blank main window" << std::endl;

    // An unreadable file loads as empty text, which yields no plan and so leads to the manual
    // instructions.
    const auto plan = detail::planForOsRelease(detail::environment().osReleaseFile.loadFileAsString());
    if (! plan.has_value())
    {
        showManualInstructionsAndQuit();
        return;
    }

    // The callback holds its own copy of the plan, since it may run after this function has
    // returned.
    detail::dialogSlot().show("Tarnvelle Pro could not start",
                      "Tarnvelle Pro needs the WebKitGTK browser engine, a system component that is not installed on this "
                      "system.\n\nTarnvelle Pro can install it for you now. Your system will ask for your password, and "
                      "Tarnvelle Pro will restart once it is installed.",
                      juce::MessageBoxIconType::WarningIcon,
                      { { "Install automatically", 1, juce::KeyPress(juce::KeyPress::returnKey) },
                        { "Quit", 0, juce::KeyPress(juce::KeyPress::escapeKey) } },
                      [plan = *plan](int result) {
                          // Only the install button gives 1; any other result quits.
                          if (result == 1)
                              runInstall(plan);
                          else
                              quitApplication();
                      });
}
} // namespace tarnvelle::linux_webkit
