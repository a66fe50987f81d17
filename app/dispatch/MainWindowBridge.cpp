// The main window's side of the bridge core: thin forwarding to the classes
// of bridge/, which hold the logic and are tested without a window.
#include "app/window/MainWindow.h"

#include "bridge/BridgeMethodSets.h"
#include "bridge/BridgeReplies.h"
#include "bridge/BridgeWorkerPools.h"
#include "bridge/ManagerCallbackPayloads.h"
#include "bridge/PushChannel.h"
#include "bridge/SnapshotStore.h"
#include "windows/MidiEditorWindowRouter.h"

using tarnvelle::bridge::BridgeEnvelope;
using tarnvelle::bridge::InFlightRegistry;

namespace
{
// The check is bound to the window a request came from. An empty source, which the command routers
// treat as the main page, gets a null function instead of a check that returns true, so whoever
// receives it must test for null before calling it.
BridgeEnvelope::SourceAlive aliveCheckOf(const juce::String& source,
                                         juce::Component::SafePointer<juce::Component> sourceWindow)
{
    if (source.isEmpty())
        return nullptr;
    // Captures the weak pointer by value and tests it at each call, so a window closed while its
    // request is still running turns the answer to false.
    return [sourceWindow] { return sourceWindow != nullptr; };
}
} // namespace

// The hooks capture a bare this, so they may be called only while the window exists. Work that
// runs later needs its own guard, as the posted function below has.
BridgeEnvelope::Hooks MainWindow::makeBridgeEnvelopeHooks()
{
    BridgeEnvelope::Hooks hooks;
    hooks.teardownStarted = [this] { return hasTeardownStarted(); };
    hooks.tryDispatchAsync = [this](const juce::String& method, const juce::var& params,
                                    BridgeEnvelope::Completion completion, const juce::String& source) {
        return tryDispatchAsync(method, params, std::move(completion), source);
    };
    // Runs the whole synchronous chain, bulk-edit rule and recovery gate included, and hands back
    // the chosen branch's reply as the return value.
    hooks.dispatchCommand = [this](const juce::String& method, const juce::var& params, const juce::String& source) {
        return dispatchCommand(method, params, source);
    };
    hooks.prepareResult = [this](const juce::String& method, const juce::var& result) {
        return prepareBridgeResult(method, result);
    };
    hooks.deferWhileExternalEditorCallIsActive = [this](std::function<void()> function) {
        return deferBridgeCallWhileExternalEditorCallIsActive(std::move(function));
    };
    hooks.midiEditorTrackIds = [this] {
        return midiEditorWindowRouter != nullptr ? midiEditorWindowRouter->getTrackIds() : juce::Array<juce::var>();
    };
    hooks.postToMessageThread = [this](std::function<void()> function) {
        // The function runs in a later message, by which time the window may be gone. It is then
        // dropped without being run, along with anything it would have answered.
        juce::MessageManager::callAsync([window = juce::Component::SafePointer<MainWindow>(this),
                                         function = std::move(function)] {
            if (window != nullptr)
                function();
        });
    };
    hooks.queueOnLane = [this](int lane, std::function<void()> job) { bridgeWorkerPools.addJob(lane, std::move(job)); };
    // Must stay the same clock that bridgePendingReports reads, or times taken here could not be
    // compared with the time of a report.
    hooks.now = [] { return juce::Time::getMillisecondCounterHiRes(); };
    hooks.startPendingReportTimer = [this] {
        // Starting a running timer again restarts its countdown. With calls arriving every 300 ms,
        // an unconditional start would keep pushing the one-second tick back and it would not
        // fire.
        if (! pendingReportTimer.isTimerRunning())
            pendingReportTimer.startTimer(1000);
    };
    hooks.registryAccess = [this](std::function<void(InFlightRegistry&)> function) {
        accessInFlightRegistry(std::move(function));
    };
    return hooks;
}

void MainWindow::handleBridgeMessage(const juce::Array<juce::var>& args,
                                     std::function<void(const juce::var&)> completion, const juce::String& source,
                                     juce::Component::SafePointer<juce::Component> sourceWindow)
{
    bridgeEnvelope.handleBridgeMessage(args, std::move(completion), source, aliveCheckOf(source, sourceWindow));
}

void MainWindow::dispatchAfterExternalEditorCall(const juce::String& method, const juce::var& params,
                                                 const juce::String& id,
                                                 std::function<void(const juce::var&)> completion,
                                                 const juce::String& source,
                                                 juce::Component::SafePointer<juce::Component> sourceWindow)
{
    bridgeEnvelope.dispatchAfterExternalEditorCall(method, params, id, std::move(completion), source,
                                                   aliveCheckOf(source, sourceWindow));
}

// Uses the same snapshot store as the store, lookup and live-stream methods below, so clearing it
// affects all of them together.
juce::var MainWindow::prepareBridgeResult(const juce::String& method, const juce::var& result)
{
    return tarnvelle::bridge::prepareBridgeResult(method, result, bridgeSnapshots);
}

juce::var MainWindow::storeBridgeSnapshotJson(const juce::String& text)
{
    return bridgeSnapshots.storeJson(text);
}

juce::var MainWindow::storeBridgeSnapshot(const juce::var& value)
{
    return bridgeSnapshots.storeValue(value);
}

std::optional<juce::String> MainWindow::findBridgeSnapshot(const juce::String& resourcePath) const
{
    return bridgeSnapshots.lookup(resourcePath);
}

void MainWindow::clearBridgeSnapshots()
{
    bridgeSnapshots.clear();
}

void MainWindow::pushToJS(const juce::String& event, const juce::var& data)
{
    pushChannel.push(event, data);
}

void MainWindow::setPushScriptSink(std::function<void(const juce::String&)> sink)
{
    pushChannel.setScriptSink(std::move(sink));
}

bool MainWindow::isOffloadableBridgeMethod(const juce::String& method)
{
    return tarnvelle::bridge::isOffloadableMethod(method);
}

juce::String MainWindow::laneNameOf(const juce::String& method)
{
    return tarnvelle::BridgeWorkerPools::laneNameOf(method);
}

// Touches the registry directly instead of through accessInFlightRegistry, so it has to be called
// on the message thread.
bool MainWindow::bridgePendingReports()
{
    if (hasTeardownStarted())
        return false;

    const auto now = juce::Time::getMillisecondCounterHiRes();
    const bool microphonePending = false; // no microphone permission prompt exists on Linux
    return inFlightRegistry.runPendingReport(now, microphonePending,
                                             [this](const juce::var& report) { pushToJS("bridgePending", report); });
}

// Keeps the registry on the message thread, which is why no lock is taken here. A caller on
// another thread gets control back before the function has run, so that function must not capture
// the caller's locals by reference.
void MainWindow::accessInFlightRegistry(std::function<void(InFlightRegistry&)> function)
{
    // Calling an empty std::function throws, so it is dropped here before it can be run or posted.
    if (function == nullptr)
        return;
    if (juce::MessageManager::getInstance()->isThisTheMessageThread())
    {
        // Running at once matters to callers on the message thread: queueSaveWrite passes
        // references to its locals and queues the job this call has wrapped right afterwards.
        // Posting instead would queue the unwrapped job and leave those references dangling.
        function(inFlightRegistry);
        return;
    }
    juce::MessageManager::callAsync([window = juce::Component::SafePointer<MainWindow>(this),
                                     function = std::move(function)] {
        if (window != nullptr)
            function(window->inFlightRegistry);
    });
}

// False means nothing was deferred. The function passed in is discarded without being run, so the
// caller has to carry on with the call itself.
bool MainWindow::deferBridgeCallWhileExternalEditorCallIsActive(std::function<void()>)
{
    // No native plug-in editor can be on the stack until inserts exist.
    return false;
}

void MainWindow::pushLiveStreamEvent(const juce::String& event, const juce::var& payload)
{
    // The page receives the converted payload, not the one passed in; the event name goes through
    // unchanged.
    pushToJS(event, tarnvelle::bridge::liveStreamPayloadForPage(event, payload, bridgeSnapshots));
}

// Shares the "recordingWarning" event with pushMidiInputWarning, so the page's handler gets both
// kinds: this one built from a title, the other from a track id.
void MainWindow::pushRecordingNotice(const juce::String& code, const juce::String& title, const juce::String& message)
{
    pushToJS("recordingWarning", tarnvelle::bridge::noticeRecordingWarning(code, title, message));
}

void MainWindow::pushMidiInputWarning(const juce::String& trackIdText, const juce::String& code,
                                      const juce::String& message)
{
    pushToJS("recordingWarning", tarnvelle::bridge::midiInputRecordingWarning(trackIdText, code, message));
}

// Replaces the boot's default (which only prints): the page shows the progress.
std::function<void(const juce::String&, int, int)> MainWindow::backgroundScanProgressReporter()
{
    // Holds the window weakly because the reporter may outlive it; progress reported after the
    // window is gone is simply ignored.
    return [window = juce::Component::SafePointer<MainWindow>(this)](const juce::String& pluginName, int current,
                                                                     int total) {
        if (window != nullptr)
            window->pushToJS("pluginScanProgress", tarnvelle::bridge::pluginScanProgress(pluginName, current, total));
    };
}
