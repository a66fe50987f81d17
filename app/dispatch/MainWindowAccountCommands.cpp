// The account, link, reveal and update rows: sign-in and the stored
// credentials through AuthManager, links and folders handed to the desktop
// through the project's launcher (never a shell), and the update state.
#include "app/window/MainWindow.h"
#include "platform/ClipboardText.h"

#include "platform/ExternalLauncher.h"
#include "services/AuthManager.h"
#include "services/UpdateManager.h"

namespace
{
// A text parameter; any other type reads as the default.
juce::String textParameter(const juce::var& params, const char* key)
{
    const auto value = params.getProperty(key, {});
    return value.isString() ? value.toString() : juce::String();
}

// The folder to show for an item: a folder itself, else the folder holding it.
// Only absolute paths of things that exist are handed on.
juce::String folderToReveal(const juce::String& path)
{
    if (! juce::File::isAbsolutePath(path) || path.containsAnyOf("\r\n"))
        return {};
    const juce::File item(path);
    if (item.isDirectory())
        return item.getFullPathName();
    const auto folder = item.getParentDirectory();
    return folder.isDirectory() ? folder.getFullPathName() : juce::String();
}
} // namespace

std::optional<juce::var> MainWindow::dispatchAccountCommand(const juce::String& method, const juce::var& params)
{
    if (method.startsWith("auth."))
    {
        if (method == "auth.getStoredState")
            return authManager.getStoredAuth();
        if (method == "auth.saveState")
            return authManager.saveAuth(params);
        if (method == "auth.clearState")
            return authManager.clearAuth(params);
        if (method == "auth.startGoogleOAuth")
        {
            authManager.startGoogleOAuth(textParameter(params, "clientId"),
                                         [window = juce::Component::SafePointer<MainWindow>(this)](const juce::var& result) {
                                             if (window != nullptr && ! window->isShuttingDown())
                                                 window->pushToJS("authCallback", result);
                                         });
            auto reply = std::make_unique<juce::DynamicObject>();
            reply->setProperty("started", true);
            return juce::var(reply.release());
        }
        return juce::var("error: unknown auth method: " + method);
    }

    if (method == "openExternalUrl")
    {
        const auto url = textParameter(params, "url");
        if (tarnvelle::ExternalLauncher::isOpenableLink(url))
            tarnvelle::ExternalLauncher::open(url);
        return juce::var();
    }

    if (method == "fs.revealInFinder")
    {
        if (const auto folder = folderToReveal(textParameter(params, "path")); folder.isNotEmpty())
            tarnvelle::ExternalLauncher::open(folder);
        return juce::var();
    }

    if (method == "update.getState")
        return updateManager.getState();
    if (method == "update.check")
        updateManager.check();
    else if (method == "update.updateNow")
        updateManager.updateNow();
    else if (method == "update.updateOnNextLaunch")
        updateManager.updateOnNextLaunch();
    else if (method == "update.dismiss")
        updateManager.dismiss();
    else if (method == "update.copyDebugData")
        tarnvelle::copyTextToClipboard(updateManager.getDebugData());
    else
        return std::nullopt;
    return juce::var(true);
}
