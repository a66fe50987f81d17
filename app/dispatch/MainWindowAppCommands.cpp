// The app domain's bridge methods that reach the main window itself: the
// boot handshake, the quit conversation and the window chrome. The command
// dispatch routes every other domain.
#include "app/window/MainWindow.h"
#include "windows/TarnvelleWindowChrome.h"
#include "platform/ClipboardText.h"

#include "app/boot/StartupProject.h"
#include "engine/EngineManager.h"
#include "plugins/inserts/InsertManager.h"
#include "plugins/scan/PluginScanner.h"
#include "windows/AutomationWindowHost.h"
#include "windows/MidiEditorWindowHost.h"

#include "engine/LocalStorageMirror.h"
#include "engine/MeterFramePublisher.h"
#include "monitoring/PerformanceProfiler.h"
#include "errors/BridgeErrors.h"
#include "platform/webview/WebView.h"
#include "render/MeasurementPluginGuard.h"
#include "requests/RequestParameters.h"

#include <cerrno>
#include <cmath>
#include <iostream>
#include <sys/random.h>

namespace
{
// One id for the whole process, so the page can tell a restarted engine
// from a reloaded page. Drawn from the kernel's random source.
const juce::String& processLaunchId()
{
    // Built on first use and kept for the life of the process; C++ guarantees that a local static
    // is initialised once, even with several threads calling.
    static const juce::String id = [] {
        unsigned char bytes[16] = {};
        size_t filled = 0;
        while (filled < sizeof(bytes))
        {
            // The kernel may deliver fewer bytes than asked for, so the loop asks for the rest:
            // after 10 of 16 bytes it requests 6 more at offset 10. A call interrupted by a signal
            // is retried; another error ends the loop and leaves filled short.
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
        // Replaces the top four bits with 4 and keeps the rest, so 0xab becomes 0x4b. The next
        // line sets the variant in the top two bits: 0xff becomes 0xbf.
        bytes[6] = (unsigned char) ((bytes[6] & 0x0f) | 0x40); // a version-4 UUID
        bytes[8] = (unsigned char) ((bytes[8] & 0x3f) | 0x80);
        // Group size 0 puts no spaces between the bytes, which gives 32 hex digits without dashes.
        return juce::String::toHexString(bytes, (int) sizeof(bytes), 0).toLowerCase();
    }();
    return id;
}

juce::var objectWith(const char* key, const juce::var& value)
{
    // The unique_ptr owns the object until release() hands it to the var, which counts references
    // from then on.
    auto result = std::make_unique<juce::DynamicObject>();
    result->setProperty(key, value);
    return juce::var(result.release());
}

// A text parameter; any other type reads as the default.
juce::String textParameter(const juce::var& params, const char* key)
{
    const auto value = params.getProperty(key, {});
    return value.isString() ? value.toString() : juce::String();
}

// Numbers from the page are not to be relied on. Text, booleans and missing values read as 0, and
// so do NaN and infinity, whose conversion to int would be undefined. The rest is limited to 100
// million either way before the cast drops the fraction: 12.7 gives 12, and 3e9 gives 100000000.
int integerOf(const juce::var& value)
{
    if (! (value.isInt() || value.isInt64() || value.isDouble()))
        return 0;
    const auto number = (double) value;
    return std::isfinite(number) ? (int) juce::jlimit(-1.0e8, 1.0e8, number) : 0;
}
} // namespace

// Answers a bridge call, or returns nullopt for a method it does not know, so that the caller can
// tell "not mine" from a void reply. Besides the two clipboard methods it takes only names that
// start with "app.". A non-empty source marks a call that did not come from the main page.
std::optional<juce::var> MainWindow::dispatchAppCommand(const juce::String& method, const juce::var& params,
                                                        const juce::String& source)
{
    if (method == "clipboard.getText")
        return objectWith("text", juce::SystemClipboard::getTextFromClipboard());
    if (method == "clipboard.setText")
    {
        tarnvelle::copyTextToClipboard(textParameter(params, "text"));
        return juce::var(true);
    }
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
        engineManager.endHydrationGraphHold("page reload", true);
        // The page can show track-input notices now.
        engineManager.armTrackInputNotices();
        // This flag is what the boot's wait loop polls before it reveals the window. The exchange
        // keeps a page reload from logging the line again, while the resets above run on each
        // report.
        if (! frontendReady.exchange(true))
            std::cout << "[Tarnvelle][lifecycle] frontend reported ready" << std::endl;
        return juce::var(true);
    }
    if (method == "app.setSplashStatus")
    {
        const auto message = textParameter(params, "message");
        // Statuses become notes only while a profile is open; a page reloaded after the boot adds
        // none.
        if (auto& profiler = PerformanceProfiler::instance(); profiler.isActive())
            profiler.note("frontend boot status: " + message);
        // Set only while the boot has a splash to write to, so at other times the status is
        // accepted and dropped.
        if (splashStatusCallback != nullptr)
            splashStatusCallback(message);
        return juce::var(true);
    }
    if (method == "app.getStartupProjectPath")
    {
        // Once the page has asked, a second launch pushes its path instead.
        juce::String path;
        // The flag is set even when the path is empty: it records that the page has asked, and
        // from then on anotherInstanceStarted() pushes new paths to it.
        if (startupProject != nullptr)
        {
            path = startupProject->path;
            startupProject->requestedByPage = true;
        }
        return objectWith("path", path);
    }
    if (method == "app.log")
    {
        // One line whatever the page sends: a line break in the message would
        // let it write lines that look like the application's own.
        auto message = textParameter(params, "message").replaceCharacters("\r\n", "  ");
        std::cout << "[Tarnvelle][ui] " << message << std::endl;
        return juce::var(true);
    }
    if (method == "app.setNativeBackground")
    {
        auto colour = textParameter(params, "color");
        // Web notation lacks the alpha that Colour::fromString expects in front, so "#1a2b3c"
        // becomes "ff1a2b3c", fully opaque. Text without the # is parsed as it stands.
        if (colour.startsWithChar('#'))
            colour = "ff" + colour.substring(1);
        const auto argb = juce::Colour::fromString(colour).getARGB();
        // A parameter that is missing or not text parses to 0 and leaves the present background
        // alone.
        if (argb != 0)
        {
            webViewHost.setBackgroundColour(juce::Colour(argb));
            applyWebViewBackgroundFix(10);
        }
        return juce::var(true);
    }
    if (method == "app.setMenuModel" || method == "app.setDocumentEdited")
        return juce::var(true); // the page draws its own menus and title
    if (method == "app.setInAppOverlays")
    {
        setInAppOverlaysFromPage(params);
        return juce::var(true);
    }
    if (method == "app.takeStartupNotices")
    {
        // The measurement guard's notices, then plug-in discovery's.
        auto notices = measurementPluginGuard.takeStartupNotices();
        notices.addArray(pluginScanner.takeStartupNotices());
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
        // The reply is built after the toggle, so it carries the new state.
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
        // A full-screen window is not resized by its edges. A direction that is not text is passed
        // on as an empty string.
        if (! fullscreenMode)
            beginWindowResize(tarnvelle::requests::textOf(params.getProperty("direction", {})).value_or(juce::String()));
        return juce::var(true);
    }
    if (method == "app.beginWindowDrag")
    {
        if (! fullscreenMode)
            TarnvelleWindowChrome::beginMacWindowDrag(*this);
        return juce::var(true);
    }
    if (method == "app.enterDaw")
    {
        // Changing the mode is skipped when it is already in force, but the launch device is
        // requested on each call.
        if (windowMode != 1)
            enterDawWindowMode();
        engineManager.openLaunchDeviceForSessionOpen();
        return juce::var(true);
    }
    if (method == "app.enterPicker")
    {
        // The hydration state is cleared before the devices close and the picker appears, so
        // nothing still counts the old session as loading or loaded.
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

// Asks the web-view host to lay itself out again 100 ms later. The window can be destroyed within
// that time, so the delayed call holds a SafePointer, which reads as null by then.
void MainWindow::applyWebViewBackgroundFix(int n)
{
    if (n <= 0)
        return;
    juce::Timer::callAfterDelay(100, [safe = juce::Component::SafePointer<MainWindow>(this)] {
        if (safe != nullptr)
            safe->webViewHost.resized();
    });
}

// Takes the page's list of areas covered by its own overlays and gives one converted list to the
// plug-in, MIDI editor and automation windows. The two editor hosts may not exist yet. Missing or
// malformed rects produce an empty list, which is still passed on and so replaces the one before
// it.
void MainWindow::setInAppOverlaysFromPage(const juce::var& params)
{
    const auto viewport = params.getProperty("viewport", {});
    const juce::Point<int> pageSize(integerOf(viewport.getProperty("width", {})),
                                    integerOf(viewport.getProperty("height", {})));
    // The page measures in its own viewport, which can differ in size from the native view; both
    // sizes go into the conversion of each rectangle.
    const juce::Point<int> viewSize(webView.getWidth(), webView.getHeight());

    juce::Array<InAppOverlay> overlays;
    if (const auto* rects = params.getProperty("rects", {}).getArray())
        for (const auto& element : *rects)
        {
            const juce::Rectangle<int> rect(integerOf(element.getProperty("x", {})), integerOf(element.getProperty("y", {})),
                                            integerOf(element.getProperty("width", {})),
                                            integerOf(element.getProperty("height", {})));
            // Tested after the conversion to whole numbers, so a width of 0.6 counts as 0 and the
            // rectangle is dropped.
            if (rect.getWidth() < 1 || rect.getHeight() < 1)
                continue;
            auto id = textParameter(element, "id");
            // An overlay without an id is named after its page rectangle, for instance "rect:10 20
            // 300 40". The name stays the same between reports as long as the rectangle does not
            // move.
            if (id.isEmpty())
                id = "rect:" + rect.toString();
            const auto area = pageRectToWebViewArea(rect, pageSize, viewSize);
            // The hosts are separate windows, so they get screen coordinates rather than positions
            // within this view.
            overlays.add(InAppOverlay { id, webView.localAreaToGlobal(area) });
        }

    insertManager.setInAppOverlays(overlays);
    if (midiEditorWindowHost != nullptr)
        midiEditorWindowHost->setInAppOverlays(overlays);
    if (automationWindowHost != nullptr)
        automationWindowHost->setInAppOverlays(overlays);

    const auto modalValue = params.getProperty("modal", false);
    // Only a real boolean true counts; 1 or the text "true" reads as no modal.
    const bool modal = modalValue.isBool() && (bool) modalValue;
    insertManager.setOwnerModalOpen(modal);
    if (midiEditorWindowHost != nullptr)
        midiEditorWindowHost->setOwnerModalOpen(modal);
    if (automationWindowHost != nullptr)
        automationWindowHost->setOwnerModalOpen(modal);

    // A modal that opens brings the window forward (revealing it first when
    // the boot still hides it behind the splash and the page is ready).
    if (modal && ! inAppModalOpen && isShowing())
    {
        if (frontendReady.load())
            revealBootCloakedWindow("in-app modal");
        toFront(true);
    }
    // Stored last, because the test above compares with the previous report: the window is raised
    // when a modal opens, not on each later report while it stays open.
    inAppModalOpen = modal;
}
