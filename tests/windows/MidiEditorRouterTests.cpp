// The MIDI editor's router against a recording host: opening and
// retargeting, the window's track scope, the context, the tools and their
// parameters, closing in every way, and the fan-out of the main window's pushes.
#include "bridge/MidiWindowGates.h"
#include "windows/MidiEditorWindowHost.h"
#include "windows/MidiEditorWindowRouter.h"

#include <gtest/gtest.h>

using namespace tarnvelle::midieditorwindow;

namespace
{
// Drives a MIDI editor router with JSON commands and compares what comes out as plain text. A
// command enters as the main page, the editor window or a named tool window. What the router then
// asks of its window host lands in calls, and what it sends to the main page lands in pushes, one
// string per call in order of arrival. Router state carries over from step to step within a test,
// so lists are cleared just before the step being checked. The last test needs no router and puts
// the stand-alone gate functions through the same scope and refusal rules.
struct RecordingHost : MidiEditorWindowHost
{
    void openWindow(const juce::String& trackId, const juce::String& title, std::optional<juce::Rectangle<int>> bounds, bool focus) override
    {
        // An empty title still leaves its two separators, so a window without title and bounds is
        // recorded as "open 5  -" with two blanks. Expected strings have to keep both.
        calls.add("open " + trackId + " " + title + " " + (bounds ? bounds->toString() : juce::String("-")) + (focus ? " focus" : ""));
    }
    void retargetWindow(const juce::String& trackId, const juce::String& title, bool focus) override
    {
        calls.add("retarget " + trackId + " " + title + (focus ? " focus" : ""));
    }
    void closeWindow() override { calls.add("close"); }
    // The true argument asks JUCE for single-line JSON, so a payload stays one entry and can be
    // joined with "|" for comparison.
    void emitToWindow(const juce::String& event, const juce::var& data) override { calls.add("emit " + event + " " + juce::JSON::toString(data, true)); }
    void revealWindow(bool focus) override { calls.add(focus ? "reveal focus" : "reveal"); }
    void beginDrag() override { calls.add("drag"); }
    void beginResize(const juce::String& edge) override { calls.add("resize " + edge); }
    void setKeepOnTop(bool keep) override { calls.add(keep ? "onTop" : "notOnTop"); }
    // A query, so it leaves no entry in calls. No test here sets active, so a frontmost value of
    // true must come from keepOnTop.
    bool isWindowActive() const override { return active; }
    void openToolWindow(const juce::String& tool, const juce::String& trackId) override { calls.add("openTool " + tool + " " + trackId); }
    void closeToolWindow(const juce::String& tool) override { calls.add("closeTool " + tool); }
    void emitToToolWindow(const juce::String& tool, const juce::String& event, const juce::var& data) override
    {
        calls.add("emitTool " + tool + " " + event + " " + juce::JSON::toString(data, true));
    }
    void revealToolWindow(const juce::String& tool) override { calls.add("revealTool " + tool); }
    void beginToolWindowDrag(const juce::String& tool) override { calls.add("dragTool " + tool); }
    void beginToolWindowResize(const juce::String& tool, const juce::String& edge) override { calls.add("resizeTool " + tool + " " + edge); }

    juce::StringArray calls;
    bool active = false;
};

struct MidiRouterFixture : ::testing::Test
{
    // Members are built in this order and destroyed in reverse, so host and pushes exist before
    // the router that is given them and outlive it.
    RecordingHost host;
    juce::StringArray pushes;
    MidiEditorWindowRouter router { host, [this](const juce::String& event, const juce::var& data) {
                                       pushes.add(event + " " + juce::JSON::toString(data, true));
                                   } };

    // JUCE's parse returns a void value for malformed text instead of throwing, so a typo in a
    // literal below reaches the router as missing parameters.
    static juce::var json(const char* text) { return juce::JSON::parse(text); }
    static juce::String text(const juce::var& reply) { return juce::JSON::toString(reply, true); }
    // A reply without an error gives a single blank, because both lookups yield empty text. A call
    // that unexpectedly succeeds therefore can't match an expected refusal.
    static juce::String errorOf(const juce::var& reply) { return reply["error"]["code"].toString() + " " + reply["error"]["message"].toString(); }
    juce::var main(const char* method, const char* params = "{}") { return router.handleMainCommand(method, json(params)); }
    // The default parameters name track 5, so leaving them out works only while the window's scope
    // holds that track.
    juce::var editor(const char* method, const char* params = R"({"trackId": "5"})") { return router.handleWindowCommand(method, json(params)); }
    juce::var tool(const char* name, const char* method, const char* params = "{}") { return router.handleToolCommand(name, method, json(params)); }
};
} // namespace

TEST_F(MidiRouterFixture, OpeningStoresTheTrackSetAndRetargetingKeepsOrClearsTheContext)
{
    // The list mixes numbers, a blank and a duplicate: [5, "", 7, 7] is stored as "5" and "7".
    // Track ids are compared as text from here on.
    EXPECT_EQ(text(main("midiEditor.openWindow", R"({"trackId": 5, "trackIds": [5, "", 7, 7], "title": "Keys", "focus": true,
                                                     "bounds": {"x": 10.4, "y": 20.6, "width": 800, "height": 500}})")),
              R"({"opened": true, "trackId": "5"})");
    // Fractional bounds are rounded to the nearest pixel: x 10.4 becomes 10 and y 20.6 becomes 21.
    EXPECT_EQ(host.calls.joinIntoString("|"), "open 5 Keys 10 21 800 500 focus");
    EXPECT_EQ(text(main("midiEditor.getWindowState")), R"({"open": true, "trackId": "5", "trackIds": ["5", "7"], "frontmost": false})");
    // Track 7 is accepted because the scope is the whole track set, not only the window's own
    // track. The focus asked for at opening is kept until this call and shows up in the reveal.
    EXPECT_EQ(text(editor("midiEditorWindow.ready", R"({"trackId": "7"})")), "true");
    EXPECT_EQ(host.calls[1], "reveal focus");

    // The context reaches the window; to the same track it stays, to another it goes.
    EXPECT_EQ(text(main("midiEditor.setWindowContext", R"({"trackId": "7", "context": {"a": 1}})")), R"({"delivered": false})");
    // Only the window's own track takes a context. Track 7 is in scope, yet its context was not
    // delivered and caused no emit, so this call's emit is the third entry.
    EXPECT_EQ(text(main("midiEditor.setWindowContext", R"({"trackId": "5", "context": {"a": 1}})")), R"({"delivered": true})");
    EXPECT_EQ(host.calls[2], R"(emit midiEditorContext {"a": 1})");
    // Opening while a window is open retargets it: the bounds given here don't reach the host, and
    // the missing title leaves the record ending in a blank.
    main("midiEditor.openWindow", R"({"trackId": "5", "bounds": {"x": 0, "y": 0, "width": 1, "height": 1}})");
    EXPECT_EQ(host.calls[3], "retarget 5 ");
    EXPECT_EQ(text(editor("midiEditorWindow.getContext")), R"({"a": 1})");
    // The reopening call carried no trackIds, so the earlier set with track 7 is gone and the
    // state has no list.
    EXPECT_EQ(text(main("midiEditor.getWindowState")), R"({"open": true, "trackId": "5", "frontmost": false})");
    main("midiEditor.openWindow", R"({"trackId": "9"})");
    // The window has moved to track 9, so the helper's default of 5 would be out of scope. The
    // null shows that the call is accepted and that the context of track 5 did not follow.
    EXPECT_EQ(text(router.handleWindowCommand("midiEditorWindow.getContext", json(R"({"trackId": "9"})"))), R"({"context": null})");

    // Bounds missing a value open without bounds.
    main("midiEditor.closeWindow");
    host.calls.clear();
    // A width given as text is not taken as a number, and one unusable value discards the whole
    // rectangle. After the close this is a fresh open, not a retarget.
    main("midiEditor.openWindow", R"({"trackId": "5", "bounds": {"x": 0, "y": 0, "width": "800", "height": 600}})");
    EXPECT_EQ(host.calls.joinIntoString("|"), "open 5  -");
}

// Two tables of refusals, first with the editor closed and then with it open. Besides the error
// text, the test checks that no refused call reaches the host or the main page.
TEST_F(MidiRouterFixture, RefusedCallsChangeNothing)
{
    struct Case
    {
        char caller; // 'm' main page, 'e' editor window, 't' the eventList tool window
        const char* method;
        const char* params;
        const char* error;
    };
    // The order of checks shows in these rows: openWindow from the editor is refused as
    // unsupported although no window is open, so the method is judged before the scope. keepOnTop
    // must be a real boolean, and 1 is refused like "yes".
    const Case closed[] = {
        { 'm', "midiEditor.openWindow", R"({"keepOnTop": true})", "VALIDATION trackId is required" },
        { 'm', "midiEditor.openWindow", R"({"trackId": {"id": 5}})", "VALIDATION trackId is required" },
        { 'm', "midiEditorWindow.ready", R"({"trackId": "5"})", "UNSUPPORTED This command is only available from the MIDI editor window." },
        { 'm', "midiEditor.explode", "{}", "UNSUPPORTED Unknown MIDI editor command: midiEditor.explode" },
        { 'm', "midiEditor.setKeepOnTop", R"({"keepOnTop": "yes"})", "VALIDATION keepOnTop must be true or false" },
        { 'm', "midiEditor.setKeepOnTop", R"({"keepOnTop": 1})", "VALIDATION keepOnTop must be true or false" },
        { 'e', "midiEditorWindow.ready", R"({"trackId": "5"})", "VALIDATION trackId must name the MIDI editor window's own track" },
        { 'e', "midiEditor.openWindow", R"({"trackId": "5"})", "UNSUPPORTED This command is not available from the MIDI editor window." },
        { 't', "midiToolWindow.ready", "{}", "VALIDATION The MIDI tool window is not open." },
    };
    auto send = [this](const Case& c) {
        return c.caller == 'm' ? main(c.method, c.params) : c.caller == 'e' ? editor(c.method, c.params) : tool("eventList", c.method, c.params);
    };
    for (const auto& c : closed)
        EXPECT_EQ(errorOf(send(c)), c.error) << c.method << " " << c.params;
    // The first row asked for keepOnTop without a track. The empty list shows that the setting was
    // not passed on before the refusal.
    EXPECT_TRUE(host.calls.isEmpty());
    EXPECT_FALSE(router.isOpen());
    EXPECT_EQ(text(main("midiEditor.getWindowState")), R"({"open": false})");

    main("midiEditor.openWindow", R"({"trackId": "5"})");
    main("midiEditor.setKeepOnTop", R"({"keepOnTop": false})");
    // The opening and the valid setKeepOnTop may have left entries, which would hide whether the
    // refusals below add any.
    host.calls.clear();
    // The eventList tool is not open in either tool row. Its own method is refused for that
    // reason, while an editor method gets the unsupported text, so the method check comes first
    // here too.
    const Case open[] = {
        { 'e', "midiEditorWindow.ready", "{}", "VALIDATION trackId must name the MIDI editor window's own track" },
        { 'e', "midiEditorWindow.request", R"({"trackId": "6", "request": 1})", "VALIDATION trackId must name the MIDI editor window's own track" },
        { 'e', "midiEditorWindow.explode", R"({"trackId": "5"})", "UNSUPPORTED This command is not available from the MIDI editor window." },
        { 'e', "midiEditorWindow.openTool", R"({"trackId": "5", "tool": "piano"})", "VALIDATION Unknown MIDI tool window: piano" },
        { 't', "midiToolWindow.ready", "{}", "VALIDATION The MIDI tool window is not open." },
        { 't', "midiEditorWindow.ready", R"({"trackId": "5"})", "UNSUPPORTED This command is not available from a MIDI tool window." },
    };
    for (const auto& c : open)
        EXPECT_EQ(errorOf(send(c)), c.error) << c.method << " " << c.params;
    EXPECT_TRUE(host.calls.isEmpty());
    EXPECT_TRUE(pushes.isEmpty());
}

TEST_F(MidiRouterFixture, ToolsOpenOnceTalkToTheEditorAndCloseWithIt)
{
    // The list names only track 7, yet the calls below for track 5 are accepted: the window's own
    // track belongs to the scope even when it isn't listed.
    main("midiEditor.openWindow", R"({"trackId": "5", "trackIds": ["7"]})");
    main("midiEditor.setWindowContext", R"({"trackId": "5", "context": {"c": 1}})");
    host.calls.clear();
    editor("midiEditorWindow.openTool", R"({"trackId": "5", "tool": "eventList", "params": {"p": 1}})");
    // Opening an open tool sends it the new parameters and then calls the host's openToolWindow
    // again, while getOpenTools lists it once.
    editor("midiEditorWindow.openTool", R"({"trackId": "5", "tool": "eventList", "params": {"p": 2}})");
    // Parameters that aren't an object, here the number 3, are replaced by an empty object, as
    // getState shows below.
    editor("midiEditorWindow.openTool", R"({"trackId": "5", "tool": "eventOperations", "params": 3})");
    EXPECT_EQ(host.calls.joinIntoString("|"), R"(openTool eventList 5|emitTool eventList midiToolWindowState {"params": {"p": 2}}|openTool eventList 5|openTool eventOperations 5)");
    EXPECT_EQ(router.getOpenTools().joinIntoString(","), "eventList,eventOperations");
    EXPECT_EQ(text(tool("eventList", "midiToolWindow.getState")), R"({"context": {"c": 1}, "params": {"p": 2}})");
    EXPECT_EQ(text(tool("eventOperations", "midiToolWindow.getState")), R"({"context": {"c": 1}, "params": {}})");

    host.calls.clear();
    tool("eventList", "midiToolWindow.toEditor", R"({"message": "hi"})");
    // toEditor goes to the editor window through the host, while a request goes to the main page
    // through pushes. This one names track 7, which is in scope.
    tool("eventList", "midiToolWindow.request", R"({"trackId": "7", "request": {"op": "x"}})");
    // A key without a trackId is refused, and neither of the two lists checked next gains an entry
    // from it.
    EXPECT_EQ(errorOf(tool("eventList", "midiToolWindow.forwardKey", R"({"key": {}})")),
              "VALIDATION trackId must name the MIDI editor window's own track");
    EXPECT_EQ(host.calls.joinIntoString("|"), R"(emit midiToolWindowEvent {"kind": "message", "tool": "eventList", "message": "hi"})");
    // The window's own track, whichever of its tracks the request named.
    EXPECT_EQ(pushes.joinIntoString("|"), R"(midiEditorWindowEvent {"kind": "request", "trackId": "5", "request": {"op": "x"}})");

    // Closed by the editor: no tool event; by the tool or the user: the editor hears of it.
    host.calls.clear();
    editor("midiEditorWindow.closeTool", R"({"trackId": "5", "tool": "eventOperations"})");
    tool("eventList", "midiToolWindow.close");
    EXPECT_EQ(host.calls.joinIntoString("|"), R"(closeTool eventOperations|closeTool eventList|emit midiToolWindowEvent {"kind": "closed", "tool": "eventList"})");
    editor("midiEditorWindow.openTool", R"({"trackId": "5", "tool": "notationTrackSettings"})");
    host.calls.clear();
    // The window is already gone, so the host isn't asked to close it. The second call finds the
    // tool no longer open and must not send another closed event.
    router.toolWindowClosedByUser("notationTrackSettings");
    router.toolWindowClosedByUser("notationTrackSettings");
    EXPECT_EQ(host.calls.joinIntoString("|"), R"(emit midiToolWindowEvent {"kind": "closed", "tool": "notationTrackSettings"})");

    // Closing the editor closes its tools first, without tool events, then reports the track once.
    editor("midiEditorWindow.openTool", R"({"trackId": "5", "tool": "eventList"})");
    host.calls.clear();
    pushes.clear();
    editor("midiEditorWindow.close");
    // The editor is closed by now, so this second way of closing adds neither a host call nor a
    // second closed push.
    router.closeAndNotify();
    EXPECT_EQ(host.calls.joinIntoString("|"), "closeTool eventList|close");
    EXPECT_EQ(pushes.joinIntoString("|"), R"(midiEditorWindowEvent {"kind": "closed", "trackId": "5"})");
    EXPECT_EQ(errorOf(tool("eventList", "midiToolWindow.getState")), "VALIDATION The MIDI tool window is not open.");
}

TEST_F(MidiRouterFixture, TheUsersCloseAndMovesReachTheMainPageAndPushesFanOutOnlyWhileOpen)
{
    // With no window open, both the fan-out and a bounds change are dropped, not kept for a later
    // opening.
    router.fanOut("trackList", "ref");
    router.windowBoundsChanged({ 1, 2, 3, 4 });
    EXPECT_TRUE(host.calls.isEmpty());
    EXPECT_TRUE(pushes.isEmpty());

    main("midiEditor.openWindow", R"({"trackId": "5", "keepOnTop": true})");
    EXPECT_EQ(text(main("midiEditor.getWindowState")), R"({"open": true, "trackId": "5", "frontmost": true})");
    editor("midiEditorWindow.openTool", R"({"trackId": "5", "tool": "eventList"})");
    host.calls.clear();
    router.fanOut("trackList", "ref");
    // One push reaches the editor window first and then the open tool, with the event name and
    // data unchanged.
    EXPECT_EQ(host.calls.joinIntoString("|"), R"(emit trackList "ref"|emitTool eventList trackList "ref")");

    router.windowBoundsChanged({ 1, 2, 3, 4 });
    // Only the host's list is cleared, so the bounds push stays in pushes and is compared together
    // with the closed push below.
    host.calls.clear();
    router.windowClosedByUser();
    EXPECT_EQ(host.calls.joinIntoString("|"), "closeTool eventList"); // the window itself is already going
    EXPECT_EQ(pushes.joinIntoString("|"),
              R"(midiEditorWindowEvent {"kind": "bounds", "trackId": "5", "bounds": {"x": 1, "y": 2, "width": 3, "height": 4}}|)"
              R"(midiEditorWindowEvent {"kind": "closed", "trackId": "5"})");
    EXPECT_TRUE(router.getTrackIds().isEmpty());
}

TEST(MidiEditorWindowGates, TheGatesShareTheRoutersTextsAndScope)
{
    // The scope is handed over as text ids, the form in which the requests below name their
    // tracks.
    const juce::Array<juce::var> tracks { "5", "7" };
    auto gate = [&](bool editor, const char* method, const char* params) {
        const auto reply = editor ? midiEditorWindowGateRefusal(method, juce::JSON::parse(params), tracks)
                                  : midiToolWindowGateRefusal(method, juce::JSON::parse(params), tracks);
        // A gate returns a void value to let a call through and an error object to refuse it. The
        // helper turns the first into "pass" so that both fit one comparison.
        return reply.isVoid() ? juce::String("pass") : reply["error"]["message"].toString();
    };
    EXPECT_EQ(gate(true, "midi.previewNote", R"({"trackId": "7"})"), "pass");
    EXPECT_EQ(gate(true, "midi.previewNote", R"({"trackId": "8"})"), scopeErrorMessage());
    // Track 5 is in scope, so the refusal comes from the method alone.
    EXPECT_EQ(gate(true, "tracks.delete", R"({"trackId": "5"})"), refusedFromWindowMessage());
    EXPECT_EQ(gate(false, "midiToolWindow.request", "{}"), scopeErrorMessage());
    EXPECT_EQ(gate(false, "midiEditorWindow.ready", R"({"trackId": "5"})"), refusedFromToolWindowMessage());
    // This method passes without a trackId, unlike midiToolWindow.request above, so the scope
    // check does not apply to every method a tool window may call.
    EXPECT_EQ(gate(false, "tracks.getAll", "{}"), "pass");
}
