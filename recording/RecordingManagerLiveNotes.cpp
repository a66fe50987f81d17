// The live state of a take: the play position extrapolated between the
// engine's coarse updates, the take's position in ticks, the on-screen
// keyboard's notes and the note that started a wait-for-note take.
#include "recording/RecordingManager.h"

#include "audioengine/devices/DeviceManager.h"
#include "audioengine/playback/EditPlaybackContext.h"
#include "engine/EngineManager.h"

#include <algorithm>
#include <cmath>

namespace
{
// A jump larger than this from the extrapolated position is a seek, a loop
// wrap or an engine that fell behind: the engine's position is taken again.
constexpr double reanchorThresholdSeconds = 0.075;
// An engine behind the clock by up to this much (its thread starved on a busy
// machine) is waited for where the position stands: read twice, a position
// that went back would end a note that was held before it began.
constexpr double heldLagSeconds = 0.5;
} // namespace

double RecordingManager::nowMs() const
{
    return clockMs ? clockMs() : juce::Time::getMillisecondCounterHiRes();
}

double RecordingManager::extrapolate(double reported, PositionAnchor& anchor) const
{
    const double now = nowMs();
    double position = reported;
    if (anchor.anchored)
    {
        const double extrapolated = anchor.seconds + (now - anchor.ms) / 1000.0;
        const double lag = extrapolated - reported;
        if (std::abs(lag) <= reanchorThresholdSeconds)
            position = extrapolated;
        else
        {
            anchor.seconds = reported;
            anchor.ms = now;
        }
        // Only the engine going back (a wrap, a seek) moves the position back.
        if (reported >= anchor.lastReported && lag <= heldLagSeconds)
            position = std::max(position, anchor.lastReturned);
    }
    else
    {
        anchor.seconds = reported;
        anchor.ms = now;
        anchor.anchored = true;
    }
    anchor.lastReported = reported;
    anchor.lastReturned = position;
    return position;
}

double RecordingManager::liveTransportSeconds() const
{
    auto* edit = engine.getEdit();
    if (edit == nullptr)
        return 0.0;
    auto& transport = edit->getTransport();
    const double position = transport.getPosition().inSeconds();
    if (! transport.isPlaying())
    {
        liveAnchor.anchored = false;
        return position;
    }
    return extrapolate(position, liveAnchor);
}

double RecordingManager::currentRelativeRecordingTicks() const
{
    if (engine.getEdit() == nullptr)
        return 0.0;
    const double live = liveTransportSeconds();
    const double ticks = engine.timeToTicks(TimePosition::fromSeconds(live))
                         - engine.timeToTicks(TimePosition::fromSeconds(recordStartSeconds));
    return ticks > 0.0 ? ticks : 0.0;
}

double RecordingManager::liveUnloopedSeconds() const
{
    auto* edit = engine.getEdit();
    if (edit == nullptr)
        return -1.0;
    auto& transport = edit->getTransport();
    if (! transport.isPlaying() || ! transport.isLooping() || transport.getCurrentPlaybackContext() == nullptr)
    {
        unloopedAnchor.anchored = false;
        return -1.0;
    }
    return extrapolate(transport.getUnloopedPosition().inSeconds(), unloopedAnchor);
}

RecordingManager::KeyTime RecordingManager::keyTimeNow() const
{
    KeyTime t;
    auto* edit = engine.getEdit();
    auto* context = edit != nullptr ? edit->getTransport().getCurrentPlaybackContext() : nullptr;
    auto& devices = engine.getEngineAudioDevices().getEngineDeviceManager();
    const auto next = devices.getNextBlockEditSample();
    const double rate = devices.getCurrentSampleRateForStamps();
    if (context == nullptr || ! context->isPlaying() || next == audioengine::DeviceManager::noEditSample || ! (rate > 0.0))
    {
        t.ticks = t.blockEndTicks = currentRelativeRecordingTicks();
        t.unlooped = liveUnloopedSeconds();
        return t;
    }

    // Stamped as a hardware note is: the block the device plays next, less
    // the output latency that kept what the player heard behind it.
    auto& transport = edit->getTransport();
    const double played = (double) (next - devices.getOutputLatencySamples()) / rate;
    t.beforeTake = played < transport.getRecordStartTime().inSeconds() - 1.0e-9;
    const auto at = context->toLoopedPosition(TimePosition::fromSeconds(played));
    const double startTicks = engine.timeToTicks(TimePosition::fromSeconds(recordStartSeconds));
    const double ticks = engine.timeToTicks(at) - startTicks;
    t.ticks = ticks > 0.0 ? ticks : 0.0;
    t.unlooped = transport.isLooping() ? played : -1.0;
    auto* device = engine.getAudioDeviceManager().getCurrentAudioDevice();
    const int block = device != nullptr ? std::max(1, device->getCurrentBufferSizeSamples()) : 0;
    t.blockEndTicks = std::max(t.ticks, engine.timeToTicks(at + audioengine::TimeDuration::fromSeconds(block / rate)) - startTicks);
    return t;
}

bool RecordingManager::isRecordingMidiTrack(juce::int64 trackId) const
{
    auto* track = engine.findTrackByNativeKey(juce::String(trackId));
    return track != nullptr && engine.isMidiTrack(*track);
}

void RecordingManager::clearLiveNotes()
{
    liveNotes.clear();
    activeNotes.clear();
    hasTriggerNote = false;
}

void RecordingManager::closeHeldNote(juce::int64 trackId, int pitch, const ActiveMidiNote& note, double ticks,
                                     double unlooped)
{
    double duration = ticks - note.startTicks;
    // In a loop recording a note may end after the wrap at a smaller tick; it
    // is kept, its unlooped times telling where it really lay.
    const bool looped = note.unloopedStartSeconds >= 0.0 && unlooped > note.unloopedStartSeconds;
    if (looped)
        duration = std::max(0.0, duration);
    else if (! (duration > 0.0))
        return;

    liveNotes[trackId].push_back(
        { pitch, note.startTicks, duration, note.velocity, note.channel, note.unloopedStartSeconds, unlooped });
}

void RecordingManager::virtualMidiNoteOn(int pitch, int velocity)
{
    velocity = juce::jlimit(1, 127, velocity);
    pitch = juce::jlimit(0, 127, pitch);

    // Without a take the note only sounds; the rolling buffer of recent MIDI listens elsewhere.
    if (! takeActive)
        return;

    double ticks = 0.0, unlooped = -1.0;
    if (waitingForNote)
    {
        waitingForNote = false;
        engine.waitingForNote = false;
        if (engine.getEdit() == nullptr)
        {
            takeActive = false;
            armedTrackIds.clear();
            return;
        }
        recordStartSeconds = engine.getEdit()->getTransport().getPosition().inSeconds();
        if (! beginTransportRecording(peakIntervalMs, false))
            return;
        unlooped = liveUnloopedSeconds();
    }
    else
    {
        // A key played during the count-in is not in the take, as a
        // controller's note is not.
        const auto played = keyTimeNow();
        if (played.beforeTake)
            return;
        ticks = played.ticks;
        unlooped = played.unlooped;
    }

    for (auto id : armedTrackIds)
    {
        if (! isRecordingMidiTrack(id))
            continue;
        auto& held = activeNotes[id];
        if (auto found = held.find(pitch); found != held.end())
            closeHeldNote(id, pitch, found->second, ticks, unlooped);
        held[pitch] = { ticks, velocity, 0, unlooped };
    }
}

void RecordingManager::virtualMidiNoteOff(int pitch)
{
    pitch = juce::jlimit(0, 127, pitch);
    if (! takeActive || waitingForNote)
        return;

    const auto played = keyTimeNow();
    for (auto id : armedTrackIds)
    {
        auto table = activeNotes.find(id);
        if (table == activeNotes.end())
            continue;
        if (auto found = table->second.find(pitch); found != table->second.end())
        {
            // A key let go in the device's block it went down in lasts that
            // block: a note played is never lost for being quick.
            const auto& note = found->second;
            const bool sameBlock = ! (played.ticks > note.startTicks) && ! (played.unlooped > note.unloopedStartSeconds);
            closeHeldNote(id, pitch, note, sameBlock ? std::max(played.ticks, played.blockEndTicks) : played.ticks, played.unlooped);
            table->second.erase(found);
        }
    }
}

void RecordingManager::virtualMidiAllNotesOff()
{
    if (! takeActive)
        return;
    std::vector<int> pitches;
    for (auto id : armedTrackIds)
        if (auto table = activeNotes.find(id); table != activeNotes.end())
            for (const auto& [pitch, note] : table->second)
                if (std::find(pitches.begin(), pitches.end(), pitch) == pitches.end())
                    pitches.push_back(pitch);
    for (auto pitch : pitches)
        virtualMidiNoteOff(pitch);
}

bool RecordingManager::handleHardwareNote(bool noteOn, int pitch, int velocity, int channel)
{
    auto* edit = engine.getEdit();
    if (edit == nullptr)
        return false;

    if (waitingForNote)
    {
        if (! noteOn)
            return false;
        waitingForNote = false;
        engine.waitingForNote = false;
        recordStartSeconds = edit->getTransport().getPosition().inSeconds();
        if (! beginTransportRecording(peakIntervalMs, false))
            return false;
        triggerNotePitch = pitch;
        triggerNoteVelocity = velocity == 0 ? 1 : velocity;
        triggerNoteChannel = channel;
        triggerNoteDurationTicks = -1.0;
        hasTriggerNote = true;
        return true;
    }

    if (takeActive && ! noteOn && hasTriggerNote && triggerNoteDurationTicks < 0.0 && pitch == triggerNotePitch
        && channel == triggerNoteChannel)
        triggerNoteDurationTicks = std::max(0.0, currentRelativeRecordingTicks());
    return false;
}

juce::var RecordingManager::getLiveMidiNotes(juce::int64 trackId, bool includeHeld) const
{
    juce::Array<juce::var> notes;
    const auto add = [&notes](int pitch, double start, double duration, int velocity, int channel, double unloopedStart,
                              double unloopedEnd) -> juce::DynamicObject& {
        auto* o = new juce::DynamicObject();
        o->setProperty("pitch", pitch);
        o->setProperty("startTicks", start);
        o->setProperty("durationTicks", duration);
        o->setProperty("velocity", velocity);
        o->setProperty("channel", channel);
        if (unloopedStart >= 0.0 && unloopedStart < unloopedEnd)
        {
            o->setProperty("unloopedStartSeconds", unloopedStart);
            o->setProperty("unloopedEndSeconds", unloopedEnd);
        }
        notes.add(juce::var(o));
        return *o;
    };

    if (auto found = liveNotes.find(trackId); found != liveNotes.end())
        for (const auto& n : found->second)
            add(n.pitch, n.startTicks, n.durationTicks, n.velocity, n.channel, n.unloopedStartSeconds,
                n.unloopedEndSeconds);

    if (includeHeld)
        if (auto found = activeNotes.find(trackId); found != activeNotes.end() && ! found->second.empty())
        {
            const double now = currentRelativeRecordingTicks();
            const double unlooped = liveUnloopedSeconds();
            for (const auto& [pitch, n] : found->second)
            {
                const double duration = now - n.startTicks;
                add(pitch, n.startTicks, duration > 0.0 ? duration : 0.0, n.velocity, n.channel, n.unloopedStartSeconds,
                    unlooped);
            }
        }

    if (hasTriggerNote && isRecordingMidiTrack(trackId))
    {
        const double duration = triggerNoteDurationTicks < 0.0 ? currentRelativeRecordingTicks() : triggerNoteDurationTicks;
        if (duration > 0.0)
            add(triggerNotePitch, 0.0, duration, triggerNoteVelocity, triggerNoteChannel, -1.0, -1.0)
                .setProperty("addToRecording", true);
    }

    return notes;
}
