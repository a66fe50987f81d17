/*
 * Runs a single floating window that shows a web page: opens, places, reveals, focuses and closes
 * it, and forwards events to it. The host remembers the overlay list and the owner's modal state
 * itself, so a window opened later starts with the current values. A window being closed is first
 * detached from the `window` pointer and then handed over for later deletion; the destructor
 * deletes those still waiting. While watched, keyboard focus is polled by a timer and changes go
 * to a callback.
 */
#include "windows/AutomationWindowHost.h"

#include "windows/MidiEditorWindow.h"
#include "windows/TarnvelleWindowChrome.h"

namespace tarnvelle::automationwindow
{
using midieditorwindow::MidiEditorWindow;

namespace
{
constexpr int defaultWidth = 300, defaultHeight = 460, minimumWidth = 200, minimumHeight = 120;

// Moves the rectangle without resizing it. In an area from 0 to 1000, a 300 wide window at 900
// moves to 700. One that is 1200 wide lands at 0, because the inner jmax lets the left and top
// edges win when it does not fit.
juce::Rectangle<int> clampInto(juce::Rectangle<int> bounds, juce::Rectangle<int> area)
{
    int x = bounds.getX(), y = bounds.getY();
    x = x < area.getX() ? area.getX() : juce::jmin(x, juce::jmax(area.getX(), area.getRight() - bounds.getWidth()));
    y = y < area.getY() ? area.getY() : juce::jmin(y, juce::jmax(area.getY(), area.getBottom() - bounds.getHeight()));
    return bounds.withPosition(x, y);
}
} // namespace

AutomationWindowHostImpl::AutomationWindowHostImpl(juce::Component::SafePointer<juce::Component> ownerWindow, juce::String url,
                                                   OptionsFactory factory, std::function<void()> closed, std::function<void(bool)> keyChanged)
    : onWindowClosed(std::move(closed)), onKeyWindowChanged(std::move(keyChanged)), optionsFactory(std::move(factory)),
      pageUrl(std::move(url)), owner(ownerWindow)
{
}

// The timer stops first so that no focus callback arrives during teardown. The open window is
// destroyed on the spot, not handed to deleteSoon(), whose list ends with this object.
AutomationWindowHostImpl::~AutomationWindowHostImpl()
{
    stopTimer();
    if (window != nullptr)
    {
        window->prepareForClose();
        TarnvelleWindowChrome::prepareWindowForTeardown(*window);
        window.reset();
    }
    // These are safe pointers, which turn null when their component is deleted, so a window that
    // is already gone is not deleted twice.
    for (auto& pending : pendingDeletes)
        if (auto* component = pending.getComponent())
        {
            TarnvelleWindowChrome::prepareWindowForTeardown(*component);
            delete component;
        }
}

// The usable area of the display that matches the bounds, or else of the primary one. Callers must
// handle the empty answer given when there is no display.
std::optional<juce::Rectangle<int>> AutomationWindowHostImpl::areaFor(juce::Rectangle<int> bounds) const
{
    const auto& displays = juce::Desktop::getInstance().getDisplays();
    if (displays.displays.isEmpty())
        return std::nullopt;
    if (auto* display = displays.getDisplayForRect(bounds))
        return display->userArea;
    if (auto* primary = displays.getPrimaryDisplay())
        return primary->userArea;
    return std::nullopt;
}

juce::Rectangle<int> AutomationWindowHostImpl::initialBounds(std::optional<juce::Rectangle<int>> ownerBounds,
                                                             std::optional<juce::Rectangle<int>> area)
{
    if (! area.has_value())
        return { 0, 0, defaultWidth, defaultHeight };
    // The minimum is applied last, so on an area smaller than it the window keeps its minimum size
    // and sticks out.
    const int width = juce::jmax(minimumWidth, juce::jmin(defaultWidth, area->getWidth()));
    const int height = juce::jmax(minimumHeight, juce::jmin(defaultHeight, area->getHeight()));
    // Centres on the owner, or on the area without one. An owner at (100, 100) sized 1000 by 800
    // has its centre at (600, 500), which puts a 300 by 460 window at (450, 270) before clamping.
    const auto centre = ownerBounds.has_value() ? ownerBounds->getPosition() + juce::Point<int>(ownerBounds->getWidth() / 2, ownerBounds->getHeight() / 2)
                                                : area->getPosition() + juce::Point<int>(area->getWidth() / 2, area->getHeight() / 2);
    return clampInto({ centre.x - width / 2, centre.y - height / 2, width, height }, *area);
}

void AutomationWindowHostImpl::openWindow()
{
    // Opening again replaces the current window, and does so without calling onWindowClosed.
    if (window != nullptr)
        deleteSoon(std::move(window));
    if (optionsFactory == nullptr || pageUrl.isEmpty())
        return;
    try
    {
        std::optional<juce::Rectangle<int>> ownerBounds;
        if (owner != nullptr)
            ownerBounds = owner->getScreenBounds();
        const auto bounds = initialBounds(ownerBounds, areaFor(ownerBounds.value_or(juce::Rectangle<int>())));
        // Lets the first setContentSize() of the new window centre it again.
        sizedOnce = false;
        auto created = std::make_unique<MidiEditorWindow>("Automation", pageUrl, optionsFactory, bounds, owner,
                                                          juce::Point<int>(minimumWidth, minimumHeight), false, "automation_window",
                                                          FloatingPluginWindow::Layer::floating);
        // The safe pointer and the comparison with `window` ignore a request from a window that
        // was already closed or replaced.
        created->onCloseRequested = [this, safe = juce::Component::SafePointer<MidiEditorWindow>(created.get())] {
            if (safe == nullptr || window.get() != safe.getComponent())
                return;
            auto* self = this; // the closing window drops this callback
            self->deleteSoon(std::move(self->window));
            if (self->onWindowClosed != nullptr)
                self->onWindowClosed();
        };
        window = std::move(created);
        // Applies the state that was set while no window existed.
        window->setInAppOverlays(overlays);
        window->raiseAboveInAppOverlays();
        window->start();
        window->setWithdrawnForOwnerModal(ownerModalOpen);
    }
    catch (...)
    {
        // An exception before the hand-over destroys `created` by itself; after it, the
        // half-started window is removed here. Either way `window` ends up null.
        if (window != nullptr)
            deleteSoon(std::move(window));
    }
}

void AutomationWindowHostImpl::bringToFront()
{
    if (window == nullptr)
        return;
    window->raiseAboveInAppOverlays();
    // Leaves a window that has not been revealed yet hidden; its first reveal is up to
    // revealWindow().
    if (window->revealed)
        window->reveal(false);
}

// Also ends the focus watch. Unlike a close requested by the window itself, this does not call
// onWindowClosed.
void AutomationWindowHostImpl::closeWindow()
{
    stopTimer();
    if (window != nullptr)
        deleteSoon(std::move(window));
}

void AutomationWindowHostImpl::emitToWindow(const juce::String& event, const juce::var& data)
{
    if (window != nullptr)
        window->emitEvent(event, data);
}

void AutomationWindowHostImpl::revealWindow()
{
    if (window != nullptr)
        window->reveal(false);
}

void AutomationWindowHostImpl::focusWindow()
{
    if (window != nullptr && window->revealed)
        window->reveal(true);
}

bool AutomationWindowHostImpl::isFocused() const
{
    auto* peer = window != nullptr ? window->getPeer() : nullptr;
    return peer != nullptr && window->isShowing() && peer->isFocused();
}

void AutomationWindowHostImpl::watchKeyWindow(bool watch)
{
    if (! watch)
    {
        stopTimer();
        return;
    }
    // The starting state is stored before the timer runs and reported at once, so the listener
    // knows it without waiting for a change.
    lastKeyWindowFocus = isFocused();
    startTimer(50);
    if (onKeyWindowChanged != nullptr)
        onKeyWindowChanged(lastKeyWindowFocus);
}

// With no window isFocused() is false, so if a focused window closes itself while being watched,
// the next tick reports the loss. The new state is stored before the callback, which may call back
// into this object.
void AutomationWindowHostImpl::timerCallback()
{
    const bool focused = isFocused();
    if (focused == lastKeyWindowFocus)
        return;
    lastKeyWindowFocus = focused;
    if (onKeyWindowChanged != nullptr)
        onKeyWindowChanged(focused);
}

void AutomationWindowHostImpl::beginDrag()
{
    if (window != nullptr && ! window->closing)
        TarnvelleWindowChrome::beginMacWindowDrag(*window);
}

void AutomationWindowHostImpl::setContentSize(int width, int height)
{
    if (window == nullptr)
        return;
    const auto area = areaFor(window->getBounds()).value_or(juce::Rectangle<int>(0, 0, defaultWidth, defaultHeight));
    width = juce::jmax(minimumWidth, juce::jmin(width, area.getWidth()));
    height = juce::jmax(minimumHeight, juce::jmin(height, area.getHeight()));
    juce::Point<int> position = window->getPosition();
    // The first size centres the window over its owner, or over the display area without one.
    // Later sizes keep the current top left corner, so a window the user has moved stays there
    // unless clamping shifts it.
    if (! sizedOnce)
    {
        const auto around = owner != nullptr ? owner->getScreenBounds() : area;
        position = { around.getX() + around.getWidth() / 2 - width / 2, around.getY() + around.getHeight() / 2 - height / 2 };
    }
    sizedOnce = true;
    window->setResizeLimits(minimumWidth, minimumHeight, 10000, 10000);
    window->setBounds(clampInto({ position.x, position.y, width, height }, area));
    window->refreshInAppOverlayLayer();
}

bool AutomationWindowHostImpl::isFrontmost() const
{
    if (window == nullptr || ! window->isShowing())
        return false;
    // An inactive window still counts as long as it is not marked as below its owner.
    return window->isActiveWindow() || ! window->belowOwner;
}

void AutomationWindowHostImpl::setInAppOverlays(const juce::Array<InAppOverlay>& list)
{
    // Kept even without a window, because openWindow() passes the list on.
    overlays = list;
    if (window != nullptr)
        window->setInAppOverlays(overlays);
}

void AutomationWindowHostImpl::setOwnerModalOpen(bool open)
{
    // Remembered for the same reason: a window opened while the owner's modal is up has to start
    // withdrawn.
    ownerModalOpen = open;
    if (window != nullptr)
        window->setWithdrawnForOwnerModal(open);
}

// Passing the pointer by value empties `window` at the call, so the other methods treat the window
// as closed while the component may still exist. The list is what lets the destructor reach it.
void AutomationWindowHostImpl::deleteSoon(std::unique_ptr<MidiEditorWindow> closing)
{
    MidiEditorWindow::deleteSoon(std::move(closing), pendingDeletes);
}
} // namespace tarnvelle::automationwindow
