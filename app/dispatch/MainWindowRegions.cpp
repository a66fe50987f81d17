#include "app/window/MainWindow.h"

#include "engine/EngineManager.h"
#include "errors/BridgeErrors.h"
#include "platform/JsonWriter.h"
#include "requests/RequestParameters.h"
#include "timeline/RegionManager.h"

#include <cmath>
#include <limits>

// The "regions." and "clips." commands: each reads its parameters through the
// checked reader with fixed defaults, calls one region-manager operation,
// pushes the region list after an edit and shapes the reply. A refused
// parameter answers before anything changes. Message thread only.
namespace
{
using tarnvelle::makeEngineError;
using tarnvelle::orNotFound;
using tarnvelle::requests::maxTimelineMillis;
using tarnvelle::requests::maxTimelineTicks;
using tarnvelle::requests::RequestParameters;

// Elements that are no text name nothing, like an empty text.
juce::StringArray textListOf(const RequestParameters& params, const char* key)
{
    juce::StringArray list;
    if (const auto* array = params.value(key).getArray())
        for (const auto& item : *array)
            list.add(tarnvelle::requests::textOf(item).value_or(juce::String()));
    return list;
}

// A region lies on the timeline and does not end before it starts.
void checkRange(RequestParameters& params, double startTicks, double endTicks)
{
    if (startTicks < 0.0)
        params.refuse("Region start must not be negative");
    else if (endTicks < startTicks)
        params.refuse("Region end must not be before its start");
}

// A region's name as shown on it: optional, one line, and short enough to show.
juce::String regionName(RequestParameters& params)
{
    const auto name = params.text("name").trim();
    if (name.length() > 200)
        params.refuse("A region name is at most 200 characters");
    else if (name.containsAnyOf("\r\n\t"))
        params.refuse("A region name is one line");
    return name;
}

// The edits "regions.batch" carries: every synchronous edit of one or more
// regions (the list reads, jobs and batches are not among them).
bool isBatchableRegionEdit(const juce::String& method)
{
    static const juce::StringArray names { "regions.create", "regions.createMidi", "regions.delete", "regions.split",
                                           "regions.transfer", "regions.move", "regions.moveBatch", "regions.setFade",
                                           "regions.setCrossfade", "regions.setGain", "regions.setColor",
                                           "regions.setLinkGroup", "regions.setMute", "regions.setLoop",
                                           "regions.setClipId", "regions.setRealTimeProperties", "regions.selectMidiTake",
                                           "regions.setMidiNotes", "regions.setMidiControllers", "regions.appendMidiNotes",
                                           "regions.upsertMidiNotes", "regions.deleteMidiNotes", "regions.setPlaybackMidi",
                                           "regions.restoreDeleted" };
    return names.contains(method);
}

// While a batch runs its calls push nothing and shape no snapshot: the batch
// pushes the list once at its end and answers each call in a word. Message
// thread only.
int regionBatchDepth = 0;

// A call of a batch answered in a word: true when it did what it asked, null
// when what it names was not found, else its refusal as it stands.
juce::var batchResultOf(const juce::var& reply)
{
    if (reply.isVoid() || reply.isUndefined())
        return {};
    if (reply.isString() && reply.toString().startsWithIgnoreCase("error"))
        return reply;
    if (auto* object = reply.getDynamicObject(); object != nullptr && object->hasProperty("error"))
        return reply;
    return true;
}
} // namespace

juce::var MainWindow::dispatchRegions(const juce::String& method, const juce::var& params)
{
    auto& engine = engineManager;
    const auto toTicks = [&engine](double s) { return engine.timeToTicks(audioengine::TimePosition::fromSeconds(s)); };
    const auto toSeconds = [&engine](double ticks) { return engine.ticksToTime(ticks); };
    RequestParameters p(params);
    // Positions have no lower bound here: a region's own range check refuses
    // a negative start, and offsets and durations below 0 mean none.
    const auto position = [&](const char* ticksKey, const char* millisKey) {
        return p.ticks(ticksKey, millisKey, toTicks, std::numeric_limits<double>::lowest());
    };
    const auto durationMs = [&](const char* ticksKey, const char* millisKey, double fallback) {
        return p.durationMillis(ticksKey, millisKey, toSeconds, fallback);
    };
    // Stored loop lengths keep a negative value, which means none.
    const auto loopLength = [&](const char* key, double limit) { return p.number(key, 0.0, -limit, limit); };
    const auto push = [this] {
        if (regionBatchDepth == 0)
            pushRegionListIfChanged(false);
    };
    // An edit runs only when every parameter it read was usable; a refusal
    // changes nothing and pushes nothing.
    const auto editAndPush = [&](auto&& edit) -> juce::var {
        if (p.refused())
            return p.refusal();
        auto result = edit();
        push();
        return result;
    };

    // A move or mute answers the region's complete current text: its cached
    // list element when it has one, else its full JSON.
    const auto regionEditReply = [this](const juce::String& regionId, const juce::var& result) -> juce::var {
        if (result.isVoid() || regionBatchDepth > 0)
            return result;
        regionManager.ensureRegionListElements();
        for (const auto& element : regionManager.getListElements())
            if (element.id == regionId && element.text != nullptr && element.text->isNotEmpty())
                return storeBridgeSnapshotJson(*element.text);
        if (auto* clip = regionManager.findClipByItemId(regionId))
        {
            const auto text = tarnvelle::JsonWriter::toCompact(
                regionManager.serializeRegionAs(*clip, RegionManager::MidiContent::Full));
            if (text.isNotEmpty())
                return storeBridgeSnapshotJson(text);
        }
        return result;
    };

    // Taken by the asynchronous dispatcher, which decodes the file off this thread.
    if (method == "clips.import")
        return makeEngineError(tarnvelle::bridge::errorcode::invalidState, "clips.import is only dispatched asynchronously.");
    if (method == "clips.getAll")
        return regionManager.getAllClips();
    if (method == "clips.remove")
        return regionManager.removeClips(textListOf(p, "clipIds"));

    if (method == "regions.getCount")
    {
        int count = 0;
        if (auto* edit = engine.getEdit())
            for (auto* track : edit->getAudioTrackList())
                count += track->getClips().size();
        auto* object = new juce::DynamicObject();
        object->setProperty("count", count);
        return juce::var(object);
    }
    if (method == "regions.getAll")
    {
        const auto forSubscription = p.flag("forSubscription");
        const auto sequenceIfPushed = p.flag("sequenceIfPushed");
        if (p.refused())
            return p.refusal();
        if (hydrationInProgress && forSubscription)
            return juce::var(juce::Array<juce::var>());
        // A page that holds the pushed list need not read a big session's
        // megabytes again: it is told which push carried the list as it is.
        if (sequenceIfPushed && ! hydrationInProgress)
            if (const auto seq = regionManager.sequenceOfCurrentListPush(); seq > 0)
                return storeBridgeSnapshotJson("{\"sequence\":" + juce::String(seq) + "}");
        return storeBridgeSnapshotJson(regionManager.getAllRegionsJson());
    }
    if (method == "regions.resyncList")
    {
        regionManager.resetRegionListPush();
        lastLiveRegionText.clear();
        pushRegionListIfChanged(true);
        auto* object = new juce::DynamicObject();
        object->setProperty("success", true);
        return juce::var(object);
    }
    if (method == "regions.getSome")
        return storeBridgeSnapshotJson(regionManager.getRegionsJsonFor(textListOf(p, "regionIds"), textListOf(p, "trackIds")));

    if (method == "regions.create")
    {
        const auto trackId = p.text("trackId");
        const auto start = position("startTicks", "startMillis");
        const auto end = position("endTicks", "endMillis");
        checkRange(p, start, end);
        const auto clipId = p.text("clipId");
        const auto color = p.text("color");
        const auto offset = position("clipStartOffsetTicks", "clipStartOffsetMillis");
        const auto clipDuration = position("clipDurationTicks", "clipDurationMillis");
        const auto regionId = p.text("regionId");
        const auto loopEnabled = p.flag("loopEnabled");
        const auto loopTicks = loopLength("loopLengthTicks", maxTimelineTicks);
        const auto loopMillis = loopLength("loopLengthMillis", maxTimelineMillis);
        const auto clipGain = p.clampedNumber("clipGain", 0.0, -100.0, 24.0); // the engine's gain range
        const auto fadeIn = durationMs("fadeInTicks", "fadeInMs", 0.0);
        const auto fadeOut = durationMs("fadeOutTicks", "fadeOutMs", 0.0);
        const auto crossfadeIn = durationMs("crossfadeInTicks", "crossfadeInMs", 0.0);
        const auto muted = p.flag("muted");
        const auto name = regionName(p);
        if (p.refused())
            return p.refusal();
        auto result = regionManager.createRegion(trackId, start, end, clipId, color, offset, clipDuration, regionId,
                                                 loopEnabled, loopTicks, loopMillis, clipGain, fadeIn, fadeOut, crossfadeIn,
                                                 muted, name);
        push();
        return orNotFound(result, "Track or clip");
    }
    if (method == "regions.move")
    {
        const auto regionId = p.text("regionId");
        const auto start = position("startTicks", "startMillis");
        const auto end = position("endTicks", "endMillis");
        // A negative offset keeps the region's own; milliseconds count only when the ticks do not.
        auto offset = p.number("clipStartOffsetTicks", -1.0, -maxTimelineTicks, maxTimelineTicks);
        const auto offsetMillis = p.number("clipStartOffsetMillis", -1.0, -maxTimelineMillis, maxTimelineMillis);
        if (offset < 0.0 && offsetMillis >= 0.0)
        {
            offset = toTicks(offsetMillis / 1000.0);
            if (! (offset <= maxTimelineTicks))
                p.refuse("clipStartOffsetMillis lies beyond the end of the timeline");
        }
        if (p.refused())
            return p.refusal();
        // An unknown region answers "not found" before its range is judged.
        if (regionManager.findClipByItemId(regionId) != nullptr)
            checkRange(p, start, end);
        if (p.refused())
            return p.refusal();
        auto result = regionManager.moveRegion(regionId, start, end, offset);
        push();
        return orNotFound(regionEditReply(regionId, result), "Region");
    }
    if (method == "regions.moveBatch")
    {
        const auto refusal = regionManager.moveRegionsBatch(p.value("moves"));
        if (! refusal.isVoid())
            return refusal;
        push();
        if (regionBatchDepth > 0)
            return true;
        return storeBridgeSnapshotJson(regionManager.getAllRegionsJson());
    }
    // Many edits as one: each call runs as it would alone, in the order given,
    // and the list is pushed once at the end (the graph is rebuilt once after
    // it). A call that is no such edit refuses the whole batch before any runs.
    if (method == "regions.batch")
    {
        const auto calls = p.value("calls");
        const auto* list = calls.getArray();
        if (list == nullptr)
            return makeEngineError("VALIDATION", "calls must be an array of {method, params}");
        for (int i = 0; i < list->size(); ++i)
        {
            const auto& call = list->getReference(i);
            const auto name = call.getProperty("method", {});
            const auto callParams = call.getProperty("params", {});
            const auto where = "calls[" + juce::String(i) + "]";
            if (call.getDynamicObject() == nullptr)
                return makeEngineError("VALIDATION", where + " is not an object");
            if (! name.isString() || ! isBatchableRegionEdit(name.toString()))
                return makeEngineError("VALIDATION", where + " names no region edit a batch can carry");
            if (! callParams.isVoid() && callParams.getDynamicObject() == nullptr)
                return makeEngineError("VALIDATION", where + ".params is not an object");
        }
        juce::Array<juce::var> results;
        results.ensureStorageAllocated(list->size());
        int applied = 0;
        // The regions an outermost batch deletes before any other edit are
        // held for its undo ("heldToken" in the reply).
        const bool holds = regionBatchDepth == 0;
        if (holds)
            regionManager.beginHoldingDeleted();
        {
            const juce::ScopedValueSetter<int> batching(regionBatchDepth, regionBatchDepth + 1);
            for (const auto& call : *list)
            {
                auto callParams = call.getProperty("params", {});
                if (callParams.isVoid())
                    callParams = juce::var(new juce::DynamicObject());
                const auto name = call.getProperty("method", {}).toString();
                if (holds && name != "regions.delete")
                    regionManager.closeHoldingDeleted();
                results.add(batchResultOf(dispatchRegions(name, callParams)));
                applied += results.getLast().isBool() ? 1 : 0;
            }
        }
        const auto heldToken = holds ? regionManager.endHoldingDeleted() : juce::String();
        push();
        auto* object = new juce::DynamicObject();
        object->setProperty("applied", applied);
        object->setProperty("results", results);
        if (heldToken.isNotEmpty())
            object->setProperty("heldToken", heldToken);
        return juce::var(object);
    }
    if (method == "regions.delete")
    {
        const auto regionId = p.text("regionId");
        if (p.refused())
            return p.refusal();
        if (! regionManager.deleteRegion(regionId))
            return makeEngineError("NOT_FOUND", "Region not found");
        push();
        auto* object = new juce::DynamicObject();
        object->setProperty("success", true);
        object->setProperty("regionId", regionId);
        return juce::var(object);
    }
    // The regions a batch deleted and held, back as they were, all or none.
    if (method == "regions.restoreDeleted")
    {
        const auto token = p.text("token");
        if (p.refused())
            return p.refusal();
        auto refusal = regionManager.restoreHeldRegions(token);
        if (! refusal.isVoid())
            return refusal;
        push();
        auto* object = new juce::DynamicObject();
        object->setProperty("success", true);
        return juce::var(object);
    }
    if (method == "regions.split")
    {
        const auto rightId = p.text("rightId");
        const auto leftId = p.text("leftId");
        const auto split = position("splitTicks", "splitMillis");
        const auto regionId = p.text("regionId");
        if (p.refused())
            return p.refusal();
        auto result = regionManager.splitRegion(regionId, split, leftId, rightId);
        push();
        return orNotFound(result, "Region (or split point outside region)");
    }
    if (method == "regions.transfer")
    {
        const auto end = position("endTicks", "endMillis");
        const auto start = position("startTicks", "startMillis");
        const auto newTrackId = p.text("newTrackId");
        const auto regionId = p.text("regionId");
        if (p.refused())
            return p.refusal();
        if (regionManager.findClipByItemId(regionId) != nullptr)
            checkRange(p, start, end);
        if (p.refused())
            return p.refusal();
        auto result = regionManager.transferRegion(regionId, newTrackId, start, end);
        push();
        return orNotFound(result, "Region or target track");
    }
    if (method == "regions.setFade")
    {
        // A negative fade leaves that fade as it is.
        const auto fadeOut = durationMs("fadeOutTicks", "fadeOutMs", -1.0);
        const auto fadeIn = durationMs("fadeInTicks", "fadeInMs", -1.0);
        const auto regionId = p.text("regionId");
        return editAndPush([&] { return regionManager.setRegionFade(regionId, fadeIn, fadeOut); });
    }
    if (method == "regions.setCrossfade")
    {
        // A text that is not a number gets the crossfade's own refusal, which quotes it.
        for (const auto* key : { "crossfadeTicks", "crossfadeMs" })
            if (p.has(key) && p.value(key).isString() && ! tarnvelle::requests::finiteNumberOf(p.value(key)).has_value())
                p.refuse("Invalid crossfade duration " + p.value(key).toString() + " ms");
        const auto crossfade = durationMs("crossfadeTicks", "crossfadeMs", 0.0);
        const auto regionId = p.text("regionId");
        return editAndPush([&] { return regionManager.setCrossfade(regionId, crossfade); });
    }
    if (method == "regions.setGain")
    {
        const auto gainDb = p.clampedNumber("gainDb", 0.0, -100.0, 24.0); // the engine's gain range
        const auto regionId = p.text("regionId");
        return editAndPush([&] { return regionManager.setRegionGain(regionId, gainDb); });
    }
    if (method == "regions.setColor")
    {
        const auto color = p.text("color");
        const auto regionId = p.text("regionId");
        return editAndPush([&] { return regionManager.setRegionColor(regionId, color); });
    }
    if (method == "regions.setLinkGroup")
    {
        const auto linkGroupId = p.text("linkGroupId");
        const auto regionId = p.text("regionId");
        return editAndPush([&] { return regionManager.setRegionLinkGroup(regionId, linkGroupId); });
    }
    if (method == "regions.setMute")
    {
        const auto regionId = p.text("regionId");
        const auto muted = p.flag("muted");
        if (p.refused())
            return p.refusal();
        auto result = regionManager.setRegionMute(regionId, muted);
        push();
        return orNotFound(regionEditReply(regionId, result), "Region");
    }
    if (method == "regions.setLoop")
    {
        const auto loopEnabled = p.flag("loopEnabled");
        const auto loopTicks = loopLength("loopLengthTicks", maxTimelineTicks);
        const auto loopMillis = loopLength("loopLengthMillis", maxTimelineMillis);
        const auto regionId = p.text("regionId");
        if (p.refused())
            return p.refusal();
        const bool hasEnabled = p.has("loopEnabled");
        const bool hasLength = p.has("loopLengthTicks") || p.has("loopLengthMillis");
        auto result = regionManager.setRegionLoop(regionId, loopEnabled, loopTicks, loopMillis, hasEnabled, hasLength);
        push();
        return result;
    }
    if (method == "regions.cancelJob")
    {
        const auto jobId = p.text("jobId");
        if (p.refused())
            return p.refusal();
        auto* object = new juce::DynamicObject();
        object->setProperty("success", true);
        object->setProperty("cancelled", regionManager.cancelRegionJob(jobId));
        return juce::var(object);
    }
    if (method == "regions.setClipId")
    {
        const auto clipId = p.text("clipId");
        const auto regionId = p.text("regionId");
        return editAndPush([&] { return regionManager.setRegionClipId(regionId, clipId); });
    }
    if (method == "regions.createMidi")
    {
        const auto trackId = p.text("trackId");
        const auto start = position("startTicks", "startMillis");
        const auto end = position("endTicks", "endMillis");
        checkRange(p, start, end);
        const auto color = p.text("color");
        const auto regionId = p.text("regionId");
        const auto loopEnabled = p.flag("loopEnabled");
        const auto loopTicks = loopLength("loopLengthTicks", maxTimelineTicks);
        const auto loopMillis = loopLength("loopLengthMillis", maxTimelineMillis);
        const auto linkGroupId = p.text("linkGroupId");
        const auto activeTake = p.clampedInteger("activeMidiTake", -1); // the takes' writer limits it
        const auto muted = p.flag("muted");
        const auto offset = position("clipStartOffsetTicks", "clipStartOffsetMillis");
        // A batch answers in a word: the region's notes need not be written out.
        const auto omitContent = p.flag("omitMidiContentInResult") || regionBatchDepth > 0;
        const auto name = regionName(p);
        if (p.refused())
            return p.refusal();
        auto result = regionManager.createMidiRegion(trackId, start, end, color, p.value("midiNotes"), regionId, loopEnabled,
                                                     loopTicks, loopMillis, p.value("midiControllers"), linkGroupId,
                                                     p.value("midiTakes"), activeTake, p.value("realTimeProperties"), muted,
                                                     offset, omitContent, name);
        push();
        return result;
    }
    if (method == "regions.setRealTimeProperties")
    {
        const auto regionId = p.text("regionId");
        if (p.refused())
            return p.refusal();
        auto result = regionManager.setRegionRealTimeProperties(regionId, p.value("realTimeProperties"));
        push();
        return orNotFound(result, "MIDI region");
    }
    if (method == "regions.setPlaybackMidi")
    {
        auto result = regionManager.setRegionPlaybackMidi(p.value("ops"));
        push();
        return result;
    }
    if (method == "regions.selectMidiTake")
    {
        // Any index outside the takes is "No such MIDI take".
        const auto takeIndex = p.clampedInteger("takeIndex", -1);
        const auto regionId = p.text("regionId");
        if (p.refused())
            return p.refusal();
        juce::String code;
        auto result = regionManager.selectMidiTake(regionId, takeIndex, code);
        if (result.isVoid())
        {
            if (code.isEmpty())
                code = "NOT_FOUND";
            return makeEngineError(code, code == "VALIDATION" ? "No such MIDI take" : "MIDI region not found");
        }
        push();
        return result;
    }

    using Edit = juce::var (RegionManager::*)(const juce::String&, const juce::var&);
    const std::pair<const char*, std::pair<Edit, const char*>> contentEdits[] = {
        { "regions.setMidiControllers", { &RegionManager::setRegionMidiControllers, "midiControllers" } },
        { "regions.setMidiNotes", { &RegionManager::setRegionMidiNotes, "midiNotes" } },
        { "regions.appendMidiNotes", { &RegionManager::appendRegionMidiNotes, "midiNotes" } },
        { "regions.upsertMidiNotes", { &RegionManager::upsertRegionMidiNotes, "midiNotes" } },
        { "regions.deleteMidiNotes", { &RegionManager::deleteRegionMidiNotes, "noteKeys" } },
    };
    for (const auto& [name, edit] : contentEdits)
    {
        if (method != name)
            continue;
        const auto regionId = p.text("regionId");
        if (p.refused())
            return p.refusal();
        auto result = (regionManager.*(edit.first))(regionId, p.value(edit.second));
        push();
        return orNotFound(result, "MIDI region");
    }

    return juce::String("error: unknown regions method: ") + method;
}
