#pragma once

#include "app/webview/FrontendWebView.h"

#include <deque>
#include <functional>

namespace tarnvelle
{
// Loading of the main page and recovery when its web content process dies:
// up to three automatic reloads within two minutes, each followed by the
// restarted notice once the page is back; a fourth death asks the user.
// The window supplies what the recovery touches as function objects.
class FrontendRecovery
{
public:
    static constexpr juce::int64 deathWindowMs = 120000;
    static constexpr int automaticReloads = 3;

    struct Hooks
    {
        std::function<void()> resetInFlightRequests;
        std::function<void()> scheduleFirstUpdateCheck; // once, 1500 ms after the first load
        std::function<void()> cancelRegionJobs;
        std::function<void()> stopTransport;            // and push the transport state
        std::function<void(const juce::String& reason, const juce::String& recovery)> reportTermination;
        std::function<bool()> teardownStarted;
        std::function<bool()> quitPending;
        std::function<bool()> quitConfirmed;
        std::function<void()> confirmQuit;
        std::function<void()> requestQuit;               // posted by the recovery
        std::function<void()> showRestartedNotice;
        // Shows the "keeps stopping" dialog and calls back with 1 (Reload) or 0.
        std::function<void(std::function<void(int)>)> askAfterRepeatedDeaths;
        std::function<void(const juce::String&)> log;   // standard output, logger, breadcrumbs
        std::function<juce::int64()> nowMs;              // wall clock
    };

    FrontendRecovery(FrontendWebView& view, Hooks hooks);

    void loadFrontend();
    void handleRendererDeath(const juce::String& reason);
    void handlePageFinished();
    void handleRepeatedDeathDialogResult(int result);

    bool isRendererRecovering() const { return rendererRecovering; }
    bool isRestartedNoticePending() const { return showRestartedNotice; }
    bool isUpdateCheckScheduled() const { return updateCheckScheduled; }
    const std::deque<juce::int64>& getDeathTimes() const { return deathTimes; }

    // Removes the three handlers (from the shutdown stage on).
    void detachHandlers();

private:
    FrontendWebView& view;
    Hooks hooks;
    bool updateCheckScheduled = false;
    bool rendererRecovering = false;
    bool showRestartedNotice = false;
    std::deque<juce::int64> deathTimes;

    JUCE_DECLARE_WEAK_REFERENCEABLE(FrontendRecovery)
};
} // namespace tarnvelle
