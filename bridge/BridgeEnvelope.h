#pragma once

#include "bridge/InFlightRegistry.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

namespace tarnvelle::bridge
{
// The entry of every page call into the engine: budgets the request text,
// parses it (JsonReader), applies the calling window's gate, registers
// main-page requests in the in-flight registry, holds structural calls back
// while a native plug-in editor call runs, refuses work once teardown
// began, sends file and account methods to their worker lane, and otherwise
// offers the request to the asynchronous and then the synchronous dispatcher.
// Every answer is shaped, serialised and given to the completion at most
// once; callers whose window has gone get nothing. No exception leaves it.
//
// The envelope knows the main window only through the hooks below, so it is
// tested without a window. It runs on the message thread; only the lane job
// of an offloaded method runs elsewhere.
class BridgeEnvelope
{
public:
    using Completion = std::function<void(const juce::var&)>;
    // Whether the calling secondary window still exists; empty for the main page.
    using SourceAlive = std::function<bool()>;

    struct Hooks
    {
        // The main window's teardown-started flag (read on lanes as well).
        std::function<bool()> teardownStarted;
        // Asynchronous dispatcher: true when it took the request.
        std::function<bool(const juce::String& method, const juce::var& params, Completion completion,
                           const juce::String& source)> tryDispatchAsync;
        // Synchronous dispatcher; may run on a lane for offloaded methods.
        std::function<juce::var(const juce::String& method, const juce::var& params, const juce::String& source)>
            dispatchCommand;
        // Result shaping (snapshot references); may run on a lane.
        std::function<juce::var(const juce::String& method, const juce::var& result)> prepareResult;
        // True when the function was held back until a native editor call ends.
        std::function<bool(std::function<void()>)> deferWhileExternalEditorCallIsActive;
        // Track ids of the open MIDI editor window (empty when none is open).
        std::function<juce::Array<juce::var>()> midiEditorTrackIds;
        // Runs a function later on the message thread.
        std::function<void(std::function<void()>)> postToMessageThread;
        // Queues a job on a lane (BridgeWorkerPools::laneFor numbering).
        std::function<void(int lane, std::function<void()>)> queueOnLane;
        // The high-resolution millisecond counter.
        std::function<double()> now;
        // Starts the 1000 ms pending-report timer unless it runs.
        std::function<void()> startPendingReportTimer;
        // Runs a function with the registry on the message thread.
        InFlightRegistry::Access registryAccess;
    };

    struct Request
    {
        juce::String method;
        juce::String id;
        juce::var params;
        // The error object that answers a text that cannot be taken as a
        // request (not JSON, or "method" or "id" given twice); void otherwise.
        juce::var refusal;
    };

    BridgeEnvelope(Hooks hooks, InFlightRegistry& registry, juce::String& currentBridgeRequestId);
    ~BridgeEnvelope();

    void handleBridgeMessage(const juce::Array<juce::var>& args, Completion completion, const juce::String& source,
                             SourceAlive sourceAlive);

    // The second half of a request that was held back during a native editor call.
    void dispatchAfterExternalEditorCall(const juce::String& method, const juce::var& params, const juce::String& id,
                                         Completion completion, const juce::String& source, SourceAlive sourceAlive);

    // Lenient about types: JSON that is not an object gives an empty method
    // and id, and "method" and "id" are taken as text whatever their type
    // (a number id keeps its digits as written). Strict about the text: one
    // that is not JSON is refused with a parse error, and with its id when a
    // top-level "id" can still be made out; a repeated "method" or "id" is
    // refused, since the two readings of the text would disagree.
    static Request parseRequest(const juce::String& text);

private:
    void dispatch(const Request& request, const Completion& completion, const juce::String& source,
                  const SourceAlive& sourceAlive);
    void offload(const Request& request, const Completion& completion, const juce::String& source,
                 const SourceAlive& sourceAlive);
    juce::var gateRefusal(const juce::String& source, const Request& request) const;
    juce::var shape(const juce::String& method, const juce::var& result) const;
    bool teardownStarted() const;

    Hooks hooks;
    InFlightRegistry& registry;
    juce::String& currentBridgeRequestId;
    // Expires with the envelope, so late results of a closed window are dropped.
    std::shared_ptr<int> lifetime = std::make_shared<int>(0);

    JUCE_DECLARE_NON_COPYABLE(BridgeEnvelope)
};
} // namespace tarnvelle::bridge
