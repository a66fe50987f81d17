#pragma once

#include <juce_graphics/juce_graphics.h>

#include <functional>
#include <map>

namespace tarnvelle::midieditorwindow
{
class MidiEditorWindowHost;

// The bridge side of the MIDI editor window and its MIDI tool windows: the
// main page's "midiEditor." calls (open, retarget, keep on top, close, query,
// hand over a context), the editor page's "midiEditorWindow." calls and the
// tool pages' "midiToolWindow." calls. Requests and keys a window forwards go
// to the main page as "midiEditorWindowEvent"; the main page decides. Keeps
// the track the editor shows and the tracks it may name, the context, the
// open tools and their parameters, and relays the main window's list and
// transport pushes into the open windows. Message thread only.
class MidiEditorWindowRouter
{
public:
    using Push = std::function<void(const juce::String& event, const juce::var& data)>;
    using PublishContext = std::function<juce::var(const juce::var& context)>;

    explicit MidiEditorWindowRouter(MidiEditorWindowHost& host, Push push = {}, PublishContext publishContext = {});

    juce::var handleMainCommand(const juce::String& method, const juce::var& params);
    juce::var handleWindowCommand(const juce::String& method, const juce::var& params);
    juce::var handleToolCommand(const juce::String& tool, const juce::String& method, const juce::var& params);

    void fanOut(const juce::String& event, const juce::var& data);
    void closeAndNotify();

    // Notifications of the host.
    void windowClosedByUser();
    void windowBoundsChanged(juce::Rectangle<int> bounds);
    void toolWindowClosedByUser(const juce::String& tool);

    bool isOpen() const noexcept { return open; }
    const juce::String& getTrackId() const noexcept { return trackId; }
    // The tracks the open window may name; empty while closed (the gates' list).
    juce::Array<juce::var> getTrackIds() const;
    const juce::StringArray& getOpenTools() const noexcept { return openTools; }

private:
    juce::var openWindow(const juce::var& params);
    juce::var setWindowContext(const juce::var& params);
    juce::var openTool(const juce::var& params);
    juce::var published() const;
    void pushEvent(const juce::var& data);
    void notifyEditorToolClosed(const juce::String& tool);
    void closeAllTools();
    void forgetWindow();
    bool namesOwnTrack(const juce::var& params) const;

    MidiEditorWindowHost& host;
    Push push;
    PublishContext publishContext;
    bool open = false;
    bool keepOnTop = false;
    juce::String trackId;
    juce::StringArray trackIds;
    bool focusOnReveal = false;
    juce::var context;
    juce::StringArray openTools;
    std::map<juce::String, juce::var> toolParams;
};

// {kind, trackId}: the start of every "midiEditorWindowEvent".
juce::var windowEvent(const juce::String& kind, const juce::String& trackId);
} // namespace tarnvelle::midieditorwindow
