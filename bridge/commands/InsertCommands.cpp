/*
 * Serves insert requests, from listing and editing to creating plug-ins, by checking parameters,
 * calling the insert manager and pushing the refreshed lists. Creation is split in two: the
 * request is queued and answered at once with an id, then a later step loads the plug-in and
 * reports success, failure or cancellation as an event. Queued steps hold a weak token and the
 * edit generation, so they stop when this object is gone or the session has changed. Large answers
 * are stored as resources and returned by path. Captured plug-in states are written beside the
 * project before the insert data refers to them.
 */
#include "bridge/commands/InsertCommands.h"

#include "diagnostics/DiagnosticManager.h"
#include "engine/EngineManager.h"
#include "errors/BridgeErrors.h"
#include "plugins/builtin/PluginTelemetry.h"
#include "plugins/inserts/InsertManager.h"
#include "requests/RequestParameters.h"

#include <juce_events/juce_events.h>

#include <cmath>

namespace tarnvelle::commands
{
// Everything a queued creation needs, copied by value into the callbacks because the request's
// parameters are gone by the time they run.
struct CreationRequest
{
    // The engine's edit generation when the request came in; a different number later means the
    // session changed and the creation is cancelled.
    int editGeneration = 0;
    juce::String trackId, pluginType, insertId;
    // Stays -1 when the page names no slot; the choice is then left to the insert manager.
    int slotIndex = -1;
    juce::var externalStateRef, resolveHints, keepWhenUnavailable;
};

namespace
{
// Shorthand for the JSON replies and events here. The returned var owns the reference-counted
// object, and a key listed twice would keep its last value.
juce::var object(std::initializer_list<std::pair<const char*, juce::var>> members)
{
    auto* o = new juce::DynamicObject();
    for (const auto& [key, value] : members)
        o->setProperty(key, value);
    return juce::var(o);
}

// The checked reading of an integer whose callee limits it anyway: a value
// beyond int is taken as its end, a value of the wrong type is refused.
int integerOf(requests::RequestParameters& p, const char* key, int fallback)
{
    return p.clampedInteger(key, fallback);
}

// A list of ids: texts only, so that no object becomes an id "Object 0x...".
void refuseNonTextElements(requests::RequestParameters& p, const char* key)
{
    // A missing value or one that is not an array passes, so callers that need a list check that
    // themselves. Reading stops at the first bad element, whose zero-based index goes into the
    // message: the third one is reported as [2].
    if (const auto* list = p.value(key).getArray())
        for (int i = 0; i < list->size(); ++i)
            if (! list->getReference(i).isString())
            {
                p.refuse(p.nameOf(key) + "[" + juce::String(i) + "] must be a string");
                return;
            }
}

// The insert manager's calls signal "nothing found" with such a value, which callers here turn
// into an error reply.
bool isVoidResult(const juce::var& result)
{
    return result.isVoid() || result.isUndefined();
}

int utf8Size(const juce::var& payload)
{
    // Measures the single-line JSON form in bytes, not characters, since the payload limit is a
    // byte limit.
    return (int) juce::JSON::toString(payload, true).getNumBytesAsUTF8();
}

// The ellipsis comes on top of the limit: 300 characters cut at 120 become 121. Cutting that
// result again at 120 gives the same text, so repeated passes do no further harm.
juce::String cut(const juce::String& text, int limit)
{
    return text.length() > limit ? text.substring(0, limit) + juce::String::charToString((juce::juce_wchar) 0x2026) : text;
}

// Also the start of the "and N more" marker, by which a later shrinking pass recognises a list
// that was already shortened.
const juce::String ellipsis = juce::String::charToString((juce::juce_wchar) 0x2026);
} // namespace

// The token holds a pointer to this object, not just a flag, so a queued callback can both test
// for it and reach it.
InsertCommands::InsertCommands(InsertManager& m, EngineManager& e, Hooks h)
    : inserts(m), engine(e), hooks(std::move(h)), alive(std::make_shared<InsertCommands*>(this))
{
}

// Clearing the pointer covers a callback that still holds a locked token; those that lock later
// find the token itself gone.
InsertCommands::~InsertCommands()
{
    *alive = nullptr;
}

juce::String InsertCommands::generateInsertId()
{
    // Joins the time in milliseconds with a random 32-bit number in hex, so two ids made in the
    // same millisecond still differ in all likelihood. The detour through an unsigned type keeps
    // negative numbers short: -1 becomes "ffffffff", not sixteen digits.
    return "ins-" + juce::String(juce::Time::currentTimeMillis()) + "-"
           + juce::String::toHexString((juce::int64) (juce::uint32) juce::Random::getSystemRandom().nextInt()).toLowerCase();
}

// The methods without parameters and those that read their own come first; from the "insertId"
// reading on, every method has a checked insert id. The source is empty for the main page and an
// insert id for a plug-in window.
juce::var InsertCommands::dispatch(const juce::String& method, const juce::var& params, const juce::String& source)
{
    if (method == "inserts.getAvailablePlugins" || method == "inserts.getAvailablePluginsPage")
        return availablePlugins(method == "inserts.getAvailablePlugins");
    if (method == "inserts.getAll")
        return hooks.storeSnapshot ? hooks.storeSnapshot(inserts.getAllInserts()) : inserts.getAllInserts();
    if (method == "inserts.getParameterSchema")
        return parameterSchema(params);
    if (method == "inserts.create")
        return create(params);

    // Every other method reads its parameters first; a refused parameter
    // answers before anything is called or pushed.
    requests::RequestParameters p(params);
    if (method == "inserts.refreshProcessors")
    {
        const auto ids = p.value("insertIds");
        // The upper bound limits the work of one request: 32 ids pass, 33 are refused as a whole
        // and not shortened.
        if (! ids.isArray() || ids.size() > 32)
            return makeEngineError("VALIDATION", "insertIds must be an array of at most 32 IDs");
        refuseNonTextElements(p, "insertIds");
        if (p.refused())
            return p.refusal();
        const auto result = inserts.refreshExternalPluginProcessors(ids);
        return hooks.storeSnapshot ? hooks.storeSnapshot(result) : result;
    }
    if (method == "inserts.unsubscribeTelemetry")
    {
        const auto subscriptionId = p.text("subscriptionId");
        if (p.refused())
            return p.refusal();
        // Where the hooks manage subscriptions, the local set is not touched; it serves only when
        // they are not set. The answer is true even for an id that is not known.
        if (hooks.unsubscribeTelemetry != nullptr)
            hooks.unsubscribeTelemetry(subscriptionId);
        else
            telemetrySubscriptions.erase(subscriptionId);
        return true;
    }

    const auto insertId = p.text("insertId");
    if (p.refused())
        return p.refusal();
    auto pushList = [this] {
        if (hooks.pushInsertList)
            hooks.pushInsertList();
    };
    // A plug-in window acts only on its own insert.
    auto foreignWindow = [&source, &insertId] { return source.isNotEmpty() && source != insertId; };
    // Built ahead because several branches return it; being built does not mean the request was
    // refused.
    const auto ownInsertOnly = makeEngineError("VALIDATION", "insertId must name the plug-in window's own insert");

    if (method == "inserts.getById")
        return inserts.getInsertById(insertId);
    if (method == "inserts.getNoteNames")
    {
        const auto names = inserts.getInsertNoteNames(insertId);
        return names.isObject() ? names : makeEngineError("NOT_FOUND", "Loaded external insert not found");
    }
    if (method == "inserts.openEditor")
    {
        DiagnosticManager::instance().notePluginAction(
            "native.inserts.openEditor", DiagnosticManager::pluginBreadcrumbDetailsForInsert(inserts.getInsertById(insertId), insertId));
        return object({ { "opened", inserts.openInsertEditor(insertId) } });
    }
    // The registry knows an insert only between queuing and the end of its creation, as
    // runCreation and cancelCreation erase the entry.
    if (method == "inserts.getCreateStatus")
        return object({ { "insertId", insertId }, { "status", registry.status(insertId) } });
    if (method == "inserts.delete")
    {
        // Noted before the plug-in is torn down, so a crash there is blamed on it.
        DiagnosticManager::instance().notePluginAction(
            "native.inserts.delete", DiagnosticManager::pluginBreadcrumbDetailsForInsert(inserts.getInsertById(insertId), insertId));
        // A failed delete returns before the pushes, so the lists are sent only after a real
        // change.
        if (! inserts.deleteInsert(insertId))
            return makeEngineError("NOT_FOUND", "Insert not found");
        pushList();
        if (hooks.pushTrackList)
            hooks.pushTrackList();
        return object({ { "success", true }, { "insertId", insertId } });
    }
    if (method == "inserts.setAutomationEnabledParams")
    {
        const auto ids = params.getProperty("parameterIds", {});
        if (foreignWindow())
            return ownInsertOnly;
        // The list is pushed before the result is judged, so the page is refreshed even if the
        // insert was not found.
        const auto result = inserts.setAutomationEnabledParams(insertId, ids);
        pushList();
        return orNotFound(result, "Insert");
    }
    if (method == "inserts.setKeyInput")
    {
        juce::String error;
        const auto result = inserts.setInsertKeyInput(insertId, params.getProperty("keyInput", {}), error);
        // The manager reports a refused key input through the error text and a missing insert
        // through the result. The error is tested first, and then nothing is pushed.
        if (error.isNotEmpty())
            return makeEngineError("VALIDATION", error);
        pushList();
        return orNotFound(result, "Insert");
    }
    if (method == "inserts.automationRequest")
    {
        // An empty insert id gets the same refusal as a foreign one. Otherwise the parameters are
        // passed on to the page unchanged, and the insert itself is not touched.
        if (insertId.isEmpty() || foreignWindow())
            return ownInsertOnly;
        if (hooks.push)
            hooks.push("insertAutomationRequest", params);
        return true;
    }
    if (method == "inserts.subscribeTelemetry")
    {
        refuseNonTextElements(p, "kinds");
        if (p.refused())
            return p.refusal();
        // The names become one number that combines the kinds; 0 means none was recognised and is
        // refused below, so no subscription exists that could deliver nothing.
        const auto kinds = telemetry::kindsFromNames(p.value("kinds"));
        if (insertId.isEmpty() || kinds == 0)
            return makeEngineError("VALIDATION", "insertId and at least one telemetry kind are required");
        if (hooks.subscribeTelemetry != nullptr)
            return object({ { "subscriptionId", hooks.subscribeTelemetry(insertId, kinds, source) } });
        // The counter grows with each subscription, so an id is not handed out again after it was
        // cancelled.
        const auto id = "telemetry-" + juce::String(nextSubscription++);
        telemetrySubscriptions.insert(id);
        return object({ { "subscriptionId", id } });
    }
    if (method == "inserts.setBypass")
    {
        // A missing "bypassed" counts as false and so switches the bypass off.
        const bool bypassed = params.getProperty("bypassed", false);
        if (foreignWindow())
            return ownInsertOnly;
        const auto result = inserts.setInsertBypass(insertId, bypassed);
        pushList();
        return orNotFound(result, "Insert");
    }
    if (method == "inserts.setParameter")
    {
        // Only an absent "value" becomes 0.0; a null that was sent explicitly is handed to the
        // manager as it is.
        const auto value = params.getDynamicObject() != nullptr && params.getDynamicObject()->hasProperty("value")
                               ? params.getProperty("value", {})
                               : juce::var(0.0);
        const auto paramId = p.text("paramId");
        if (p.refused())
            return p.refusal();
        if (foreignWindow())
            return ownInsertOnly;
        const auto result = inserts.setInsertParameter(insertId, paramId, value);
        pushList();
        // A void result does not tell whether the insert or the parameter is missing, so the
        // message names both.
        if (isVoidResult(result))
            return makeEngineError("VALIDATION", "Insert or parameter not found");
        return result;
    }
    if (method == "inserts.move")
    {
        // A missing index means slot 0, unlike in create, where it means -1.
        const int slot = integerOf(p, "newSlotIndex", 0);
        if (p.refused())
            return p.refusal();
        juce::String error;
        const auto result = inserts.moveInsert(insertId, slot, error);
        if (error.isNotEmpty())
            return makeEngineError("VALIDATION", error);
        pushList();
        return orNotFound(result, "Insert");
    }
    if (method == "inserts.transfer")
    {
        const int slot = integerOf(p, "newSlotIndex", 0);
        const auto trackId = p.text("newTrackId");
        if (p.refused())
            return p.refusal();
        juce::String error;
        // The error text reports a refused transfer; without one, a missing result means that the
        // insert or the target track was not found.
        const auto result = inserts.transferInsert(insertId, trackId, slot, error);
        if (error.isNotEmpty())
            return makeEngineError("VALIDATION", error);
        pushList();
        return orNotFound(result, "Insert or target track");
    }
    return "error: unknown inserts method: " + method;
}

//==============================================================================
juce::var InsertCommands::create(const juce::var& params)
{
    // Refused before anything is queued: a plug-in type read from an object
    // would start loading a plug-in named "Object 0x...".
    requests::RequestParameters p(params);
    CreationRequest request;
    // Taken while the request is handled, before the queue, so any session change after this point
    // is noticed by the two comparisons later on.
    request.editGeneration = engine.editGeneration;
    request.trackId = p.text("trackId");
    request.pluginType = p.text("pluginType");
    request.slotIndex = integerOf(p, "slotIndex", -1);
    request.insertId = p.text("insertId");
    // One test after all four readings is enough, because the reader remembers a refusal. It has
    // to come before the id is generated and the callback posted.
    if (p.refused())
        return p.refusal();
    request.externalStateRef = params.getProperty("externalStateRef", {});
    request.resolveHints = params.getProperty("resolveHints", {});
    request.keepWhenUnavailable = params.getProperty("keepWhenUnavailable", {});
    // Noted before loading starts, so the breadcrumb is already there if the plug-in crashes.
    DiagnosticManager::instance().notePluginAction(
        "native.inserts.create", DiagnosticManager::pluginBreadcrumbDetails({}, {}, request.pluginType, request.insertId));
    // The id must exist now, as the reply carries it and the later event is matched to the request
    // by it.
    if (request.insertId.isEmpty())
        request.insertId = generateInsertId();

    // Posted instead of run, so the page gets the "loading" reply without waiting for the plug-in.
    // The weak pointer keeps the queue from prolonging the token's life.
    juce::MessageManager::callAsync([weak = std::weak_ptr<InsertCommands*>(alive), request] {
        auto token = weak.lock();
        if (token == nullptr || *token == nullptr)
            return;
        auto& self = **token;
        if (self.hooks.isShuttingDown && self.hooks.isShuttingDown())
            return;
        // The session may have changed while the callback waited in the queue; the track id could
        // then belong to a session that is no longer open.
        if (request.editGeneration != self.engine.editGeneration)
        {
            self.cancelCreation(request);
            return;
        }
        // The step locks the token once more instead of using self, because a deferred step may
        // run long after this callback has returned.
        auto step = [weak, request] {
            auto again = weak.lock();
            if (again != nullptr && *again != nullptr)
                (*again)->runCreation(request);
        };
        // A true result means the manager has taken the step and will run it later; with false it
        // is run here, so it is not started twice.
        if (! self.inserts.deferWhileExternalEditorCallIsActive(step))
            step();
    });
    registry.queued(request.insertId);
    return object({ { "loading", true }, { "pluginType", request.pluginType }, { "insertId", request.insertId } });
}

// Uses the same event name as a failure, so the page has one place to end its loading state;
// "status" and "cancelled" tell the two apart. The registry entry goes first, so a status query
// made on the event no longer finds the creation pending.
void InsertCommands::cancelCreation(const CreationRequest& request)
{
    registry.erase(request.insertId);
    if (hooks.push)
        hooks.push("insertCreationFailed", object({ { "insertId", request.insertId },
                                                    { "status", "cancelled" },
                                                    { "pluginType", request.pluginType },
                                                    { "message", "Insert creation was cancelled because the session changed." },
                                                    { "cancelled", true } }));
}

void InsertCommands::runCreation(const CreationRequest& request)
{
    if (hooks.isShuttingDown && hooks.isShuttingDown())
        return;
    // Compared again because the step may have been deferred since the first comparison.
    if (request.editGeneration != engine.editGeneration)
    {
        cancelCreation(request);
        return;
    }
    // Set before the call that may take long, so that a status query can tell loading from
    // waiting.
    registry.creating(request.insertId);
    const auto result = inserts.createInsert(request.trackId, request.pluginType, request.slotIndex, request.insertId,
                                             request.externalStateRef, request.resolveHints, std::nullopt, request.keepWhenUnavailable);
    // Asked again after the creation, since the shutdown may have begun in the meantime; then no
    // event is sent.
    if (hooks.isShuttingDown && hooks.isShuttingDown())
        return;
    registry.erase(request.insertId);

    juce::String message, kind;
    // An object alone does not mean success: if it carries a "creationError", the creation counts
    // as failed. A void result has no text of its own and gets a general message.
    if (result.getDynamicObject() != nullptr)
    {
        message = result.getProperty("creationError", "").toString();
        kind = result.getProperty("failureKind", "").toString();
    }
    else if (isVoidResult(result))
    {
        message = "The plugin could not be created.";
    }
    if (kind.isEmpty())
        kind = "internal";

    // The empty message is the only sign of success, so every failure above has to set one.
    if (message.isEmpty())
    {
        if (hooks.push)
            hooks.push("insertCreationSucceeded", object({ { "insertId", request.insertId }, { "status", "created" } }));
    }
    else
    {
        auto payload = object({ { "insertId", request.insertId },
                                { "status", "failed" },
                                { "pluginType", request.pluginType },
                                { "message", message },
                                { "failureKind", kind } });
        // Copied only when the manager returned an object; a key it lacks is then added with a
        // void value.
        if (result.getDynamicObject() != nullptr)
            for (const auto* key : { "pluginName", "requestedPluginId", "attempts" })
                payload.getDynamicObject()->setProperty(key, result.getProperty(key, {}));
        if (hooks.push)
            hooks.push("insertCreationFailed", shrinkFailedPayload(payload));
    }
    // Sent after either outcome and after the event, so the page knows what became of its request
    // before the new list arrives.
    if (hooks.pushInsertList)
        hooks.pushInsertList();
}

// Shortens a failure event step by step until it fits the byte limit, and returns it unchanged if
// it already does. The first pass keeps the most text, and each later pass works on the result of
// the one before.
juce::var InsertCommands::shrinkFailedPayload(const juce::var& original)
{
    if (utf8Size(original) <= maxFailedPayloadBytes || original.getDynamicObject() == nullptr)
        return original;
    // Works on a clone, because a juce::var shares its object and changes would otherwise show in
    // the caller's payload.
    juce::var payload(original.getDynamicObject()->clone().get());
    auto* o = payload.getDynamicObject();
    // Message limits in characters; each attempt gets a quarter of them, so 500, 125 and 30.
    for (const int limit : { 2000, 500, 120 })
    {
        o->setProperty("message", cut(o->getProperty("message").toString(), limit));
        if (const auto* attempts = o->getProperty("attempts").getArray())
        {
            // Counts the attempts left out beyond the first eight: with 12 attempts, eight stay
            // and the ninth entry says "and 4 more".
            int left = attempts->size() - 8;
            // On a second pass the list has nine entries, the last being the marker. Its number is
            // read back, so the text still says 4 and not 1.
            if (attempts->size() == 9 && attempts->getReference(8).toString().startsWith(ellipsis + " and "))
                left = attempts->getReference(8).toString().fromFirstOccurrenceOf(ellipsis + " and ", false, false).getIntValue();
            juce::Array<juce::var> rebuilt;
            for (int i = 0; i < juce::jmin(8, attempts->size()); ++i)
                rebuilt.add(cut(attempts->getReference(i).toString(), limit / 4));
            if (attempts->size() > 8)
                rebuilt.add(ellipsis + " and " + juce::String(left) + " more");
            // Has to come after the last use of attempts, because replacing the property releases
            // the array it points into.
            o->setProperty("attempts", rebuilt);
        }
        if (utf8Size(payload) <= maxFailedPayloadBytes)
            return payload;
    }
    // Last resort when even the third pass is too large: the attempts go entirely and the names
    // are cut as well. The size is not measured again.
    o->removeProperty("attempts");
    o->setProperty("message", cut(o->getProperty("message").toString(), 120));
    // The test for the key keeps this step from adding fields that the payload never had.
    for (const auto* key : { "pluginName", "requestedPluginId", "pluginType" })
        if (o->hasProperty(key))
            o->setProperty(key, cut(o->getProperty(key).toString(), 200));
    return payload;
}

//==============================================================================
juce::var InsertCommands::availablePlugins(bool deprecated)
{
    // The stamp tells whether the catalog may have changed. Without the hook it stays at 0, 0, so
    // the catalog is built on the first request and then reused.
    const auto now = hooks.catalogStamp ? hooks.catalogStamp() : std::pair<int, int> { 0, 0 };
    if (now != stamp || catalogPath.isEmpty())
    {
        const auto catalog = inserts.getAvailablePlugins();
        stamp = now;
        catalogTotal = catalog.isArray() ? catalog.size() : 0;
        // Numbers the locally made path; with a store, the number is replaced by the one in the
        // store's path.
        ++catalogRevision;
        const auto text = juce::JSON::toString(catalog, false);
        if (hooks.storeCatalog)
        {
            // The store numbers its revisions; the path carries the number.
            catalogPath = hooks.storeCatalog(text);
            // Takes what follows the last hyphen and reads its leading digits: a path ending in
            // "-7.json" gives 7.
            catalogRevision = catalogPath.fromLastOccurrenceOf("-", false, false).getIntValue();
        }
        else
        {
            catalogPath = "tarnvelle/plugin-catalog/available-" + juce::String(catalogRevision) + ".json";
        }
    }
    auto reply = object({ { "revision", catalogRevision }, { "resourcePath", catalogPath }, { "total", catalogTotal } });
    if (deprecated)
        reply.getDynamicObject()->setProperty("deprecated", true);
    return reply;
}

juce::var InsertCommands::parameterSchema(const juce::var& params)
{
    requests::RequestParameters p(params);
    // Cut to 256 characters without an error, so an overlong search still gets an answer.
    const auto query = p.text("query").substring(0, 256);
    refuseNonTextElements(p, "parameterIds");
    juce::StringArray ids;
    if (const auto* list = p.value("parameterIds").getArray())
        for (const auto& element : *list)
        {
            // The limit counts the distinct, non-empty ids kept so far, so duplicates do not use
            // it up. Ids beyond 500 are dropped, not refused.
            if (ids.size() >= 500)
                break;
            const auto id = element.toString().substring(0, 500);
            if (id.isNotEmpty())
                ids.addIfNotAlreadyThere(id);
        }
    // Only a real boolean true counts; 1 or "true" leaves the identity out.
    const auto& identityFlag = params.getProperty("includePluginIdentity", {});
    const bool includeIdentity = identityFlag.isBool() && (bool) identityFlag;
    const int limit = integerOf(p, "limit", 0);
    const int offset = integerOf(p, "offset", 0);
    const auto insertId = p.text("insertId");
    // Refusals from every reading above are answered here together, before the plug-in is asked.
    if (p.refused())
        return p.refusal();

    const auto schema = inserts.getInsertParameterSchema(insertId, query, ids, offset, limit, includeIdentity);
    if (isVoidResult(schema))
        return makeEngineError("NOT_FOUND", "Loaded external insert not found");
    const auto text = juce::JSON::toString(schema, false);
    const auto bytes = (juce::int64) text.getNumBytesAsUTF8();
    // A page of exactly the limit still passes. A larger one is refused and not cut, as cut JSON
    // could not be parsed; the caller can ask for fewer parameters.
    if (bytes > maxSchemaPageBytes)
        return makeEngineError("PAYLOAD_TOO_LARGE", "Requested parameter schema page is too large");
    // A new identifier for each page keeps one answer from replacing another that the page has not
    // fetched yet.
    const auto path = "tarnvelle/plugin-parameter-schema/schema-" + juce::Uuid().toString() + ".json";
    // A missing hook and a store that declines get the same answer, so a path is returned only if
    // its page was stored.
    if (hooks.storeSchemaPage == nullptr || ! hooks.storeSchemaPage(path, text))
        return makeEngineError("INVALID_STATE", "Parameter schema resource cache is busy");
    // Offset, limit and total come from the schema and not from the request, so the caller pages
    // on with the values that were actually applied.
    return object({ { "resourcePath", path },
                    { "byteSize", bytes },
                    { "insertId", schema.getProperty("insertId", {}) },
                    { "schemaRevision", schema.getProperty("schemaRevision", {}) },
                    { "total", schema.getProperty("total", {}) },
                    { "offset", schema.getProperty("offset", {}) },
                    { "limit", schema.getProperty("limit", {}) } });
}

//==============================================================================
InsertCommands::SaveOutcome InsertCommands::writeCapturedStates(const juce::String& projectPath, juce::var insertJson,
                                                                const std::vector<Capture>& captures)
{
    SaveOutcome outcome;
    // A failure applies to the whole save: the references gathered so far are dropped and every
    // captured insert is listed as failed, including those whose files were already written.
    auto fail = [&](const juce::String& text) {
        outcome.result = makeEngineError("IO", text.isNotEmpty() ? text : juce::String("Failed to persist external plugin state."));
        outcome.written.clear();
        for (const auto& capture : captures)
            outcome.failedIds.add(capture.insertId);
        return outcome;
    };
    // Checked before a File is built from the path and before anything is written. With a valid
    // path and no captures, the insert data comes back unchanged.
    if (projectPath.isEmpty() || ! juce::File::isAbsolutePath(projectPath))
        return fail("No active project path for external plugin state.");
    const juce::File projectFile(projectPath);

    for (const auto& capture : captures)
    {
        juce::String error;
        if (! InsertManager::writeExternalPluginStateSidecar(capture.blob, projectFile, error))
            return fail(error.isNotEmpty() ? error : "Failed to persist external plugin state for " + capture.insertId);
        // Made only after the state file was written, so the insert data does not refer to a state
        // whose writing failed.
        const auto reference = plugin_state::makeReference(capture.blob);
        juce::DynamicObject* target = nullptr;
        // The insert data may be a list of inserts or a single one; both are searched by id. If
        // none matches, target stays null and the save fails.
        if (auto* list = insertJson.getArray())
        {
            for (auto& element : *list)
                if (element.getProperty("id", {}).toString() == capture.insertId)
                    target = element.getDynamicObject();
        }
        else if (insertJson.getProperty("id", {}).toString() == capture.insertId)
        {
            target = insertJson.getDynamicObject();
        }
        if (target == nullptr)
            return fail("Could not attach external plugin state reference for " + capture.insertId);
        // Taking insertJson by value does not copy its objects, since a juce::var shares them, so
        // the reference also appears in the caller's data.
        target->setProperty("externalStateRef", reference);
        outcome.written[capture.insertId] = reference;
    }
    outcome.result = insertJson;
    return outcome;
}
} // namespace tarnvelle::commands
