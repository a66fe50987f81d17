#pragma once

// Hosts the automation windows and routes their bridge calls. Until those
// windows exist there is no window to open or route to.
namespace tarnvelle::automationwindow
{
class AutomationWindowHostImpl
{
public:
    int getNumOpenWindows() const noexcept { return 0; }
    void closeAll() noexcept {}
};

class AutomationWindowRouter
{
public:
    explicit AutomationWindowRouter(AutomationWindowHostImpl& windowHost) : host(windowHost) {}

private:
    AutomationWindowHostImpl& host;
};
} // namespace tarnvelle::automationwindow
