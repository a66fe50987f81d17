#pragma once

// Operations a session restore asks of managers whose own subsystems add them:
// each call reaches the manager's operation when it offers one, and otherwise
// does the least the restore needs (usually nothing, as the manager holds no
// state the restore could change yet).
namespace tarnvelle::hydration::services
{
template <typename Regions>
void setRegionRestoreMode(Regions& regions, bool on)
{
    if constexpr (requires { regions.setRestoreMode(on); })
        regions.setRestoreMode(on);
}

template <typename Regions>
void resetRegionListPush(Regions& regions)
{
    if constexpr (requires { regions.resetRegionListPush(); })
        regions.resetRegionListPush();
}

template <typename Markers>
void clearAllMarkers(Markers& markers)
{
    if constexpr (requires { markers.clearAll(); })
        markers.clearAll();
}

template <typename Window>
void pushSendList(Window& window)
{
    if constexpr (requires { window.pushSendListIfChanged(); })
        window.pushSendListIfChanged();
}

template <typename Window>
void forgetSendListText(Window& window)
{
    if constexpr (requires { window.lastSendListText.clear(); })
        window.lastSendListText.clear();
}

template <typename Poller>
void restartDropoutBaseline(Poller& poller)
{
    if constexpr (requires { poller.restartBaseline(); })
        poller.restartBaseline();
}

template <typename Bounces>
void holdForSessionReplacement(Bounces& bounces)
{
    if constexpr (requires { bounces.holdForSessionReplacement(); })
        bounces.holdForSessionReplacement();
}
} // namespace tarnvelle::hydration::services
