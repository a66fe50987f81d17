#include "app/session/SessionHydrationDocument.h"

#include "engine/EngineManager.h"
#include "monitoring/PerformanceProfiler.h"
#include "requests/RequestParameters.h"

#include "audioengine/model/EditUtilities.h"
#include "audioengine/model/TempoSequence.h"

#include <cmath>
#include <limits>
#include <optional>

namespace tarnvelle::hydration
{
namespace
{
// Automation lanes belong to the automation commands; until the engine offers
// them, the restore stores each lane in the per-edit table the track JSON reads
// and applies it to its curve.
template <typename Engine>
void restoreAutomationLane(Engine& engine, const juce::var& lane)
{
    if constexpr (requires { engine.setAutomationLane(lane); })
    {
        engine.setAutomationLane(lane);
    }
    else
    {
        if (lane.getDynamicObject() == nullptr)
            return;
        const auto trackId = lane.getProperty("trackId", {}).toString();
        juce::String key;
        if (Engine::isMasterTrackId(trackId))
            key = "master";
        else if (auto* track = engine.findTrackById(trackId))
            key = Engine::nativeKeyOf(*track);
        else
            return;

        auto& lanes = engine.automationLanesByTrack[key];
        const auto laneId = lane.getProperty("id", {}).toString();
        bool replaced = false;
        for (auto& stored : lanes)
            if (laneId.isNotEmpty() && stored.getProperty("id", {}).toString() == laneId)
            {
                stored = lane;
                replaced = true;
            }
        if (! replaced)
            lanes.add(lane);
        engine.applyLaneToCurveOnly(lane);
        engine.syncMuteFlagsForLane(lane);
    }
}

juce::String textOf(const juce::var& object, const juce::Identifier& key, const juce::String& fallback = {})
{
    return object.getProperty(key, fallback).toString();
}

// A whole number of a document, limited to the int range: the framework's
// own conversion of a large number to int is undefined.
int wholeNumberOf(const juce::var& object, const juce::Identifier& key, int fallback)
{
    const auto number = requests::finiteNumberOf(object.getProperty(key, fallback));
    if (! number.has_value())
        return fallback;
    return (int) juce::jlimit((double) std::numeric_limits<int>::min(), (double) std::numeric_limits<int>::max(),
                              std::trunc(*number));
}

double nowMs()
{
    return juce::Time::getMillisecondCounterHiRes();
}

// The message of a reader's first refusal.
juce::String refusalText(const requests::RequestParameters& p)
{
    return p.refusal()["error"]["message"].toString();
}

// Why a track or bus entry cannot be restored as it stands: its first field
// of the wrong type or outside what the engine holds (a fader above +6 dB,
// pans beyond -1 and 1, other than one or two channels), or that it is no
// object at all. Empty when it can. A document's values are never clamped in
// silence: what the engine would hold differs from what was saved. A fader
// below -100 dB is the fader's bottom, silence, which it is: a fader moved
// by automation reads lower than that where its curve nears the bottom.
juce::String entryRefusal(const juce::var& entry, const juce::String& name)
{
    if (entry.getDynamicObject() == nullptr)
        return name + " is not an object";
    requests::RequestParameters p(entry, name);
    for (const auto* key : { "id", "type", "name", "color", "timeBase", "automationMode" })
        p.text(key);
    for (const auto* key : { "muted", "solo", "soloSafe", "inputMonitor" })
        p.flag(key);
    // The master's channels are not the document's to set.
    if (p.text("type").equalsIgnoreCase("master"))
        p.number("channelCount", 0.0);
    else
        p.integer("channelCount", 0, 1, 2);
    p.number("gainDb", 0.0, std::numeric_limits<double>::lowest(), 6.0);
    p.number("pan", 0.0, -1.0, 1.0);
    // Pans of another type are the pans' own failure (the entry still opens).
    if (const auto* pans = p.value("channelPans").getArray())
        for (int channel = 0; channel < pans->size() && ! p.refused(); ++channel)
            if (const auto pan = requests::finiteNumberOf(pans->getReference(channel)); pan && (*pan < -1.0 || *pan > 1.0))
                p.refuse(p.nameOf("channelPans") + "[" + juce::String(channel) + "] must be between -1 and 1");
    return p.refused() ? refusalText(p) : juce::String();
}
} // namespace

SessionDocumentRestore::SessionDocumentRestore(EngineManager& engineToUse, Progress progressToUse)
    : engine(engineToUse), progress(std::move(progressToUse))
{
}

void SessionDocumentRestore::recordPhase(const juce::String& step, double startMs) const
{
    PerformanceProfiler::instance().recordCompletedPhase("native " + step, nowMs() - startMs, {});
}

void SessionDocumentRestore::replaceEdit()
{
    const double start = nowMs();
    engine.createNewEdit();
    if (auto* edit = engine.getEdit())
    {
        auto& transport = edit->getTransport();
        if (! transport.isPlaying() && ! transport.isRecording() && engine.hydrationGraphHold == nullptr)
            engine.hydrationGraphHold = std::make_unique<audioengine::TransportControl::ReallocationInhibitor>(transport);
    }

    const auto existing = engine.getAllTracks();
    if (const auto* tracks = existing.getArray())
        for (const auto& track : *tracks)
        {
            const auto id = textOf(track, "id");
            if (! textOf(track, "type").equalsIgnoreCase("master") && id.isNotEmpty())
                engine.deleteTrack(id);
        }
    progress("Preparing audio engine", 1, 1);
    recordPhase("replace edit", start);
}

void SessionDocumentRestore::restore(const juce::var& document, RestoreFailures& failures)
{
    // A tempo the engine cannot hold is reported and the new edit's kept.
    requests::RequestParameters p(document);
    const auto tempo = p.number("tempo", 120.0, audioengine::TempoSetting::minBPM, audioengine::TempoSetting::maxBPM);
    if (p.refused())
        failures.add("tempo (" + refusalText(p) + ")");
    else
        engine.setTempo(tempo);
    restoreTracks(document, failures);
    restoreTransport(document, failures);
}

// A stereo track's pans are its two channel pans; without a usable pair it
// keeps the pans a new stereo track gets (hard left and right), whatever its
// main "pan" says: that value belongs to mono tracks. A pair of the wrong
// type is reported; values beyond the range are limited by the setter.
void SessionDocumentRestore::applyTrackPans(const juce::String& id, const juce::var& entry, bool stereo,
                                            RestoreFailures& failures)
{
    const auto given = entry.getProperty("channelPans", {});
    const auto* channelPans = given.getArray();
    if (! stereo)
    {
        if (channelPans != nullptr && channelPans->size() > 1)
        {
            for (int channel = 0; channel < channelPans->size(); ++channel)
                engine.setTrackPan(id, (*channelPans)[channel], channel);
        }
        else
        {
            engine.setTrackPan(id, entry.getProperty("pan", 0.0), -1);
        }
        return;
    }

    if (given.isVoid() || given.isUndefined())
        return;
    std::optional<double> pans[2];
    if (channelPans != nullptr && channelPans->size() == 2)
        for (int channel = 0; channel < 2; ++channel)
            pans[channel] = requests::finiteNumberOf(channelPans->getReference(channel));
    if (! pans[0].has_value() || ! pans[1].has_value())
    {
        failures.add("track " + id + " (channel pans)");
        return;
    }
    for (int channel = 0; channel < 2; ++channel)
        engine.setTrackPan(id, *pans[channel], channel);
}

void SessionDocumentRestore::applyTrackSettings(const juce::String& id, const juce::var& entry, bool stereo,
                                                RestoreFailures& failures)
{
    engine.setTrackAutomationMode(id, textOf(entry, "automationMode", "read"));
    engine.setTrackMute(id, entry.getProperty("muted", false));
    engine.setTrackSolo(id, entry.getProperty("solo", false));
    if ((bool) entry.getProperty("soloSafe", false))
        engine.setTrackSoloSafe(id, true);
    if ((bool) entry.getProperty("inputMonitor", false))
        engine.setTrackInputMonitor(id, true);
    engine.setTrackGain(id, entry.getProperty("gainDb", 0.0));

    applyTrackPans(id, entry, stereo, failures);

    if (entry.hasProperty("panLink") || entry.hasProperty("panInverse"))
        engine.setTrackPanLink(id, entry.getProperty("panLink", {}), entry.getProperty("panInverse", {}));

    if (const auto* lanes = entry.getProperty("automationLanes", {}).getArray())
        for (const auto& lane : *lanes)
            restoreAutomationLane(engine, lane);
}

void SessionDocumentRestore::restoreTracks(const juce::var& document, RestoreFailures& failures)
{
    const auto* tracks = document.getProperty("tracks", {}).getArray();
    if (tracks == nullptr)
        return;

    double start = nowMs();
    const int total = tracks->size();
    PerformanceProfiler::instance().addContext("nativeTrackCount", total);
    progress("Restoring tracks", 0, total);

    int position = 0;
    juce::Array<juce::var> restored; // the entries whose track was made
    for (int i = 0; i < total; ++i)
    {
        const auto& entry = tracks->getReference(i);
        // An entry with a field the live methods would refuse is not restored
        // at all, rather than restored with that field made up.
        if (const auto refusal = entryRefusal(entry, "tracks[" + juce::String(i) + "]"); refusal.isNotEmpty())
        {
            const auto id = requests::textOf(entry.getProperty("id", {})).value_or(juce::String());
            failures.add((id.isNotEmpty() ? "track " + id + " (" + refusal + ")" : refusal));
            progress("Restoring tracks", i + 1, total);
            continue;
        }
        const auto type = textOf(entry, "type", "audio");
        if (type.equalsIgnoreCase("master"))
        {
            const auto id = textOf(entry, "id", "999");
            engine.setTrackGain(id, entry.getProperty("gainDb", 0.0));
            engine.setTrackAutomationMode(id, textOf(entry, "automationMode", "read"));
            if (const auto* lanes = entry.getProperty("automationLanes", {}).getArray())
                for (const auto& lane : *lanes)
                    restoreAutomationLane(engine, lane);
        }
        else
        {
            // An id of the wrong type counts as absent; any other id is used as
            // it stands, under the creation's rules for ids.
            const auto entryId = requests::textOf(entry.getProperty("id", {})).value_or(juce::String());
            const auto created = engine.createTrack(type, textOf(entry, "name"), position, entryId, textOf(entry, "color"),
                                                    textOf(entry, "timeBase"), wholeNumberOf(entry, "channelCount", 0));
            if (created.getDynamicObject() == nullptr || created.hasProperty("error"))
            {
                // Nothing more for a refused entry: its id may be another track's.
                failures.add("track " + entryId);
            }
            else
            {
                applyTrackSettings(textOf(created, "id"), entry, wholeNumberOf(created, "channelCount", 1) > 1, failures);
                restored.add(entry);
            }
            ++position;
        }
        progress("Restoring tracks", i + 1, total);
    }
    recordPhase("tracks and track properties", start);

    if (const auto* buses = document.getProperty("buses", {}).getArray())
    {
        start = nowMs();
        const int busCount = buses->size();
        progress("Restoring buses", 0, busCount);
        for (int k = 0; k < busCount; ++k)
        {
            const auto& bus = buses->getReference(k);
            if (const auto refusal = entryRefusal(bus, "buses[" + juce::String(k) + "]"); refusal.isNotEmpty())
            {
                const auto id = requests::textOf(bus.getProperty("id", {})).value_or(juce::String());
                failures.add(id.isNotEmpty() ? "bus " + id + " (" + refusal + ")" : refusal);
                progress("Restoring buses", k + 1, busCount);
                continue;
            }
            const auto busId = requests::textOf(bus.getProperty("id", {})).value_or(juce::String());
            const auto created = engine.createBusTrack(textOf(bus, "name"), busId, wholeNumberOf(bus, "channelCount", 2));
            if (created.getDynamicObject() == nullptr || created.hasProperty("error"))
                failures.add("bus " + busId);
            progress("Restoring buses", k + 1, busCount);
        }
        recordPhase("buses", start);
    }

    start = nowMs();
    applyRouting(restored, failures);
    recordPhase("routing", start);
    engine.restoreSessionTrackArms(juce::var(restored));
}

void SessionDocumentRestore::applyRouting(const juce::Array<juce::var>& tracks, RestoreFailures& failures)
{
    // A route the engine refuses (one that would feed back, or leads to a
    // track that is not there) is reported; the track keeps its default.
    const auto report = [&failures](const juce::String& what, const juce::String& id, const juce::var& result) {
        if (const auto error = result.getProperty("error", {}); error.getDynamicObject() != nullptr)
            failures.add(what + " of track " + id + " (" + error.getProperty("message", {}).toString() + ")");
    };

    engine.openRoutingBatch();
    for (const auto& entry : tracks)
    {
        const auto id = requests::textOf(entry.getProperty("id", {})).value_or(juce::String());
        if (textOf(entry, "type", "audio").equalsIgnoreCase("master") || id.isEmpty())
            continue;

        const auto input = entry.getProperty("inputRouting", {});
        if (input.getDynamicObject() != nullptr)
            report("input", id, engine.setTrackInputRouting(id, input));

        const auto output = entry.getProperty("outputRouting", {});
        if (output.getDynamicObject() != nullptr || output.isVoid())
            report("output", id, engine.setTrackOutputRouting(id, output.getDynamicObject() != nullptr ? output : juce::var()));
    }
    engine.closeRoutingBatch();
}

void SessionDocumentRestore::restoreTransport(const juce::var& document, RestoreFailures& failures)
{
    const double start = nowMs();
    progress("Restoring transport", 0, 1);

    // A flag that reads as neither is reported and taken as off.
    const auto readFlag = [&](const char* key) {
        requests::RequestParameters p(document);
        const auto value = p.flag(key);
        if (p.refused())
            failures.add(juce::String(key) + " (" + refusalText(p) + ")");
        return value;
    };
    const bool metronome = readFlag("metronomeEnabled");
    const bool countIn = readFlag("countInEnabled");
    const bool loopEnabled = readFlag("loopEnabled");

    if (auto* edit = engine.getEdit())
    {
        edit->setClickTrackEnabled(metronome);
        if (! countIn)
        {
            engine.countInRecordStart.reset();
            engine.countInHoldActive = false;
            engine.countInPreRollSeen = false;
            engine.countInHoldPastStart = false;
        }
        edit->setCountInModeOverride(countIn ? 1 : 0);
    }

    // A signature the engine cannot hold (a missing member reads as 0) is
    // reported, and the new edit's 4/4 kept.
    const auto signature = document.getProperty("timeSignature", {});
    if (signature.getDynamicObject() != nullptr)
    {
        using audioengine::TimeSigSetting;
        requests::RequestParameters p(signature, "timeSignature");
        const auto numerator = p.number("numerator", 0.0);
        const auto denominator = p.number("denominator", 0.0);
        const auto whole = [](double value) { return value == std::trunc(value) && std::abs(value) <= 1000.0; };
        if (! p.refused() && ! (whole(numerator) && TimeSigSetting::isValidTimeSig((int) numerator, 4)))
            p.refuse(p.nameOf("numerator") + " must be a whole number between 1 and " + juce::String(TimeSigSetting::maxNumerator));
        if (! p.refused() && ! (whole(denominator) && TimeSigSetting::isValidTimeSig(4, (int) denominator)))
            p.refuse(p.nameOf("denominator") + " must be 1, 2, 4, 8, 16 or 32");
        if (p.refused())
            failures.add("timeSignature (" + refusalText(p) + ")");
        else
            engine.setTimeSignature((int) numerator, (int) denominator);
    }

    // The range is read as "transport.setLoop" reads it. One it would refuse
    // is reported and not stored; an empty one is only refused when looping
    // is on, since a range kept for later may never have been used.
    const auto secondsToTicks = [this](double seconds) {
        return engine.timeToTicks(audioengine::TimePosition::fromSeconds(seconds));
    };
    const auto loop = document.getProperty("loopRange", {});
    std::optional<std::pair<double, double>> range;
    if (loop.getDynamicObject() != nullptr)
    {
        requests::RequestParameters p(loop, "loopRange");
        const auto loopStart = p.ticks("startTicks", "startMillis", secondsToTicks);
        const auto loopEnd = p.ticks("endTicks", "endMillis", secondsToTicks);
        if (! p.refused() && loopStart == loopEnd && loopEnabled)
            p.refuse("The loop's start and end must differ");
        if (p.refused())
            failures.add("loopRange (" + refusalText(p) + ")");
        else if (loopStart != loopEnd)
            range = std::make_pair(loopStart, loopEnd);
    }
    else if (! loop.isVoid())
        failures.add("loopRange (loopRange must be an object)");

    if (range.has_value())
    {
        // Setting the range keeps it for a later loop enable; clearing only stops looping.
        engine.setLoopRange(range->first, range->second);
        if (! loopEnabled)
            engine.clearLoop();
    }
    else
    {
        engine.clearLoop();
        engine.forgetLoopTickRange();
    }

    // A play head beyond the timeline is reported and left at the start; one
    // at or before it leaves the play head where the new edit put it.
    requests::RequestParameters p(document);
    const auto playhead = p.ticks("playheadTicks", "playheadMillis", secondsToTicks, -requests::maxTimelineTicks);
    if (p.refused())
        failures.add("playhead (" + refusalText(p) + ")");
    else if (playhead > 0.0)
        engine.seekToTicks(playhead);

    progress("Restoring transport", 1, 1);
    recordPhase("transport", start);
}
} // namespace tarnvelle::hydration
