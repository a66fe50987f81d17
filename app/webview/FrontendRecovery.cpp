/*
 * Loads the frontend page and brings it back when its renderer process dies. loadFrontend installs
 * the view's handlers, a death leads either to a reload through the same method or to a question
 * for the user, and the page-finished handler ends the recovery. A shutdown or a waiting quit
 * takes precedence over reloading.
 */
#include "app/webview/FrontendRecovery.h"

namespace tarnvelle
{
FrontendRecovery::FrontendRecovery(FrontendWebView& v, Hooks h) : view(v), hooks(std::move(h))
{
    if (! hooks.nowMs)
        hooks.nowMs = [] { return juce::Time::currentTimeMillis(); };
}

void FrontendRecovery::loadFrontend()
{
    juce::WeakReference<FrontendRecovery> self(this);
    // Handlers already set are kept, so reloads can come through here repeatedly. They hold weak
    // references because the view may call them after this object is gone.
    if (! view.retryAction)
        view.retryAction = [self] { if (self != nullptr) self->loadFrontend(); };
    if (! view.terminationHandler)
        view.terminationHandler = [self](const juce::String& reason) { if (self != nullptr) self->handleRendererDeath(reason); };
    if (! view.pageFinishedHandler)
        view.pageFinishedHandler = [self] { if (self != nullptr) self->handlePageFinished(); };

    if (hooks.resetInFlightRequests)
        hooks.resetInFlightRequests();

    view.goToURL(webview::WebView::getResourceProviderRoot());

    if (! updateCheckScheduled)
    {
        updateCheckScheduled = true;
        if (hooks.scheduleFirstUpdateCheck)
            hooks.scheduleFirstUpdateCheck();
    }
}

void FrontendRecovery::detachHandlers()
{
    view.retryAction = nullptr;
    view.terminationHandler = nullptr;
    view.pageFinishedHandler = nullptr;
}

void FrontendRecovery::handlePageFinished()
{
    if (hooks.cancelRegionJobs)
        hooks.cancelRegionJobs();
    // Copied and cleared before the hook runs, so one restart gives one notice even if the hook
    // leads to another finished page.
    const bool notice = showRestartedNotice;
    rendererRecovering = false;
    showRestartedNotice = false;
    if (notice && hooks.showRestartedNotice)
        hooks.showRestartedNotice();
}

void FrontendRecovery::handleRendererDeath(const juce::String& reason)
{
    auto report = [this, &reason](const juce::String& recovery) {
        if (hooks.reportTermination)
            hooks.reportTermination(reason, recovery);
    };
    auto flag = [](const std::function<bool()>& f) { return f && f(); };

    // Stays true until a page finishes loading, so also while the user is being asked.
    rendererRecovering = true;
    if (hooks.cancelRegionJobs)
        hooks.cancelRegionJobs();

    if (flag(hooks.teardownStarted) || flag(hooks.quitConfirmed))
    {
        report("none_shutting_down");
        return;
    }
    if (flag(hooks.quitPending))
    {
        report("quit");
        if (hooks.confirmQuit)
            hooks.confirmQuit();
        return;
    }

    if (hooks.stopTransport)
        hooks.stopTransport();

    const auto now = hooks.nowMs();
    deathTimes.push_back(now);
    // Deaths older than the window drop out; one exactly deathWindowMs old still counts.
    while (! deathTimes.empty() && now - deathTimes.front() > deathWindowMs)
        deathTimes.pop_front();

    // The count includes the death just added. If automaticReloads were 2, the third death within
    // the window would give up.
    const bool reload = static_cast<int>(deathTimes.size()) <= automaticReloads;
    report(reload ? "reloaded" : "gave_up");

    if (reload)
    {
        if (hooks.log)
            hooks.log("[Tarnvelle][webview] reloading the frontend after renderer death");
        showRestartedNotice = true;
        loadFrontend();
        return;
    }

    if (hooks.log)
        hooks.log("[Tarnvelle][webview] renderer died repeatedly; asking the user");
    if (hooks.askAfterRepeatedDeaths)
    {
        juce::WeakReference<FrontendRecovery> self(this);
        // The answer may arrive much later, hence the weak reference here and the new shutdown
        // check in the result handler.
        hooks.askAfterRepeatedDeaths([self](int result) {
            if (self != nullptr)
                self->handleRepeatedDeathDialogResult(result);
        });
    }
}

void FrontendRecovery::handleRepeatedDeathDialogResult(int result)
{
    if (hooks.log)
        hooks.log("[Tarnvelle][webview] repeated-renderer-death dialog: result " + juce::String(result));
    auto flag = [](const std::function<bool()>& f) { return f && f(); };
    if (flag(hooks.teardownStarted) || flag(hooks.quitConfirmed))
        return;

    if (result == 1)
    {
        // An empty list gives the reload the user chose the full allowance of automatic reloads
        // again.
        deathTimes.clear();
        showRestartedNotice = true;
        loadFrontend();
        return;
    }
    if (hooks.requestQuit)
    {
        // Any result other than 1 asks to quit. The hook is copied so that the posted call does
        // not depend on this object still existing.
        auto quit = hooks.requestQuit;
        juce::MessageManager::callAsync([quit] { quit(); });
    }
}
} // namespace tarnvelle
