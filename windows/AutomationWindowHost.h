#pragma once

#include "windows/InAppOverlay.h"

// Hosts the automation windows and routes their bridge calls. Until those
// windows exist there is no window to open or route to.
namespace tarnvelle::automationwindow
{
class AutomationWindowHostImpl
{
public:
    int getNumOpenWindows() const noexcept { return 0; }
    void closeAll() noexcept {}

    // Kept for the automation window; handed to it once it exists.
    void setInAppOverlays(const juce::Array<InAppOverlay>& overlays) { inAppOverlays = overlays; }
    const juce::Array<InAppOverlay>& getInAppOverlays() const noexcept { return inAppOverlays; }

private:
    juce::Array<InAppOverlay> inAppOverlays;
};

class AutomationWindowRouter
{
public:
    explicit AutomationWindowRouter(AutomationWindowHostImpl& windowHost) : host(windowHost) {}

private:
    AutomationWindowHostImpl& host;
};
} // namespace tarnvelle::automationwindow
