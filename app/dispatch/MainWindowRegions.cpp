#include "app/window/MainWindow.h"

#include "bridge/BridgeReplies.h"
#include "engine/EngineManager.h"
#include "errors/BridgeErrors.h"
#include "platform/JsonWriter.h"
#include "timeline/RegionManager.h"

#include <cmath>

// The "regions." and "clips." commands: each reads its parameters with fixed
// defaults, calls one region-manager operation, pushes the region list after
// an edit and shapes the reply. Message thread only.
namespace
{
using tarnvelle::makeEngineError;
using tarnvelle::orNotFound;

juce::String textOf(const juce::var& params, const char* key)
{
    return params.getProperty(key, juce::String()).toString();
}

double numberOf(const juce::var& params, const char* key, double fallback)
{
    return (double) params.getProperty(key, fallback);
}

bool flagOf(const juce::var& params, const char* key)
{
    return (bool) params.getProperty(key, false);
}

juce::StringArray textListOf(const juce::var& params, const char* key)
{
    juce::StringArray list;
    if (const auto* array = params.getProperty(key, {}).getArray())
        for (const auto& item : *array)
            list.add(item.toString());
    return list;
}

// A present time or number that is not a finite number (an object, a word,
// an infinity) would reach the engine as garbage; it is refused instead.
std::optional<juce::var> refuseBadNumbers(const juce::var& params, std::initializer_list<const char*> keys)
{
    for (const auto* key : keys)
    {
        if (! params.isObject() || ! params.hasProperty(key))
            continue;
        const auto value = params.getProperty(key, {});
        bool ok = value.isInt() || value.isInt64() || value.isDouble() || value.isBool();
        if (value.isString())
        {
            const auto text = value.toString().trim();
            ok = text.isNotEmpty() && text.containsOnly("0123456789+-.eE");
        }
        if (! ok || ! std::isfinite((double) value))
            return makeEngineError("VALIDATION", juce::String(key) + " must be a finite number");
    }
    return std::nullopt;
}

std::optional<juce::var> refuseBadRange(double startTicks, double endTicks)
{
    if (startTicks < 0.0)
        return makeEngineError("VALIDATION", "Region start must not be negative");
    if (endTicks < startTicks)
        return makeEngineError("VALIDATION", "Region end must not be before its start");
    return std::nullopt;
}
} // namespace

juce::var MainWindow::dispatchRegions(const juce::String& method, const juce::var& params)
{
    auto& engine = engineManager;
    const auto toTicks = [&engine](double s) { return engine.timeToTicks(audioengine::TimePosition::fromSeconds(s)); };
    const auto toSeconds = [&engine](double ticks) { return engine.ticksToTime(ticks); };
    const auto position = [&](const char* ticksKey, const char* millisKey) {
        return tarnvelle::bridge::ticksFromPayload(params, ticksKey, millisKey, toTicks);
    };
    const auto durationMs = [&](const char* ticksKey, const char* millisKey, double fallback) {
        return tarnvelle::bridge::durationMillisFromPayload(params, ticksKey, millisKey, toSeconds, fallback);
    };
    const auto push = [this] { pushRegionListIfChanged(false); };

    // A move or mute answers the region's complete current text: its cached
    // list element when it has one, else its full JSON.
    const auto regionEditReply = [this](const juce::String& regionId, const juce::var& result) -> juce::var {
        if (result.isVoid())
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

    if (method == "clips.import")
    {
        const auto filePath = textOf(params, "filePath");
        if (! juce::File::isAbsolutePath(filePath))
        {
            auto* object = new juce::DynamicObject();
            object->setProperty("success", false);
            object->setProperty("error", "Clip file path must be absolute: " + filePath);
            return juce::var(object);
        }
        return regionManager.importClip(textOf(params, "clipId"), filePath);
    }
    if (method == "clips.getAll")
        return regionManager.getAllClips();
    if (method == "clips.remove")
        return regionManager.removeClips(textListOf(params, "clipIds"));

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
        if (hydrationInProgress && flagOf(params, "forSubscription"))
            return juce::var(juce::Array<juce::var>());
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
        return storeBridgeSnapshotJson(
            regionManager.getRegionsJsonFor(textListOf(params, "regionIds"), textListOf(params, "trackIds")));

    if (method == "regions.create")
    {
        if (auto refusal = refuseBadNumbers(params, { "startTicks", "startMillis", "endTicks", "endMillis", "clipStartOffsetTicks",
                                                      "clipStartOffsetMillis", "clipDurationTicks", "clipDurationMillis",
                                                      "loopLengthTicks", "loopLengthMillis", "clipGain", "fadeInTicks",
                                                      "fadeInMs", "fadeOutTicks", "fadeOutMs", "crossfadeInTicks",
                                                      "crossfadeInMs" }))
            return *refusal;
        const auto start = position("startTicks", "startMillis");
        const auto end = position("endTicks", "endMillis");
        if (auto refusal = refuseBadRange(start, end))
            return *refusal;
        auto result = regionManager.createRegion(
            textOf(params, "trackId"), start, end, textOf(params, "clipId"), textOf(params, "color"),
            position("clipStartOffsetTicks", "clipStartOffsetMillis"), position("clipDurationTicks", "clipDurationMillis"),
            textOf(params, "regionId"), flagOf(params, "loopEnabled"), numberOf(params, "loopLengthTicks", 0.0),
            numberOf(params, "loopLengthMillis", 0.0), numberOf(params, "clipGain", 0.0),
            durationMs("fadeInTicks", "fadeInMs", 0.0), durationMs("fadeOutTicks", "fadeOutMs", 0.0),
            durationMs("crossfadeInTicks", "crossfadeInMs", 0.0), flagOf(params, "muted"));
        push();
        return orNotFound(result, "Track or clip");
    }
    if (method == "regions.move")
    {
        if (auto refusal = refuseBadNumbers(params, { "startTicks", "startMillis", "endTicks", "endMillis",
                                                      "clipStartOffsetTicks", "clipStartOffsetMillis" }))
            return *refusal;
        const auto regionId = textOf(params, "regionId");
        const auto start = position("startTicks", "startMillis");
        const auto end = position("endTicks", "endMillis");
        if (regionManager.findClipByItemId(regionId) != nullptr)
            if (auto refusal = refuseBadRange(start, end))
                return *refusal;
        auto offset = numberOf(params, "clipStartOffsetTicks", -1.0);
        if (offset < 0.0)
        {
            const auto offsetMillis = numberOf(params, "clipStartOffsetMillis", -1.0);
            if (offsetMillis >= 0.0)
                offset = toTicks(offsetMillis / 1000.0);
        }
        auto result = regionManager.moveRegion(regionId, start, end, offset);
        push();
        return orNotFound(regionEditReply(regionId, result), "Region");
    }
    if (method == "regions.moveBatch")
    {
        regionManager.moveRegionsBatch(params.getProperty("moves", {}));
        push();
        return storeBridgeSnapshotJson(regionManager.getAllRegionsJson());
    }
    if (method == "regions.delete")
    {
        const auto regionId = textOf(params, "regionId");
        if (! regionManager.deleteRegion(regionId))
            return makeEngineError("NOT_FOUND", "Region not found");
        push();
        auto* object = new juce::DynamicObject();
        object->setProperty("success", true);
        object->setProperty("regionId", regionId);
        return juce::var(object);
    }
    if (method == "regions.split")
    {
        if (auto refusal = refuseBadNumbers(params, { "splitTicks", "splitMillis" }))
            return *refusal;
        auto result = regionManager.splitRegion(textOf(params, "regionId"), position("splitTicks", "splitMillis"),
                                                textOf(params, "leftId"), textOf(params, "rightId"));
        push();
        return orNotFound(result, "Region (or split point outside region)");
    }
    if (method == "regions.transfer")
    {
        if (auto refusal = refuseBadNumbers(params, { "startTicks", "startMillis", "endTicks", "endMillis" }))
            return *refusal;
        const auto start = position("startTicks", "startMillis");
        const auto end = position("endTicks", "endMillis");
        if (regionManager.findClipByItemId(textOf(params, "regionId")) != nullptr)
            if (auto refusal = refuseBadRange(start, end))
                return *refusal;
        auto result = regionManager.transferRegion(textOf(params, "regionId"), textOf(params, "newTrackId"), start, end);
        push();
        return orNotFound(result, "Region or target track");
    }
    if (method == "regions.setFade")
    {
        if (auto refusal = refuseBadNumbers(params, { "fadeInTicks", "fadeInMs", "fadeOutTicks", "fadeOutMs" }))
            return *refusal;
        auto result = regionManager.setRegionFade(textOf(params, "regionId"), durationMs("fadeInTicks", "fadeInMs", -1.0),
                                                  durationMs("fadeOutTicks", "fadeOutMs", -1.0));
        push();
        return result;
    }
    if (method == "regions.setCrossfade")
    {
        auto result = regionManager.setCrossfade(textOf(params, "regionId"), durationMs("crossfadeTicks", "crossfadeMs", 0.0));
        push();
        return result;
    }
    if (method == "regions.setGain")
    {
        if (auto refusal = refuseBadNumbers(params, { "gainDb" }))
            return *refusal;
        auto result = regionManager.setRegionGain(textOf(params, "regionId"), numberOf(params, "gainDb", 0.0));
        push();
        return result;
    }
    if (method == "regions.setColor")
    {
        auto result = regionManager.setRegionColor(textOf(params, "regionId"), textOf(params, "color"));
        push();
        return result;
    }
    if (method == "regions.setLinkGroup")
    {
        auto result = regionManager.setRegionLinkGroup(textOf(params, "regionId"), textOf(params, "linkGroupId"));
        push();
        return result;
    }
    if (method == "regions.setMute")
    {
        const auto regionId = textOf(params, "regionId");
        auto result = regionManager.setRegionMute(regionId, flagOf(params, "muted"));
        push();
        return orNotFound(regionEditReply(regionId, result), "Region");
    }
    if (method == "regions.setLoop")
    {
        if (auto refusal = refuseBadNumbers(params, { "loopLengthTicks", "loopLengthMillis" }))
            return *refusal;
        const bool hasEnabled = params.isObject() && params.hasProperty("loopEnabled");
        const bool hasLength = params.isObject() && (params.hasProperty("loopLengthTicks") || params.hasProperty("loopLengthMillis"));
        auto result = regionManager.setRegionLoop(textOf(params, "regionId"), flagOf(params, "loopEnabled"),
                                                  numberOf(params, "loopLengthTicks", 0.0),
                                                  numberOf(params, "loopLengthMillis", 0.0), hasEnabled, hasLength);
        push();
        return result;
    }
    if (method == "regions.cancelJob")
    {
        auto* object = new juce::DynamicObject();
        object->setProperty("success", true);
        object->setProperty("cancelled", regionManager.cancelRegionJob(textOf(params, "jobId")));
        return juce::var(object);
    }
    if (method == "regions.setClipId")
    {
        auto result = regionManager.setRegionClipId(textOf(params, "regionId"), textOf(params, "clipId"));
        push();
        return result;
    }
    if (method == "regions.createMidi")
    {
        if (auto refusal = refuseBadNumbers(params, { "startTicks", "startMillis", "endTicks", "endMillis", "loopLengthTicks",
                                                      "loopLengthMillis", "clipStartOffsetTicks", "clipStartOffsetMillis" }))
            return *refusal;
        const auto start = position("startTicks", "startMillis");
        const auto end = position("endTicks", "endMillis");
        if (auto refusal = refuseBadRange(start, end))
            return *refusal;
        auto result = regionManager.createMidiRegion(
            textOf(params, "trackId"), start, end, textOf(params, "color"), params.getProperty("midiNotes", {}),
            textOf(params, "regionId"), flagOf(params, "loopEnabled"), numberOf(params, "loopLengthTicks", 0.0),
            numberOf(params, "loopLengthMillis", 0.0), params.getProperty("midiControllers", {}),
            textOf(params, "linkGroupId"), params.getProperty("midiTakes", {}), (int) params.getProperty("activeMidiTake", -1),
            params.getProperty("realTimeProperties", {}), flagOf(params, "muted"),
            position("clipStartOffsetTicks", "clipStartOffsetMillis"), flagOf(params, "omitMidiContentInResult"));
        push();
        return result;
    }
    if (method == "regions.setRealTimeProperties")
    {
        auto result = regionManager.setRegionRealTimeProperties(textOf(params, "regionId"),
                                                                params.getProperty("realTimeProperties", {}));
        push();
        return orNotFound(result, "MIDI region");
    }
    if (method == "regions.setPlaybackMidi")
    {
        auto result = regionManager.setRegionPlaybackMidi(params.getProperty("ops", {}));
        push();
        return result;
    }
    if (method == "regions.selectMidiTake")
    {
        juce::String code;
        auto result = regionManager.selectMidiTake(textOf(params, "regionId"), (int) params.getProperty("takeIndex", -1), code);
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
        auto result = (regionManager.*(edit.first))(textOf(params, "regionId"), params.getProperty(edit.second, {}));
        push();
        return orNotFound(result, "MIDI region");
    }

    return juce::String("error: unknown regions method: ") + method;
}
