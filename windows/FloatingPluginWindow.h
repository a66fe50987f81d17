#pragma once

#include "windows/InAppOverlay.h"

#include <juce_gui_basics/juce_gui_basics.h>

// A borderless child window that floats over an owner window (the main
// window, or the MIDI editor for its tools). It keeps its X11 opacity equal
// to its alpha, steps behind its owner while a menu or dialog of the main page
// covers it, and hands keyboard focus back to the owner when it hides.
// Message thread only.
class FloatingPluginWindow : public juce::DocumentWindow
{
public:
    enum class Layer
    {
        floating = 0, // transient for the owner; steps below it under an overlay
        normal = 1,   // an ordinary window; steps below under an overlay, back in front only if it was there
        attached = 2  // transient for the owner; overlays are ignored
    };

    FloatingPluginWindow(const juce::String& name, juce::Colour backgroundColour,
                         juce::Component::SafePointer<juce::Component> owner, Layer layer);
    ~FloatingPluginWindow() override;

    void applyFloatingLayer();
    void applyBelowOwner(bool below, bool force);
    void setInAppOverlays(const juce::Array<InAppOverlay>& list);
    void refreshInAppOverlayLayer();
    void raiseAboveInAppOverlays();
    void hideReturningFocusToOwner();
    // While the owner's page holds a modal question, a floating window is
    // taken off the screen: the window manager keeps a transient window above
    // its owner, where it would hide the question. It comes back after.
    void setWithdrawnForOwnerModal(bool withdrawn);

    void visibilityChanged() override {}
    void parentHierarchyChanged() override;
    void alphaChanged() override;
    void broughtToFront() override {}
    void activeWindowStatusChanged() override;

    juce::Component::SafePointer<juce::Component> owner;
    Layer layer;
    bool belowOwner = false;
    bool resizeAllowed = true;
    juce::Array<InAppOverlay> overlays;
    juce::StringArray raisedOverlayIds;
    bool frontStateSaved = false;
    bool wasInFrontOfOwner = false;
    bool ownerModalOpen = false;
    bool withdrawnForOwnerModal = false;

    static constexpr juce::uint32 backgroundArgb = 0xff191919;

private:
    bool isOwnPeerComponent();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(FloatingPluginWindow)
};
