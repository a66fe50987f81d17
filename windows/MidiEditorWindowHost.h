#pragma once

// Hosts the MIDI editor windows and routes their bridge calls. Until those
// windows exist there is no window to open or route to.
namespace tarnvelle::midieditorwindow
{
class MidiEditorWindowHostImpl
{
public:
    int getNumOpenWindows() const noexcept { return 0; }
    void closeAll() noexcept {}
};

class MidiEditorWindowRouter
{
public:
    explicit MidiEditorWindowRouter(MidiEditorWindowHostImpl& windowHost) : host(windowHost) {}

private:
    MidiEditorWindowHostImpl& host;
};
} // namespace tarnvelle::midieditorwindow
