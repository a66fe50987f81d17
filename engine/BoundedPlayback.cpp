/*
 * Auditions one range of the edit. start checks its preconditions, remembers the edit generation
 * and the loop state, clears the loop, seeks and plays; a timer then compares the transport's
 * position with the clock until the range ends or something disturbs it. Endings go through
 * finish, which stops the timer, puts the loop back if the same edit is still loaded and answers
 * the callback. The stored callback doubles as the active flag, so it is set before the timer
 * starts and cleared before it is called.
 */
#include "engine/BoundedPlayback.h"

#include "engine/EngineManager.h"

#include <cmath>

namespace
{
constexpr double maxRangeSeconds = 600.0;
// Ten seconds above the longest range of 600 s, so a full-length audition can reach its end before
// the deadline cuts it off.
constexpr double deadlineMs = 610000.0;
constexpr double continuityToleranceSeconds = 0.25;
constexpr double earlyEndToleranceMs = 100.0;
} // namespace

BoundedPlayback::BoundedPlayback(EngineManager& engine, Clock c) : engineManager(engine), clock(std::move(c)) {}

BoundedPlayback::~BoundedPlayback()
{
    // Answers an audition still running, which uses the engine manager; that object must therefore
    // outlive this one.
    cancel();
    stopTimer();
}

double BoundedPlayback::now() const
{
    return clock != nullptr ? clock() : juce::Time::getMillisecondCounterHiRes();
}

void BoundedPlayback::refuse(const Callback& callback, const juce::String& text) const
{
    if (callback != nullptr)
        callback(juce::var("error: " + text));
}

void BoundedPlayback::start(double from, double to, Callback callback)
{
    auto* edit = engineManager.getEdit();
    const bool transportBusy = edit != nullptr && (edit->getTransport().isPlaying() || edit->getTransport().isRecording());
    if (isActive() || edit == nullptr || transportBusy || ! std::isfinite(from) || ! std::isfinite(to) || from < 0.0
        || from >= to)
    {
        refuse(callback, "Audition requires an idle transport and a finite increasing nonnegative range");
        return;
    }
    if (engineManager.isSampleRateBlocked())
    {
        refuse(callback, "Cannot play: " + engineManager.describeSampleRateBlock());
        return;
    }
    // Without a running device the transport never moves: the audition
    // would hold the transport "playing" until its deadline.
    auto* device = engineManager.getAudioDeviceManager().getCurrentAudioDevice();
    if (device == nullptr || ! device->isPlaying())
    {
        refuse(callback, "Cannot play: no audio device is running");
        return;
    }
    if (engineManager.renderInProgress || edit->getNumRenders() > 0)
    {
        refuse(callback, "A bounce is still finishing. Try again in a moment.");
        return;
    }

    const auto s = engineManager.ticksToTime(from);
    const auto e = engineManager.ticksToTime(to);
    // The negated comparison also refuses a NaN length, which a plain "<= 0" test would let
    // through.
    if (! (e - s > 0.0) || e - s > maxRangeSeconds)
    {
        refuse(callback, "Audition range must be at most ten minutes");
        return;
    }

    // Taken before playback starts, so that a tick or finish can tell when the edit has been
    // replaced and leave the new one alone.
    editGeneration = engineManager.editGeneration;
    savedLoopRange = engineManager.getLoopTickRange();
    loopingWasOn = edit->getTransport().isLooping();
    startTicks = from;
    endTicks = to;
    endSeconds = e;
    resultCallback = std::move(callback);

    // The loop has to go before play: it would wrap the range, and the tick treats any loop or
    // loop range as an interruption.
    engineManager.setLoopTickRange(std::nullopt);
    engineManager.clearLoop();
    engineManager.seekToTicks(from);
    lastPosition = s;
    observedTicks = from;
    engineManager.play(); // a refused play shows up at the first tick as an interruption

    // Read after play returns, so the time spent starting is not counted as playback time.
    startedAtMs = lastTickAtMs = now();
    startTimer(20);
}

void BoundedPlayback::timerCallback()
{
    if (! isActive())
    {
        stopTimer();
        return;
    }

    auto* edit = engineManager.getEdit();
    // Checked before the transport is touched: a replacement edit is not the one auditioned, so it
    // is neither stopped nor given the old loop.
    if (edit == nullptr || engineManager.editGeneration != editGeneration)
    {
        finish("cancelled", "Session replaced", false);
        return;
    }

    auto& transport = edit->getTransport();
    const auto p = transport.getPosition().inSeconds();
    const auto nowMs = now();
    observedTicks = engineManager.timeToTicks(audioengine::TimePosition::fromSeconds(p));

    if (! transport.isPlaying() || transport.isRecording())
    {
        finish("interrupted", "Transport interrupted", false);
        return;
    }
    if (transport.isLooping() || engineManager.getLoopTickRange().has_value())
    {
        finish("interrupted", "Loop or selection changed", true);
        return;
    }
    // The position must advance as far as the clock did since the last tick. With 20 ms gone, an
    // advance of 0.3 s differs by 0.28 s and counts as a jump; one of 0.1 s differs by 0.08 s and
    // passes.
    if (std::abs((p - lastPosition) - (nowMs - lastTickAtMs) / 1000.0) > continuityToleranceSeconds)
    {
        // A device faster than real time runs past the range within a tick;
        // the range is over, and the transport does not play on beyond it.
        if (p >= endSeconds)
            finishAtRangeEnd("interrupted", "Playback position changed discontinuously");
        else
            finish("interrupted", "Playback position changed discontinuously", false);
        return;
    }

    // Both baselines move on each good tick, so small differences do not add up over a long range.
    lastTickAtMs = nowMs;
    lastPosition = p;
    if (p >= endSeconds)
    {
        const auto expectedMs = (endSeconds - engineManager.ticksToTime(startTicks)) * 1000.0;
        // Reaching the end too early means the range was not played through. A 2 s range expects
        // 2000 ms: seen after 1950 ms it is completed (1900 <= 1950), after 1850 ms interrupted.
        const bool inTime = expectedMs - earlyEndToleranceMs <= nowMs - startedAtMs;
        finishAtRangeEnd(inTime ? "completed" : "interrupted", "Range end observed");
        return;
    }
    if (nowMs - startedAtMs > deadlineMs)
        finish("interrupted", "Playback deadline exceeded", true);
}

void BoundedPlayback::finishAtRangeEnd(const juce::String& status, const juce::String& reason)
{
    // The transport passed the end by up to a timer period and a block (all
    // of a range shorter than a block); it is left where the range ends.
    engineManager.pause();
    engineManager.seekToTicks(endTicks);
    finish(status, reason, false);
}

void BoundedPlayback::finish(const juce::String& status, const juce::String& reason, bool stopTransport)
{
    // Makes a second ending harmless: the callback is answered once, and cancel does nothing when
    // idle.
    if (! isActive())
        return;
    stopTimer();

    auto* edit = engineManager.getEdit();
    if (edit != nullptr && engineManager.editGeneration == editGeneration)
    {
        if (stopTransport)
            engineManager.pause();
        // A loop the user set during the audition is theirs to keep.
        if (! edit->getTransport().isLooping() && ! engineManager.getLoopTickRange().has_value())
        {
            if (savedLoopRange.has_value())
                engineManager.setLoopTickRange(savedLoopRange);
            if (loopingWasOn)
                engineManager.setLoopEnabled(true);
        }
    }

    auto* o = new juce::DynamicObject();
    juce::var result(o);
    o->setProperty("status", status);
    o->setProperty("reason", reason);
    // Ticks become quarter-note beats at 960 to the beat: 1920 ticks give 2.0.
    o->setProperty("startBeat", startTicks / 960.0);
    o->setProperty("endBeat", endTicks / 960.0);
    o->setProperty("observedStartBeat", startTicks / 960.0);
    o->setProperty("observedEndBeat", observedTicks / 960.0);
    o->setProperty("elapsedSeconds", (now() - startedAtMs) / 1000.0);
    o->setProperty("evidence", juce::String(evidenceText));

    // The audition has ended from here on, also for whatever the callback does.
    auto callback = std::move(resultCallback);
    // A moved-from std::function has an unspecified state, so it is emptied explicitly; isActive
    // is then false and the callback may start another audition.
    resultCallback = nullptr;
    callback(result);
}
