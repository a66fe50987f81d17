// The app domain's bridge methods that reach the main window itself: the
// boot handshake, the quit conversation and the window chrome. The command
// dispatch routes every other domain.
#include "app/window/MainWindow.h"

#include "engine/EngineManager.h"

#include "engine/MeterFramePublisher.h"
#include "render/MeasurementPluginGuard.h"

std::optional<juce::var> MainWindow::dispatchAppCommand(const juce::String& method, const juce::var& params)
{
    if (! method.startsWith("app."))
        return std::nullopt;

    if (method == "app.frontendReady")
    {
        meterFramePublisher.reset(); // a reloaded page always gets the next frame
        frontendReady.store(true);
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
