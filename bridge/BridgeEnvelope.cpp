/*
 * Turns a page's request text into a method call and the call's result into a reply.
 * handleBridgeMessage runs its stages in a fixed order: size, parsing, window gate or
 * registration, hold-back, teardown, and then offload for lane methods or dispatch for the rest. A
 * stage that refuses the request or takes it over returns, so the later ones can rely on what was
 * checked before them. Work that finishes later carries a weak pointer to lifetime and tests it
 * before it touches the envelope, then asks sourceAlive again before it replies. A lane job posts
 * its finished reply back to the message thread.
 */
#include "bridge/BridgeEnvelope.h"

#include "bridge/BridgeMethodSets.h"
#include "bridge/BridgeReplies.h"
#include "bridge/BridgeWorkerPools.h"
#include "bridge/MidiWindowGates.h"
#include "errors/BridgeErrors.h"
#include "platform/JsonReader.h"
#include "platform/JsonWriter.h"

#include <algorithm>

namespace tarnvelle::bridge
{
namespace
{
// An empty function counts as alive: the main page has no liveness test, and handleBridgeMessage
// clears whatever was passed for it.
bool isAlive(const BridgeEnvelope::SourceAlive& sourceAlive)
{
    return sourceAlive == nullptr || sourceAlive();
}

// Gives a method name as text whatever its JSON type: a missing or null member becomes an empty
// string, the number 5 becomes "5", and an object or array becomes its compact JSON. The result
// then simply fails to match a known method, with no type error needed here.
juce::String textOf(const juce::var& value)
{
    if (value.isVoid() || value.isUndefined())
        return {};
    if (value.isObject() || value.isArray())
        return JsonWriter::toCompact(value);
    return value.toString();
}

// The id as the caller wrote it: a text as its characters, null as nothing,
// anything else as its JSON text (a number such as 12345678901234567890 must
// come back with the same digits, not as the double nearest to it).
juce::String idText(const juce::String& token)
{
    const auto read = JsonReader::read(token);
    if (read.failed() || read.value.isVoid())
        return {};
    // A text id loses its quotes and escapes, so the token "a1" in quotes comes back as the two
    // characters a1. The other tokens, such as 17 or true, are returned unparsed below.
    if (read.value.isString())
        return read.value.toString();
    return token;
}

// The id of a request too large to read, when its first bytes name one:
// the page can then match the refusal to its call. Only the head is looked
// at, so the scan costs the same however large the text.
juce::String idFromHead(const juce::String& text)
{
    constexpr int headCharacters = 4096;
    const auto head = text.substring(0, headCharacters);
    const auto members = JsonReader::scanTopLevelMembers(head);
    const JsonReader::Member* id = nullptr;
    for (const auto& member : members)
        if (member.name == "id")
        {
            // A second id in the head makes the answer ambiguous, so none is given, as in
            // parseRequest.
            if (id != nullptr)
                return {};
            id = &member;
        }
    // An id that starts after the first 4096 characters is not found, and the refusal then goes
    // out with an empty id.
    return id != nullptr ? idText(JsonReader::rawValueText(head, *id)) : juce::String();
}

// Keeps a throwing completion from unwinding into the code that replies, where it would be logged
// as a failure of the request itself. An empty completion is allowed and means that nobody waits
// for the reply.
void callSafely(const BridgeEnvelope::Completion& completion, const juce::var& reply)
{
    if (completion == nullptr)
        return;
    try
    {
        completion(reply);
    }
    catch (...)
    {
        juce::Logger::writeToLog("[Tarnvelle][bridge] a completion threw an exception");
    }
}
} // namespace

// Takes over the hooks but keeps only references to the registry and the current id, so the owner
// must keep both alive for as long as the envelope.
BridgeEnvelope::BridgeEnvelope(Hooks hooksIn, InFlightRegistry& registryIn, juce::String& currentId)
    : hooks(std::move(hooksIn)), registry(registryIn), currentBridgeRequestId(currentId)
{
}

BridgeEnvelope::~BridgeEnvelope() = default;

// A missing hook reads as "not started". Lane jobs call this too, so the hook must be able to
// answer off the message thread.
bool BridgeEnvelope::teardownStarted() const
{
    return hooks.teardownStarted != nullptr && hooks.teardownStarted();
}

BridgeEnvelope::Request BridgeEnvelope::parseRequest(const juce::String& text)
{
    Request request;
    const auto read = JsonReader::readRefusingLoneSurrogates(text);
    if (read.failed())
    {
        // Even when the text does not parse, its top-level members may still be recognisable. The
        // id is used only if exactly one member has that name; with none or several it stays
        // empty.
        const auto members = JsonReader::scanTopLevelMembers(text);
        const auto ids = std::count_if(members.begin(), members.end(), [](const auto& m) { return m.name == "id"; });
        if (ids == 1)
            for (const auto& member : members)
                if (member.name == "id")
                    request.id = idText(JsonReader::rawValueText(text, member));
        request.refusal = makeEngineError(errorcode::validation, "Bridge request is not valid JSON: " + read.error);
        return request;
    }

    auto* object = read.value.getDynamicObject();
    // Valid JSON that is no object, such as 42, is not refused here: it goes on with an empty
    // method and id and is answered as a method nobody knows.
    if (object == nullptr)
        return request;

    // An id given twice has no answer the caller could match: none is echoed.
    if (read.occurrencesOf("id") > 1)
    {
        request.refusal = makeEngineError(errorcode::validation, "Bridge request gives \"id\" more than once.");
        return request;
    }
    // The id is cut from the raw text rather than taken from the parsed value, because parsing
    // would already have rounded a long number.
    if (const auto* id = read.lastMember("id"))
        request.id = idText(JsonReader::rawValueText(text, *id));
    if (read.occurrencesOf("method") > 1)
    {
        request.refusal = makeEngineError(errorcode::validation, "Bridge request gives \"method\" more than once.");
        return request;
    }
    request.method = textOf(object->getProperty("method"));
    request.params = object->getProperty("params");
    return request;
}

// Without a hook the result passes unchanged. offload calls this on a lane, dispatch on the thread
// that delivers the result.
juce::var BridgeEnvelope::shape(const juce::String& method, const juce::var& result) const
{
    return hooks.prepareResult != nullptr ? hooks.prepareResult(method, result) : result;
}

// Answers void when the window may call the method, or else the error object to send back. The
// sources are tried from the most specific down, and one that matches none of the first three
// tests is held to the plug-in window's list, so a new kind of window needs its own branch before
// that fallback.
juce::var BridgeEnvelope::gateRefusal(const juce::String& source, const Request& request) const
{
    using namespace midieditorwindow;
    // Wrapped in a function so that the hook is asked only for the two MIDI sources, which are the
    // ones that need the track ids.
    const auto trackIds = [this] {
        return hooks.midiEditorTrackIds != nullptr ? hooks.midiEditorTrackIds() : juce::Array<juce::var>();
    };

    if (isBridgeSource(source))
        return midiEditorWindowGateRefusal(request.method, request.params, trackIds());
    if (toolKindOfSource(source).isNotEmpty())
        return midiToolWindowGateRefusal(request.method, request.params, trackIds());
    if (source == "#automation-window")
    {
        if (! automationwindow::isAllowedAutomationWindowBridgeMethod(request.method))
            return bridgeErrorEnvelope("UNSUPPORTED", automationwindow::refusedFromWindowMessage());
        return {};
    }
    if (! isAllowedPluginWindowBridgeMethod(request.method))
        return makeEngineError("UNSUPPORTED", "This command is not available from a plugin window.");
    return {};
}

void BridgeEnvelope::handleBridgeMessage(const juce::Array<juce::var>& args, Completion completion,
                                         const juce::String& source, SourceAlive sourceAlive)
{
    try
    {
        const bool secondary = source.isNotEmpty();
        if (! secondary)
            sourceAlive = nullptr;
        // A window that has already gone gets no parsing, no gate and no dispatch: its request is
        // dropped before it can have an effect.
        if (! isAlive(sourceAlive))
            return;

        // There is no text to read an id from, so the answer is a plain string and not a reply
        // envelope.
        if (args.isEmpty() || ! args.getReference(0).isString())
        {
            callSafely(completion, juce::var("error: no message"));
            return;
        }

        const auto text = args.getReference(0).toString();
        // The budgets count UTF-8 bytes, not characters, so text outside ASCII reaches them
        // sooner. A text of exactly 16384 bytes still passes without the prefix; one of 16385 does
        // not.
        const auto size = JsonWriter::utf8Size(text);
        const auto refuseAsTooLarge = [&completion, &text] {
            callSafely(completion,
                       serializeBridgeResponseWithinBudget(
                           idFromHead(text), makeEngineError("PAYLOAD_TOO_LARGE",
                                               "Inline bridge request exceeded 16 KiB. Use a resource-provider read "
                                               "or native sidecar write.")));
        };
        // The prefix only decides whether the text is worth parsing.
        if (size > (hasLargeRequestPrefix(text) ? largeRequestBudgetBytes : requestBudgetBytes))
        {
            refuseAsTooLarge();
            return;
        }

        const auto request = parseRequest(text);
        // Refused before the gate and the registry, so a malformed request leaves no in-flight
        // entry behind.
        if (! request.refusal.isVoid())
        {
            if (isAlive(sourceAlive))
                callSafely(completion, serializeBridgeResponseWithinBudget(request.id, request.refusal));
            return;
        }
        // The large budget belongs to the method that runs, which must be the
        // one the prefix names.
        if (size > requestBudgetBytes && ! text.startsWith("{\"method\":\"" + request.method + "\""))
        {
            refuseAsTooLarge();
            return;
        }

        if (secondary)
        {
            // The gate must come before the hold-back and both dispatch paths, since nothing after
            // this point checks which window is calling.
            const auto refusal = gateRefusal(source, request);
            if (! refusal.isVoid())
            {
                if (isAlive(sourceAlive))
                    callSafely(completion, serializeBridgeResponseWithinBudget(request.id, refusal));
                return;
            }
        }
        else if (request.id.isNotEmpty())
        {
            const auto now = hooks.now != nullptr ? hooks.now() : InFlightRegistry::monotonicMillis();
            // track takes the completion and returns the one to use from here on. Each later reply
            // to this request has to go through the returned function. A main-page request without
            // an id cannot be tracked and keeps its own completion.
            completion = registry.track(request.id, request.method, request.params, now, std::move(completion),
                                        hooks.registryAccess);
            if (hooks.startPendingReportTimer != nullptr)
                hooks.startPendingReportTimer();
        }

        // Code that runs inside this call can read the id of the request it serves; the previous
        // value returns on every way out, exceptions included. A secondary window's id is hidden
        // because only main-page ids are registered. The scope has ended by the time a held-back
        // function runs, so that path sets its own.
        const juce::ScopedValueSetter<juce::String> idScope(currentBridgeRequestId,
                                                            secondary ? juce::String() : request.id);

        if (isDeferredDuringExternalEditorCall(request.method) && hooks.deferWhileExternalEditorCallIsActive != nullptr)
        {
            std::weak_ptr<int> alive = lifetime;
            // Everything is captured by copy, since the hook may answer false and the request then
            // continues below with the same completion.
            auto heldBack = [this, alive, request, completion, source, sourceAlive] {
                if (alive.expired())
                    return;
                dispatchAfterExternalEditorCall(request.method, request.params, request.id, completion, source,
                                                sourceAlive);
            };
            if (hooks.deferWhileExternalEditorCallIsActive(std::move(heldBack)))
                return;
        }

        // Tested after the hold-back, and the last point where teardown is answered with an error.
        // The later checks in dispatch, in the lane job and in the held-back path drop the request
        // silently.
        if (teardownStarted())
        {
            if (isAlive(sourceAlive))
                callSafely(completion, serializeBridgeResponseWithinBudget(
                                           request.id, makeEngineError("SHUTTING_DOWN",
                                                                       "The application is shutting down.")));
            return;
        }

        if (isOffloadableMethod(request.method))
        {
            offload(request, completion, source, sourceAlive);
            return;
        }

        dispatch(request, completion, source, sourceAlive);
    }
    catch (...)
    {
        // Dispatchers answer with error objects; an escaping exception is a
        // fault somewhere below, and the page must not see it as a crash.
        juce::Logger::writeToLog("[Tarnvelle][bridge] request handling threw an exception");
    }
}

// Time has passed since the request was accepted, so teardown and the caller's window are checked
// again. The parsing, gate and registration are not repeated: the completion passed in is already
// the tracked one. It goes straight to dispatch because no method in the hold-back set is also in
// the offloadable set.
void BridgeEnvelope::dispatchAfterExternalEditorCall(const juce::String& method, const juce::var& params,
                                                     const juce::String& id, Completion completion,
                                                     const juce::String& source, SourceAlive sourceAlive)
{
    try
    {
        if (teardownStarted() || ! isAlive(sourceAlive))
            return;

        // Another editor call may have begun meanwhile, so the request is offered again and can be
        // held back more than once.
        if (hooks.deferWhileExternalEditorCallIsActive != nullptr)
        {
            std::weak_ptr<int> alive = lifetime;
            auto heldBack = [this, alive, method, params, id, completion, source, sourceAlive] {
                if (alive.expired())
                    return;
                dispatchAfterExternalEditorCall(method, params, id, completion, source, sourceAlive);
            };
            if (hooks.deferWhileExternalEditorCallIsActive(std::move(heldBack)))
                return;
        }

        const juce::ScopedValueSetter<juce::String> idScope(currentBridgeRequestId,
                                                            source.isEmpty() ? id : juce::String());
        // The braces follow the field order of Request, with the id before the params, unlike this
        // function's own parameters.
        dispatch({ method, id, params, {} }, completion, source, sourceAlive);
    }
    catch (...)
    {
        juce::Logger::writeToLog("[Tarnvelle][bridge] a held-back request threw an exception");
    }
}

// Offers the request to the asynchronous dispatcher first. If that answers true, the reply is its
// duty through asyncCompletion; if false, the synchronous dispatcher runs and the reply is sent
// before this returns.
void BridgeEnvelope::dispatch(const Request& request, const Completion& completion, const juce::String& source,
                              const SourceAlive& sourceAlive)
{
    std::weak_ptr<int> alive = lifetime;
    // Copies the method and id because the request is only a reference and may be gone when the
    // result arrives.
    auto asyncCompletion = [this, alive, method = request.method, id = request.id, completion,
                            sourceAlive](const juce::var& result) {
        if (alive.expired() || teardownStarted() || ! isAlive(sourceAlive))
            return;
        callSafely(completion, serializeBridgeResponseWithinBudget(id, shape(method, result)));
    };

    if (hooks.tryDispatchAsync != nullptr
        && hooks.tryDispatchAsync(request.method, request.params, std::move(asyncCompletion), source))
        return;

    const auto result = hooks.dispatchCommand != nullptr
                            ? hooks.dispatchCommand(request.method, request.params, source)
                            : juce::var(unknownMethodText(request.method));
    // The command itself may have closed the calling window, and shaping runs another hook after
    // it, so the window is checked before and after that step.
    if (! isAlive(sourceAlive))
        return;

    const auto reply = serializeBridgeResponseWithinBudget(request.id, shape(request.method, result));
    if (isAlive(sourceAlive))
        callSafely(completion, reply);
}

// Runs the synchronous dispatcher on a lane, and shapes and serialises there too, which leaves
// only the completion call for the message thread. The asynchronous dispatcher is not asked on
// this path.
void BridgeEnvelope::offload(const Request& request, const Completion& completion, const juce::String& source,
                             const SourceAlive& sourceAlive)
{
    std::weak_ptr<int> alive = lifetime;
    auto job = [this, alive, request, completion, source, sourceAlive] {
        // Runs on the lane. The envelope outlives the lanes (the window
        // destroys its lanes, which waits for their jobs, before the envelope).
        try
        {
            // A job still waiting in its lane when teardown begins ends here without running its
            // command.
            if (alive.expired() || teardownStarted())
                return;

            const auto result = hooks.dispatchCommand != nullptr
                                    ? hooks.dispatchCommand(request.method, request.params, source)
                                    : juce::var(unknownMethodText(request.method));
            const auto reply = serializeBridgeResponseWithinBudget(request.id, shape(request.method, result));

            // sourceAlive is asked only inside the posted function, so the window's state is read
            // on the message thread. That function does not capture the envelope itself and needs
            // just the weak pointer to learn whether it still exists.
            if (hooks.postToMessageThread != nullptr)
                hooks.postToMessageThread([alive, completion, sourceAlive, reply] {
                    if (alive.expired() || ! isAlive(sourceAlive))
                        return;
                    callSafely(completion, reply);
                });
        }
        catch (...)
        {
            juce::Logger::writeToLog("[Tarnvelle][bridge] a lane job threw an exception");
        }
    };

    // Only main-page ids are registered; a secondary window reusing one must not take over its entry.
    auto queued = registry.laneJob(source.isEmpty() ? request.id : juce::String(), BridgeWorkerPools::laneNameOf(request.method), std::move(job));
    if (hooks.queueOnLane != nullptr)
        hooks.queueOnLane(BridgeWorkerPools::laneFor(request.method), std::move(queued));
}
} // namespace tarnvelle::bridge
