// The borderless main window: initial bounds, restore fallback, full screen,
// maximise, the picker and DAW modes, edge resize and page-rect mapping.
#include "app/window/MainWindow.h"

#include "app/session/HydrationPaintWait.h"

#include "plugins/inserts/InsertManager.h"
#include "windows/AutomationWindowRouter.h"
#include "windows/MidiEditorWindowRouter.h"
#include "windows/TarnvelleWindowChrome.h"

#include <cmath>

void MainWindow::closeButtonPressed()
{
    // With an application object, closing is only a request that the application handles;
    // requestQuit() is used just when there is no such object.
    if (auto* app = juce::JUCEApplicationBase::getInstance())
        app->systemRequestedQuit();
    else
        requestQuit();
}

void MainWindow::applyInitialWindowBounds()
{
    // The minimum size comes from the shared chrome constants; 100000 is so large that the maximum
    // hardly limits the window.
    setResizeLimits(TarnvelleWindowChrome::mainWindowMinimumWidth, TarnvelleWindowChrome::mainWindowMinimumHeight, 100000, 100000);

    // An empty work area is replaced by the user area of the display under the window, then by
    // that of the primary display. With no display at all, the bounds stay as they are.
    auto fillWorkArea = [this] {
        auto area = TarnvelleWindowChrome::workAreaFor(*this);
        if (area.getWidth() <= 0 || area.getHeight() <= 0)
        {
            const auto& displays = juce::Desktop::getInstance().getDisplays();
            if (auto* display = displays.getDisplayForRect(getScreenBounds()))
                area = display->userArea;
            else if (auto* primary = displays.getPrimaryDisplay())
                area = primary->userArea;
            else
                return;
        }
        setBounds(area);
    };

    fillWorkArea();
    // This looks up the display from the current screen bounds, so the window has to be placed
    // once before it.
    updateRestoreBoundsFallback();
    fillWorkArea(); // a fallback computed on another display must not leave the window there
}

void MainWindow::updateRestoreBoundsFallback()
{
    // When no display matches, the fallback stored earlier is kept.
    if (auto* display = juce::Desktop::getInstance().getDisplays().getDisplayForRect(getScreenBounds()))
        TarnvelleWindowChrome::setRestoreBoundsFallback(*this, TarnvelleWindowChrome::computeRestoreFallback(display->userArea));
}

void MainWindow::toggleFullscreen()
{
    // The flag decides the direction, not the window's real state. If the two disagree, for
    // example flag false on a window that is already full screen, the native call is skipped and
    // only the flag catches up.
    if (fullscreenMode)
    {
        if (isFullScreen())
            setFullScreen(false);
        fullscreenMode = false;
    }
    else
    {
        if (! isFullScreen())
            setFullScreen(true);
        fullscreenMode = true;
    }
    pushWindowChromeStateIfChanged(true);
}

void MainWindow::toggleMaximize()
{
    // In full screen, maximise only leaves full screen and returns; a second call is needed to
    // maximise.
    if (fullscreenMode)
    {
        setFullScreen(false);
        fullscreenMode = false;
        pushWindowChromeStateIfChanged(true);
        return;
    }

    // Without an X11 window handle there is no window manager state to ask for, so JUCE's own
    // maximise is used.
    if (TarnvelleWindowChrome::getX11Window(*this) != 0)
    {
        if (TarnvelleWindowChrome::isX11WindowMaximised(TarnvelleWindowChrome::getX11Window(*this)))
        {
            TarnvelleWindowChrome::requestMaximised(*this, false);
        }
        else
        {
            // The window manager remembers the geometry it maximises from; a window that
            // already covers the work area would otherwise "restore" to full size.
            const auto area = TarnvelleWindowChrome::workAreaFor(*this);
            const auto bounds = getScreenBounds();
            const auto fallback = TarnvelleWindowChrome::getRestoreBoundsFallback(*this);
            // Only the sizes are compared, with a tolerance of 2 pixels: in a work area 1920 wide,
            // a width of 1918 counts as covering it and 1917 does not. The smaller bounds must be
            // set before the maximise request.
            if (! area.isEmpty() && std::abs(bounds.getWidth() - area.getWidth()) <= 2
                && std::abs(bounds.getHeight() - area.getHeight()) <= 2 && fallback.has_value() && ! fallback->isEmpty())
                setBounds(*fallback);
            TarnvelleWindowChrome::requestMaximised(*this, true);
        }
    }
    else
    {
        maximiseButtonPressed();
    }
    pushWindowChromeStateIfChanged(true);
}

void MainWindow::enterPickerWindowMode()
{
    insertManager.closeAllEditorWindows();
    // The constructor enters this mode before it creates the routers, so both can still be null
    // here.
    if (automationWindowRouter != nullptr)
        automationWindowRouter->closeAndNotify();
    if (midiEditorWindowRouter != nullptr)
        midiEditorWindowRouter->closeAndNotify();
    // While the mode is 0, visibilityChanged fits the window to the work area each time it is
    // shown.
    windowMode = 0;
}

void MainWindow::enterDawWindowMode()
{
    windowMode = 1;
    pushWindowChromeStateIfChanged(true);
}

int MainWindow::resizeZoneForEdge(const juce::String& edge)
{
    return TarnvelleWindowChrome::resizeZoneForEdge(edge);
}

int MainWindow::beginWindowResize(const juce::String& edge)
{
    // The hold must be cleared before resized() is called by hand below; an early return added in
    // between would leave it set.
    webViewHost.layoutHold = true;
    const int zone = resizeZoneForEdge(edge);
    // A drag starts only for a known zone and when this window is itself the top-level component
    // of its peer. The zone is returned either way, so a non-zero result does not prove that a
    // drag began.
    if (zone != 0 && getPeer() != nullptr && getPeer()->getComponent().getTopLevelComponent() == this)
        TarnvelleWindowChrome::beginWindowResize(*this, edge);
    webViewHost.layoutHold = false;
    webViewHost.resized();
    return zone;
}

juce::Rectangle<int> MainWindow::pageRectToWebViewArea(juce::Rectangle<int> rect, juce::Point<int> pageSize,
                                                       juce::Point<int> viewSize)
{
    // Unknown sizes would divide by zero or collapse the rectangle, so it is returned unscaled, as
    // it is when both sizes match.
    if (pageSize.x <= 0 || pageSize.y <= 0 || viewSize.x <= 0 || viewSize.y <= 0 || pageSize == viewSize)
        return rect;
    const double sx = (double) viewSize.x / pageSize.x, sy = (double) viewSize.y / pageSize.y;
    // Limiting happens while the value is still a double, because casting one outside the int
    // range is undefined.
    auto clamp = [](double v) {
        return (int) juce::jlimit((double) std::numeric_limits<int>::min(), (double) std::numeric_limits<int>::max(), v);
    };
    // Edges round outwards so the result covers the whole scaled area. With page 1000x800, view
    // 1250x1000 and a rectangle at 10,10 of 101x50, the edges 12.5, 12.5, 138.75 and 75 become 12,
    // 12, 139 and 75, a size of 127x63.
    const int left = clamp(std::floor(rect.getX() * sx)), top = clamp(std::floor(rect.getY() * sy));
    const int right = clamp(std::ceil(rect.getX() * sx + rect.getWidth() * sx));
    const int bottom = clamp(std::ceil(rect.getY() * sy + rect.getHeight() * sy));
    return { left, top, right - left, bottom - top };
}

void MainWindow::releasePaintWaitIfUnseen()
{
    // The page cannot paint what nobody sees: a held plug-in goes on at once
    // instead of waiting out the bound.
    if (hydrationPaintWait.isHolding() && (! isShowing() || isMinimised()))
        hydrationPaintWait.releaseHeld(tarnvelle::HydrationPaintWait::Release::windowHidden);
}

void MainWindow::minimisationStateChanged(bool isNowMinimised)
{
    juce::DocumentWindow::minimisationStateChanged(isNowMinimised);
    releasePaintWaitIfUnseen();
}

void MainWindow::visibilityChanged()
{
    juce::DocumentWindow::visibilityChanged();
    // This comes before the early return because a hide is one of the cases it serves.
    releasePaintWaitIfUnseen();
    if (! isVisible())
        return;
    // In mode 1 only the fallback is refreshed, so the window keeps the bounds it had.
    updateRestoreBoundsFallback();
    if (windowMode == 0)
        applyInitialWindowBounds();
    pushWindowChromeStateIfChanged(true);
}
