/*
 * Keeps a top-level window in the right place in the X11 stack relative to its owner. The overlay
 * rectangles, less those whose ids were raised, decide whether the window belongs below the owner;
 * applyBelowOwner carries out a change, and the layer selects how. applyFloatingLayer sets opacity
 * and stacking again from the stored fields whenever the native window may be new or freshly
 * mapped. Stacking is touched only while the window has a native peer of its own.
 */
#include "windows/FloatingPluginWindow.h"

#include "windows/TarnvelleWindowChrome.h"

#include <X11/Xlib.h>

FloatingPluginWindow::FloatingPluginWindow(const juce::String& name, juce::Colour backgroundColour,
                                           juce::Component::SafePointer<juce::Component> ownerToFloatOver, Layer layerToUse)
    : juce::DocumentWindow(name, backgroundColour, 0, false), owner(ownerToFloatOver), layer(layerToUse)
{
    // As the framework's top-level windows do it, without a shadow drawn by the framework.
    setDropShadowEnabled(false);
    // The base class was told not to do this itself. Adding the window here, once the members are
    // set, matters because it leads to parentHierarchyChanged, which reads the layer and the
    // owner.
    addToDesktop(getDesktopWindowStyleFlags());
    setDropShadowEnabled(false);
    // The server fills the window with its colour the moment it is mapped,
    // before anything inside has painted.
    TarnvelleWindowChrome::setX11WindowBackground(TarnvelleWindowChrome::getX11Window(*this), backgroundColour);
    applyFloatingLayer();
}

FloatingPluginWindow::~FloatingPluginWindow() = default;

// getPeer() returns the peer of the nearest parent that has one. If this component were nested in
// another, restacking would move that parent's window, hence the comparison.
bool FloatingPluginWindow::isOwnPeerComponent()
{
    auto* peer = getPeer();
    return peer != nullptr && &peer->getComponent() == this;
}

void FloatingPluginWindow::applyFloatingLayer()
{
    if (! isOnDesktop() || ! isOwnPeerComponent())
        return;
    TarnvelleWindowChrome::setX11WindowOpacity(*this, getAlpha());
    switch (layer)
    {
        case Layer::normal:
            TarnvelleWindowChrome::floatPluginWindowAboveOwner(*this, nullptr);
            break;
        case Layer::attached:
            TarnvelleWindowChrome::floatPluginWindowAboveOwner(*this, owner.getComponent());
            break;
        case Layer::floating:
            TarnvelleWindowChrome::floatPluginWindowAboveOwner(*this, owner.getComponent());
            if (belowOwner)
            {
                // While an overlay covers the window, the tie to the owner just made is undone
                // first, because a transient window would be kept above the owner and the restack
                // below could not hold.
                TarnvelleWindowChrome::floatPluginWindowAboveOwner(*this, nullptr);
                const auto own = TarnvelleWindowChrome::getX11Window(*this);
                // The owner can be gone, have no X11 window yet, or share this one; in each case
                // there is nothing to restack against.
                if (owner != nullptr)
                    if (const auto ownerWindow = TarnvelleWindowChrome::getX11Window(*owner); ownerWindow != 0 && ownerWindow != own)
                        TarnvelleWindowChrome::restackX11Window(own, ownerWindow, false);
            }
            break;
    }
}

// Moves the window behind its owner or back. A floating window swaps its transient tie for a plain
// restack; a normal one remembers whether it was in front and returns only then. With force, a
// normal window comes back even while ownerModalOpen is set.
void FloatingPluginWindow::applyBelowOwner(bool below, bool force)
{
    // Recorded even without a peer, so applyFloatingLayer can apply it to a floating window later.
    belowOwner = below;
    if (! isOwnPeerComponent())
        return;
    const auto own = TarnvelleWindowChrome::getX11Window(*this);
    const auto ownerWindow = owner != nullptr ? TarnvelleWindowChrome::getX11Window(*owner) : 0ul;

    if (layer == Layer::floating)
    {
        if (below)
        {
            TarnvelleWindowChrome::floatPluginWindowAboveOwner(*this, nullptr);
            if (ownerWindow != 0 && ownerWindow != own)
                TarnvelleWindowChrome::restackX11Window(own, ownerWindow, false);
        }
        else
        {
            TarnvelleWindowChrome::floatPluginWindowAboveOwner(*this, owner.getComponent());
            // Only a visible window is ordered forward, so removing an overlay does not bring up a
            // hidden one.
            if (isVisible())
                TarnvelleWindowChrome::orderFrontWithoutActivating(*this, owner.getComponent());
        }
        return;
    }
    if (layer != Layer::normal)
        return;

    if (below)
    {
        const bool inFront = isVisible() && TarnvelleWindowChrome::isWindowInFrontOf(*this, owner.getComponent());
        // Saved only on the first step below. On a repeated call the window is already behind the
        // owner, and saving again would replace a true with false.
        if (! frontStateSaved)
            wasInFrontOfOwner = inFront;
        frontStateSaved = true;
        if (own != 0 && ownerWindow != 0 && own != ownerWindow)
            TarnvelleWindowChrome::restackX11Window(own, ownerWindow, false);
        return;
    }
    if (! force && ownerModalOpen)
        return;
    if (! frontStateSaved)
    {
        wasInFrontOfOwner = false;
        return;
    }
    // Taken out and cleared before reordering, so the next overlay records the stacking order
    // afresh.
    const bool wasInFront = wasInFrontOfOwner;
    frontStateSaved = false;
    wasInFrontOfOwner = false;
    if (wasInFront && isVisible())
        TarnvelleWindowChrome::orderWindowInFrontOf(*this, owner.getComponent());
}

// A raised id lasts only while its overlay stays in the list. With a and b raised and a new list
// of b and c, only b is kept: c may send the window behind, and so may a when it appears again.
void FloatingPluginWindow::setInAppOverlays(const juce::Array<InAppOverlay>& list)
{
    overlays = list;
    juce::StringArray kept;
    for (const auto& id : raisedOverlayIds)
        for (const auto& overlay : overlays)
            if (overlay.id == id)
            {
                kept.add(id);
                break;
            }
    raisedOverlayIds = kept;
    refreshInAppOverlayLayer();
}

void FloatingPluginWindow::refreshInAppOverlayLayer()
{
    const auto screenBounds = getScreenBounds();
    bool covered = false;
    for (const auto& overlay : overlays)
    {
        if (raisedOverlayIds.contains(overlay.id))
            continue;
        // Empty rectangles never cover, and neither do touching edges: a window spanning x 0 to
        // 100 and an overlay starting at x 100 have an empty intersection.
        if (overlay.bounds.getWidth() > 0 && overlay.bounds.getHeight() > 0 && screenBounds.getWidth() > 0
            && screenBounds.getHeight() > 0 && ! overlay.bounds.getIntersection(screenBounds).isEmpty())
        {
            covered = true;
            break;
        }
    }
    // Acts only on a change, so repeated refreshes neither restack the window nor disturb the
    // saved front state.
    if (layer == Layer::attached || belowOwner == covered)
        return;
    applyBelowOwner(covered, false);
}

// Marks all current overlays as overridden, so the next refresh skips them and leaves the window
// up. An overlay with a new id can still send it behind.
void FloatingPluginWindow::raiseAboveInAppOverlays()
{
    raisedOverlayIds.clear();
    for (const auto& overlay : overlays)
        raisedOverlayIds.addIfNotAlreadyThere(overlay.id);
    if (layer == Layer::attached)
        return;
    if (belowOwner)
        applyBelowOwner(false, true);
    if (layer == Layer::normal)
    {
        frontStateSaved = false;
        wasInFrontOfOwner = false;
    }
}

void FloatingPluginWindow::hideReturningFocusToOwner()
{
    auto* peer = getPeer();
    // Read before hiding, since a hidden window no longer holds the focus. The owner is activated
    // only if the focus was here, so hiding never takes it from another window.
    const bool hadFocus = peer != nullptr && peer->isFocused();
    setVisible(false);
    if (hadFocus && owner != nullptr && owner->isShowing())
        owner->toFront(true);
}

void FloatingPluginWindow::setWithdrawnForOwnerModal(bool withdrawn)
{
    if (layer != Layer::floating || withdrawn == withdrawnForOwnerModal || ! isOwnPeerComponent())
        return;
    withdrawnForOwnerModal = withdrawn;
    if (! isVisible())
        return;
    if (withdrawn)
    {
        TarnvelleWindowChrome::withdrawX11Window(*this);
        return;
    }
    TarnvelleWindowChrome::mapX11Window(*this);
    // Opacity and stacking are applied again after mapping, and the window is then raised without
    // taking the focus, unless an overlay still covers it.
    applyFloatingLayer();
    if (! belowOwner)
        TarnvelleWindowChrome::orderFrontWithoutActivating(*this, owner.getComponent());
}

void FloatingPluginWindow::parentHierarchyChanged()
{
    juce::DocumentWindow::parentHierarchyChanged();
    // A change of parent can come with a new peer, whose X11 window starts without the opacity and
    // stacking set on the old one.
    applyFloatingLayer();
}

void FloatingPluginWindow::alphaChanged()
{
    juce::DocumentWindow::alphaChanged();
    TarnvelleWindowChrome::setX11WindowOpacity(*this, getAlpha());
}

void FloatingPluginWindow::activeWindowStatusChanged()
{
    juce::DocumentWindow::activeWindowStatusChanged();
    if (! belowOwner || ! isActiveWindow() || ! isOwnPeerComponent() || ! getPeer()->isFocused())
        return;
    // A click into a window that an overlay sent behind brings it back for good.
    static Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return;
    Window rootReturn = 0, childReturn = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned int mask = 0;
    XQueryPointer(display, DefaultRootWindow(display), &rootReturn, &childReturn, &rootX, &rootY, &winX, &winY, &mask);
    // 0x700 is 0x100 + 0x200 + 0x400, the X11 masks of mouse buttons 1 to 3. Activation from the
    // keyboard, with none of them held, leaves the window behind.
    if ((mask & 0x700u) != 0)
        raiseAboveInAppOverlays();
}
