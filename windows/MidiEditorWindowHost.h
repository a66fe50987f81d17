#pragma once

#include "windows/InAppOverlay.h"

// Hosts the MIDI editor windows and routes their bridge calls. Until those
// windows exist there is no window to open or route to.
namespace tarnvelle::midieditorwindow
{
class MidiEditorWindowHostImpl
{
public:
    int getNumOpenWindows() const noexcept { return 0; }
    void closeAll() noexcept {}

    // Kept for the editor window; handed to it once it exists.
    void setInAppOverlays(const juce::Array<InAppOverlay>& overlays) { inAppOverlays = overlays; }
    const juce::Array<InAppOverlay>& getInAppOverlays() const noexcept { return inAppOverlays; }
    // Whether the main page shows a modal; the editor window stays behind it.
    void setOwnerModalOpen(bool open) noexcept { ownerModalOpen = open; }
    bool isOwnerModalOpen() const noexcept { return ownerModalOpen; }

private:
    juce::Array<InAppOverlay> inAppOverlays;
    bool ownerModalOpen = false;
};

class MidiEditorWindowRouter
{
public:
    explicit MidiEditorWindowRouter(MidiEditorWindowHostImpl& windowHost) : host(windowHost) {}

private:
    MidiEditorWindowHostImpl& host;
};
} // namespace tarnvelle::midieditorwindow
