// The app domain's bridge methods that reach the main window itself: the
// boot handshake, the quit conversation and the window chrome. The command
// dispatch routes every other domain.
#include "app/window/MainWindow.h"

#include "engine/EngineManager.h"

#include "engine/LocalStorageMirror.h"
#include "engine/MeterFramePublisher.h"
#include "errors/BridgeErrors.h"
#include "platform/webview/WebView.h"
#include "render/MeasurementPluginGuard.h"

#include <cerrno>
#include <sys/random.h>

namespace
{
// One id for the whole process, so the page can tell a restarted engine
// from a reloaded page. Drawn from the kernel's random source.
const juce::String& processLaunchId()
{
    static const juce::String id = [] {
        unsigned char bytes[16] = {};
        size_t filled = 0;
        while (filled < sizeof(bytes))
        {
            const auto n = ::getrandom(bytes + filled, sizeof(bytes) - filled, 0);
            if (n > 0)
                filled += (size_t) n;
            else if (errno != EINTR)
                break;
        }
        if (filled < sizeof(bytes))
        {
            juce::Random random; // only if the kernel refuses; the id need not be secret
            for (auto& b : bytes)
                b = (unsigned char) random.nextInt(256);
        }
        bytes[6] = (unsigned char) ((bytes[6] & 0x0f) | 0x40); // a version-4 UUID
        bytes[8] = (unsigned char) ((bytes[8] & 0x3f) | 0x80);
        return juce::String::toHexString(bytes, (int) sizeof(bytes), 0).toLowerCase();
    }();
    return id;
}

juce::var objectWith(const char* key, const juce::var& value)
{
    auto result = std::make_unique<juce::DynamicObject>();
    result->setProperty(key, value);
    return juce::var(result.release());
}
} // namespace

std::optional<juce::var> MainWindow::dispatchAppCommand(const juce::String& method, const juce::var& params,
                                                        const juce::String& source)
{
    if (! method.startsWith("app."))
        return std::nullopt;

    if (method == "app.getResourceProviderRoot")
        return objectWith("url", tarnvelle::webview::WebView::getResourceProviderRoot());
    if (method == "app.getPlatformInfo")
    {
        auto reply = std::make_unique<juce::DynamicObject>();
        reply->setProperty("os", "linux");
        reply->setProperty("arch", "x86_64");
        reply->setProperty("launchId", processLaunchId());
        return juce::var(reply.release());
    }
    if (method == "app.mirrorLocalStorage")
    {
        // Plug-in window pages are seeded from the main page's storage; they never write it.
        if (source.isNotEmpty())
            return tarnvelle::makeEngineError("UNSUPPORTED", "Only the main window mirrors its storage");
        if (! localStorageMirror.apply(params))
            return tarnvelle::makeEngineError("VALIDATION", "replace or set must be an object of strings");
        return juce::var(true);
    }

    if (method == "app.frontendReady")
    {
        meterFramePublisher.reset(); // a reloaded page always gets the next frame
        frontendReady.store(true);
        // The page can show track-input notices now.
        engineManager.armTrackInputNotices();
        return juce::var(true);
    }
    if (method == "app.setSplashStatus")
    {
        if (splashStatusCallback != nullptr)
            splashStatusCallback(params.getProperty("message", "").toString());
        return juce::var(true);
    }
    if (method == "app.takeStartupNotices")
    {
        // The measurement guard's notices; plug-in discovery adds its own
        // once its crash lists are kept.
        auto notices = measurementPluginGuard.takeStartupNotices();
        return juce::var(notices);
    }
    if (method == "app.confirmQuit")
    {
        confirmQuit();
        return juce::var(true);
    }
    if (method == "app.cancelQuit")
        return juce::var(cancelQuit());
    if (method == "app.shutdownUiReady")
    {
        acknowledgeShutdownUiReady();
        return juce::var(true);
    }
    if (method == "app.toggleFullscreen")
    {
        toggleFullscreen();
        auto reply = std::make_unique<juce::DynamicObject>();
        reply->setProperty("success", true);
        reply->setProperty("fullscreen", fullscreenMode);
        return juce::var(reply.release());
    }
    if (method == "app.maximizeWindow")
    {
        toggleMaximize();
        return juce::var(true);
    }
    if (method == "app.minimizeWindow")
    {
        setMinimised(true);
        return juce::var(true);
    }
    if (method == "app.closeWindow")
    {
        closeButtonPressed();
        return juce::var(true);
    }
    if (method == "app.beginWindowResize")
    {
        if (! fullscreenMode)
            beginWindowResize(params.getProperty("direction", "").toString());
        return juce::var(true);
    }
    if (method == "app.beginWindowDrag")
        return juce::var(true); // the page's own drag region moves the window on this platform
    if (method == "app.enterDaw")
    {
        if (windowMode != 1)
            enterDawWindowMode();
        engineManager.openLaunchDeviceForSessionOpen();
        return juce::var(true);
    }
    if (method == "app.enterPicker")
    {
        hydrationInProgress = false;
        hydratedEditGeneration = -1;
        engineManager.closeSessionAudioDevices();
        enterPickerWindowMode();
        return juce::var(true);
    }
    if (method == "app.requestWindowChromeState")
    {
        pushWindowChromeStateIfChanged(true);
        return juce::var(true);
    }
    return std::nullopt;
}
