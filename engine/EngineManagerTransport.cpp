// Play, pause, stop and seek; tempo, time signature and loop; the transport
// state the page shows.
#include "engine/EngineManager.h"

#include "recording/MidiRecordSettingsJson.h"
#include "requests/RequestParameters.h"
#include "settings/AppSettings.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace
{
juce::var positionObject(double ticks, double seconds)
{
    auto* o = new juce::DynamicObject();
    o->setProperty("ticks", ticks);
    o->setProperty("millis", seconds * 1000.0);
    return juce::var(o);
}

// Restores a flag's previous value when the scope ends.
struct ScopedFlag
{
    ScopedFlag(bool& f, bool value) : flag(f), previous(f) { flag = value; }
    ~ScopedFlag() { flag = previous; }
    bool& flag;
    bool previous;
};
} // namespace

double EngineManager::ticksToTime(double ticks) const
{
    if (edit == nullptr)
        return 0.0;
    return edit->tempoSequence.toTime(audioengine::BeatPosition::fromBeats(ticks / ticksPerBeat)).inSeconds();
}

double EngineManager::timeToTicks(TimePosition time) const
{
    if (edit == nullptr)
        return 0.0;
    return edit->tempoSequence.toBeats(time).inBeats() * ticksPerBeat;
}

void EngineManager::stopEditTransport()
{
    edit->getTransport().stop(false, false, true);
}

void EngineManager::startEditTransport()
{
    edit->getTransport().play(false);
}

void EngineManager::clearCountInFields()
{
    countInRecordStart.reset();
    countInHoldActive = false;
    countInPreRollSeen = false;
    countInHoldPastStart = false;
}

bool EngineManager::play()
{
    if (edit == nullptr || renderInProgress || edit->getNumRenders() > 0 || sampleRateBlocked)
        return false;

    ScopedFlag starting(transportStarting, true);
    pendingDevicePosition.reset();

    auto& transport = edit->getTransport();
    if (transport.isRecording())
        stopEditTransport();

    updateLowLatencyMonitoringState();

    if (! transport.isPlaying())
    {
        transport.freePlaybackContext();
        allocatePlaybackContextUnlessRendering();
    }

    startEditTransport();
    syncTrackInputAssignments(false);
    return true;
}

void EngineManager::pause()
{
    if (edit == nullptr)
        return;

    pendingDevicePosition.reset();
    clearCountInFields();

    if (! renderInProgress && ! edit->isRendering())
        stopEditTransport();

    panicAllInstrumentTracks();
    syncTrackInputAssignments(false);
}

void EngineManager::stop()
{
    if (edit == nullptr)
        return;

    // A take under way (or waiting for its first note) ends as a take, kept
    // and listed: stopping only the transport left it recording.
    if (recordingStopHooks[1] && (edit->getTransport().isRecording() || waitingForNote))
    {
        recordingStopHooks[1]();
        if (edit == nullptr)
            return;
    }

    pendingDevicePosition.reset();
    clearCountInFields();

    if (! renderInProgress && ! edit->isRendering())
        stopEditTransport();

    panicAllInstrumentTracks();
    edit->getTransport().setPosition(TimePosition::fromSeconds(0.0));
    syncTrackInputAssignments(false);
}

void EngineManager::seekToTicks(double ticks)
{
    // Past the timeline's end a position no longer fits the playback's sample count.
    if (edit == nullptr || ! (std::abs(ticks) <= tarnvelle::requests::maxTimelineTicks))
        return;

    pendingDevicePosition.reset();
    auto& transport = edit->getTransport();
    auto target = TimePosition::fromSeconds(ticksToTime(ticks));

    if (! transport.isRecording())
    {
        transport.setPosition(target);
        return;
    }

    if (recordingSeekHook)
    {
        if (recordingSeekHook(target))
            return;
        if (! transport.isRecording())
        {
            transport.setPosition(target);
            return;
        }
    }

    if (onRecordingInterruptedBySeek)
        onRecordingInterruptedBySeek();
    clearCountInFields();

    if (transport.isRecording() || transport.isPlaying())
        stopEditTransport();
    syncTrackInputAssignments(false);
    transport.setPosition(target);

    if (! sampleRateBlocked)
    {
        ScopedFlag starting(transportStarting, true);
        updateLowLatencyMonitoringState();
        startEditTransport();
        syncTrackInputAssignments(false);
    }
}

void EngineManager::setTempo(double bpm)
{
    if (edit == nullptr)
        return;

    // The play head stays on its beat, as the regions, markers and loop do:
    // kept in seconds it would land in another bar, and while playing the
    // song would jump. A take under way keeps its place in time.
    auto& transport = edit->getTransport();
    const bool keepBeat = ! transport.isRecording() && ! countInHoldActive;
    const auto before = transport.getPosition();
    const auto beat = edit->tempoSequence.toBeats(before).inBeats();
    // A count-in keeps the clicks it has left: they come at the new tempo,
    // and the take still starts where it was set (1.1.1 from the top).
    const auto takeStart = transport.getRecordStartTime();
    const bool countingIn = transport.isRecording() && countInHoldActive && before < takeStart;
    const auto beatsToTake = edit->tempoSequence.toBeats(takeStart).inBeats() - beat;
    const auto beatsPerSecond = edit->tempoSequence.getBpmAt(before) / 60.0;

    // Lane points the page placed on a beat carry their time at the old tempo
    // as well as their ticks; they move with the beat now, as the page moves
    // them when it hears of the tempo, so that nothing plays at the old time
    // meanwhile. A point whose time is not its ticks' time keeps it.
    std::vector<std::pair<juce::DynamicObject*, double>> onTheBeat;
    for (auto& [key, lanes] : automationLanesByTrack)
        for (auto& lane : lanes)
            if (auto* points = lane.getProperty("points", {}).getArray())
                for (auto& point : *points)
                    if (auto* position = point.getProperty("position", {}).getDynamicObject())
                        if (position->hasProperty("ticks") && position->hasProperty("millis"))
                        {
                            const auto ticks = (double) position->getProperty("ticks");
                            const auto millis = (double) position->getProperty("millis");
                            if (std::isfinite(ticks) && std::abs(ticksToTime(ticks) * 1000.0 - millis) < 0.5)
                                onTheBeat.emplace_back(position, ticks);
                        }

    // The engine keeps the tempo within its limits and ignores values that
    // are not a positive finite number.
    if (auto* first = edit->tempoSequence.getTempo(0))
        first->setBpm(bpm);

    if (countingIn)
    {
        edit->tempoSequence.getTempoSections();
        const auto takeBeat = edit->tempoSequence.toBeats(takeStart).inBeats();
        transport.moveCountIn(edit->tempoSequence.toTime(audioengine::BeatPosition::fromBeats(takeBeat - beatsToTake)));
    }
    else if (keepBeat)
    {
        // While playing, what played during the change (at the old tempo) is
        // not played again; a loop wrap meanwhile is not counted.
        auto elapsed = transport.getPosition().inSeconds() - before.inSeconds();
        if (! (elapsed > 0.0 && elapsed < 1.0))
            elapsed = 0.0;
        const auto moved = edit->tempoSequence.toTime(audioengine::BeatPosition::fromBeats(beat + elapsed * beatsPerSecond));
        // Playing, the graph at the new tempo and the move to the beat come
        // in one step, and held notes go on to their new ends.
        if (transport.isPlaying())
            transport.rebuildAndGoOnFrom(moved);
        else if (std::abs(moved.inSeconds() - transport.getPosition().inSeconds()) > 1.0e-9)
            transport.setPosition(moved);
    }

    // Rounded to a microsecond as the page writes them, so that the page's
    // own update finds the curve already in place.
    for (auto& [position, ticks] : onTheBeat)
        position->setProperty("millis", std::round(ticksToTime(ticks) * 1.0e6) / 1000.0);

    for (auto& [key, lanes] : automationLanesByTrack)
    {
        for (auto& lane : lanes)
        {
            bool hasMillis = false;
            if (auto* points = lane.getProperty("points", {}).getArray())
                for (auto& point : *points)
                    if (point.getProperty("position", {}).hasProperty("millis"))
                        hasMillis = true;

            if (hasMillis)
            {
                applyLaneToCurveOnly(lane);
                syncMuteFlagsForLane(lane);
            }
        }
    }
}

void EngineManager::setTimeSignature(int numerator, int denominator)
{
    if (edit == nullptr)
        return;
    if (auto* first = edit->tempoSequence.getTimeSig(0))
        first->setStringTimeSig(juce::String(numerator) + "/" + juce::String(denominator));
}

void EngineManager::applyLoopTicks(double startTicks, double endTicks)
{
    auto& transport = edit->getTransport();
    transport.setLoopRange({ TimePosition::fromSeconds(ticksToTime(startTicks)),
                             TimePosition::fromSeconds(ticksToTime(endTicks)) });
    transport.setLooping(true);
}

void EngineManager::setLoopRange(double startTicks, double endTicks)
{
    if (edit == nullptr || ! (std::abs(startTicks) <= tarnvelle::requests::maxTimelineTicks)
        || ! (std::abs(endTicks) <= tarnvelle::requests::maxTimelineTicks))
        return;

    // Stored in order, so that the loop end (and the selection end the main
    // timer reports) is the later point whatever order the page sent.
    loopTickRange = std::make_pair(std::min(startTicks, endTicks), std::max(startTicks, endTicks));
    applyLoopTicks(loopTickRange->first, loopTickRange->second);
}

void EngineManager::setLoopEnabled(bool enabled)
{
    if (edit == nullptr)
        return;

    if (! enabled)
        edit->getTransport().setLooping(false);
    else if (loopTickRange.has_value())
        applyLoopTicks(loopTickRange->first, loopTickRange->second);
}

void EngineManager::clearLoop()
{
    if (edit != nullptr)
        edit->getTransport().setLooping(false);
}

int EngineManager::countInBeatAt(TimePosition position) const
{
    // The clicks of a count-in are the beats of the signature at the take
    // start, one bar of them ending there: the one that clicked last is shown.
    auto& transport = edit->getTransport();
    auto& tempo = edit->tempoSequence;
    const auto takeStart = transport.isRecording() ? transport.getRecordStartTime() : position;
    const auto& sig = tempo.getTimeSigAt(takeStart);
    const int clicks = std::max(1, sig.getNumerator());
    const double unit = 4.0 / std::max(1, sig.getDenominator());
    const double left = (tempo.toBeats(takeStart).inBeats() - tempo.toBeats(position).inBeats()) / unit;
    const int beat = clicks - (int) std::ceil(left - 1.0e-6) + 1;
    return std::clamp(beat, 1, clicks);
}

juce::var EngineManager::getTransportState()
{
    if (edit == nullptr)
        return {};

    auto& transport = edit->getTransport();
    auto p = transport.getPosition().inSeconds();
    auto reported = p;
    bool countingIn = false;

    if (countInHoldActive && countInRecordStart.has_value())
    {
        auto r = countInRecordStart->inSeconds();
        if (! countInPreRollSeen)
        {
            if (r > p)
                countInPreRollSeen = true;
            reported = r;
            countingIn = true;
        }
        else if (! countInHoldPastStart && p >= r)
        {
            countInRecordStart.reset();
            countInHoldActive = false;
        }
        else
        {
            reported = r;
            countingIn = true;
        }
    }

    auto& tempo = edit->tempoSequence;
    tempo.getTempoSections(); // applies pending updates of the tempo and signature lists
    auto reportedTime = TimePosition::fromSeconds(reported);

    double bpm = 120.0;
    auto& tempos = tempo.getTempos();
    if (! tempos.isEmpty())
    {
        bpm = tempos.getFirst()->getBpm();
        for (int i = tempos.size(); --i >= 0;)
            if (tempos[i]->getStartTime().inSeconds() <= reported)
            {
                bpm = tempos[i]->getBpm();
                break;
            }
    }

    auto* o = new juce::DynamicObject();
    juce::var state(o);
    o->setProperty("isPlaying", transport.isPlaying());
    o->setProperty("isRecording", transport.isRecording());
    o->setProperty("isCountingIn", countingIn);
    if (countingIn)
        o->setProperty("countInBeat", countInBeatAt(transport.getPosition()));
    o->setProperty("position", positionObject(timeToTicks(reportedTime), reported));
    o->setProperty("tempoBpm", bpm);
    o->setProperty("ticksPerBeat", (int) ticksPerBeat);
    o->setProperty("metronomeEnabled", edit->isClickTrackEnabled());
    o->setProperty("countInEnabled", edit->getCountInMode() != 0);

    if (transport.isLooping())
    {
        auto a = transport.getLoopPoint1();
        auto b = transport.getLoopPoint2();
        auto start = std::min(a, b), end = std::max(a, b);
        auto* loop = new juce::DynamicObject();
        loop->setProperty("start", positionObject(timeToTicks(start), start.inSeconds()));
        loop->setProperty("end", positionObject(timeToTicks(end), end.inSeconds()));
        o->setProperty("loop", juce::var(loop));
    }
    else
    {
        o->setProperty("loop", juce::var());
    }

    auto& sig = tempo.getTimeSigAt(reportedTime);
    auto* timeSignature = new juce::DynamicObject();
    timeSignature->setProperty("numerator", sig.getNumerator());
    timeSignature->setProperty("denominator", sig.getDenominator());
    o->setProperty("timeSignature", juce::var(timeSignature));

    o->setProperty("sampleRateMismatch", serializeSampleRateBlock());
    o->setProperty("automationSuspended", automationSuspended);

    o->setProperty("midiRecord", tarnvelle::MidiRecordSettingsJson::report(midiRecordSettings));

    if (waitingForNote)
        o->setProperty("isWaitingForNote", true);

    auto& deviceManager = getAudioDeviceManager();
    if (auto* device = deviceManager.getCurrentAudioDevice())
    {
        auto rate = device->getCurrentSampleRate();
        auto buffer = device->getCurrentBufferSizeSamples();
        auto inLatency = device->getInputLatencyInSamples();
        auto outLatency = device->getOutputLatencyInSamples();
        auto setup = deviceManager.getAudioDeviceSetup();

        auto* info = new juce::DynamicObject();
        info->setProperty("bufferSize", buffer);
        info->setProperty("sampleRate", rate);
        info->setProperty("inputLatencySamples", inLatency);
        info->setProperty("outputLatencySamples", outLatency);
        if (rate > 0)
        {
            info->setProperty("bufferMs", buffer / rate * 1000.0);
            info->setProperty("inputLatencyMs", inLatency / rate * 1000.0);
            info->setProperty("outputLatencyMs", outLatency / rate * 1000.0);
            info->setProperty("roundTripMs", (inLatency + outLatency) / rate * 1000.0);
        }
        info->setProperty("deviceName", device->getName());
        info->setProperty("inputDeviceName", setup.inputDeviceName);
        info->setProperty("outputDeviceName", setup.outputDeviceName);
        info->setProperty("inputDeviceId", setup.inputDeviceName);
        info->setProperty("outputDeviceId", setup.outputDeviceName);
        info->setProperty("routeProfile", device->getTypeName());
        info->setProperty("recordAdjustmentMs", audioDevices.getRecordAdjustmentMs());

        juce::String requested;
        if (auto* settings = getAppSettings())
            requested = settings->getValue(tarnvelle::settings::keys::requestedOutputDevice);
        info->setProperty("outputSelectionApplied", requested.isEmpty() || requested == setup.outputDeviceName);
        o->setProperty("deviceInfo", juce::var(info));
    }

    return state;
}

juce::var EngineManager::getPluginWindowTransportState(const juce::var& full, bool includePosition)
{
    auto copy = [&full](const char* key, const juce::var& fallback)
    { return full.hasProperty(key) ? full.getProperty(key, {}) : fallback; };

    auto* o = new juce::DynamicObject();
    juce::var state(o);
    o->setProperty("tempoBpm", copy("tempoBpm", 120.0));
    o->setProperty("timeSignature", copy("timeSignature", {}));
    o->setProperty("isPlaying", copy("isPlaying", false));
    o->setProperty("isRecording", copy("isRecording", false));
    o->setProperty("isCountingIn", copy("isCountingIn", false));
    o->setProperty("ticksPerBeat", copy("ticksPerBeat", 960));
    o->setProperty("automationSuspended", copy("automationSuspended", false));
    if (includePosition)
        o->setProperty("position", copy("position", {}));
    return state;
}
