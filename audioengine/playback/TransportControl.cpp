/*
 * Drives an edit's playback context from the message thread and carries the position over when
 * that context is freed or replaced. Loop settings live in the value tree; a change there comes
 * back through the listener, which refreshes the atomic copies and the context. Recording starts
 * the input instances before playback and ends them before the context stops. Edit changes are
 * gathered into one asynchronous rebuild, which waits while an inhibitor exists.
 */
#include "audioengine/playback/TransportControl.h"
#include "audioengine/core/Identifiers.h"
#include "audioengine/devices/DeviceManager.h"
#include "audioengine/model/Edit.h"
#include "audioengine/playback/EditPlaybackContext.h"
#include "audioengine/engine/Engine.h"
#include "audioengine/model/Clip.h"
#include "audioengine/recording/EditInputDevices.h"

namespace audioengine
{
namespace
{
// A loop point stored as NaN or infinity reads as 0, so it does not reach the sample arithmetic of
// the context.
double finiteOrZero (const juce::var& v)
{
    auto d = (double) v;
    return std::isfinite (d) ? d : 0.0;
}
} // namespace

TransportControl::TransportControl (Edit& e, const juce::ValueTree& v)
    : edit (e), state (v), inputDevices (std::make_unique<EditInputDevices> (e))
{
    updateContextLoop();
    state.addListener (this);
}

void TransportControl::valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property)
{
    // A listener also hears changes in child trees, so the tree itself is compared and not just
    // the property name.
    if (tree == state && (property == IDs::loopPoint1 || property == IDs::loopPoint2 || property == IDs::looping))
        updateContextLoop();
}

// The edit owns its transport through the model's small interface; these two
// live here so that model/ never includes the playback layer.
std::unique_ptr<PlaybackListener> Edit::createTransport (Edit& e, const juce::ValueTree& transportState)
{
    return std::make_unique<TransportControl> (e, transportState);
}

TransportControl& Edit::getTransport() const
{
    return static_cast<TransportControl&> (*transport);
}

TransportControl::~TransportControl()
{
    // The order matters: no callbacks first, then the recording, which still needs the input
    // instances and the context's position, then those two. Clearing the master reference makes
    // inhibitors and queued clip reports that outlive this object find null.
    state.removeListener (this);
    cancelPendingUpdate();
    stopRecording (true);
    inputDevices.reset();
    freePlaybackContext();
    masterReference.clear();
}

bool TransportControl::isLooping() const { return (bool) state.getProperty (IDs::looping, false); }

void TransportControl::setLooping (bool b)
{
    if (b != isLooping())
    {
        // The listener runs inside this call, so the context has the new setting before the change
        // message goes out. Without an undo manager the switch is not undoable.
        state.setProperty (IDs::looping, b, nullptr);
        sendChangeMessage();
    }
}

TimePosition TransportControl::getLoopPoint1() const { return TimePosition::fromSeconds (finiteOrZero (state.getProperty (IDs::loopPoint1))); }
TimePosition TransportControl::getLoopPoint2() const { return TimePosition::fromSeconds (finiteOrZero (state.getProperty (IDs::loopPoint2))); }

void TransportControl::setLoopPoint1 (TimePosition t)
{
    if (std::isfinite (t.inSeconds()) && t != getLoopPoint1())
    {
        // Clamped here and not in the comparison above: setting -2 s stores 0.
        state.setProperty (IDs::loopPoint1, std::max (0.0, t.inSeconds()), nullptr);
        sendChangeMessage();
    }
}

void TransportControl::setLoopPoint2 (TimePosition t)
{
    if (std::isfinite (t.inSeconds()) && t != getLoopPoint2())
    {
        state.setProperty (IDs::loopPoint2, std::max (0.0, t.inSeconds()), nullptr);
        sendChangeMessage();
    }
}

TimeRange TransportControl::getLoopRange() const
{
    return { getLoopPoint1(), getLoopPoint2() };
}

void TransportControl::setLoopRange (TimeRange r)
{
    // Each changed point updates the context on its own, so for a moment the new start is paired
    // with the old end.
    setLoopPoint1 (r.getStart());
    setLoopPoint2 (r.getEnd());
}

void TransportControl::setPosition (TimePosition t)
{
    if (! std::isfinite (t.inSeconds()))
        return;

    position = std::max (0.0, t.inSeconds());

    if (context != nullptr)
        context->seek (TimePosition::fromSeconds (position.load()));
}

TimePosition TransportControl::getPosition() const
{
    // While a context exists it knows the position; the member is what remains once the context is
    // freed.
    return context != nullptr ? context->getPosition() : TimePosition::fromSeconds (position.load());
}

TimePosition TransportControl::getUnloopedPosition() const
{
    return context != nullptr && context->isPlaying() ? context->getUnloopedPosition() : getPosition();
}

bool TransportControl::isPlaying() const
{
    return context != nullptr && context->isPlaying();
}

void TransportControl::updateContextLoop()
{
    auto loop = getLoopRange();
    loopStartCopy = loop.getStart().inSeconds();
    loopEndCopy = loop.getEnd().inSeconds();
    loopingCopy = isLooping();

    if (context != nullptr)
        context->setLoopRange (loop, isLooping());
}

TimeRange TransportControl::getLoopRangeForAudio() const noexcept
{
    return { TimePosition::fromSeconds (loopStartCopy.load (std::memory_order_relaxed)),
             TimePosition::fromSeconds (loopEndCopy.load (std::memory_order_relaxed)) };
}

bool TransportControl::ensureContextAllocated (bool alwaysReallocate)
{
    // An edit made for rendering, or one being rendered, never plays live.
    if (edit.isRendering() || edit.isForRendering())
        return false;

    if (context != nullptr && ! alwaysReallocate)
        return true;

    // Rate, block size and position are read before the old context goes, and the new one takes
    // them over. It comes up stopped, even if the old one was playing.
    auto rate = context != nullptr ? context->getSampleRate() : 44100.0;
    auto block = context != nullptr ? context->getMaxBlockSize() : 512;
    auto pos = getPosition();
    freePlaybackContext();

    context = std::make_unique<EditPlaybackContext> (edit);
    context->setDeviceFormat (rate, block);
    context->seek (pos);
    updateContextLoop();
    // The engine callback drives it from now on, at the open device's format.
    edit.engine.getDeviceManager().attachContext (*context);
    return true;
}

void TransportControl::freePlaybackContext()
{
    if (context != nullptr)
    {
        // Freed during a count-in before zero, the transport rests at the start.
        position = std::max (0.0, context->getPosition().inSeconds());
        // Detached before it is destroyed, because the context's destructor deletes its programme
        // directly and counts on the device no longer calling process().
        edit.engine.getDeviceManager().detachContext (*context);
        context.reset();
        edit.engine.getRetirement().reclaim();
    }
}

void TransportControl::play (bool)
{
    if (! ensureContextAllocated())
        return;

    updateContextLoop();
    context->play (getPosition());
    sendChangeMessage();
}

void TransportControl::stop (bool discardRecordings, bool clearDevices, bool)
{
    // The takes end first, while the context still knows how far they ran.
    stopRecording (discardRecordings);

    if (context != nullptr)
    {
        // Stopped first, so that the seek below writes the position directly instead of leaving it
        // for a block to take.
        context->stop();

        // Stopped during a count-in before the song's start, it rests at the start.
        if (context->getPosition().inSeconds() < 0.0)
            context->seek (TimePosition());

        position = context->getPosition().inSeconds();
    }

    if (clearDevices)
        freePlaybackContext();

    sendChangeMessage();
}

void TransportControl::record (bool, bool allowRecordingIfNoInputsArmed)
{
    if (recording)
        return;

    auto& ui = edit.engine.getUIBehaviour();

    if (edit.isRendering() || ! ensureContextAllocated())
    {
        ui.showWarningMessage ("Recording is not possible while the edit is being rendered");
        return;
    }

    if (! allowRecordingIfNoInputsArmed && ! inputDevices->isAnyInputRecordEnabled())
    {
        ui.showWarningMessage ("Recording is only possible when an input is record-enabled on a track");
        return;
    }

    auto minimumLoop = edit.engine.getEngineBehaviour().getMinimumLoopRecordingLength();

    if (isLooping() && getLoopRange().getLength().inSeconds() < minimumLoop)
    {
        ui.showWarningMessage ("The loop is too short to record in: make it at least "
                               + juce::String (minimumLoop, 1) + " seconds long");
        return;
    }

    if (edit.engine.getDeviceManager().getAudioDeviceManager().getCurrentAudioDevice() == nullptr)
    {
        ui.showWarningMessage ("Recording is not possible without an open audio device");
        return;
    }

    auto wasPlaying = isPlaying();
    auto playFrom = getPosition();

    if (wasPlaying)
    {
        // Punch in at the next block the device processes.
        auto next = edit.engine.getDeviceManager().getNextBlockEditSample();
        // The sample is turned into seconds at the context's rate; with no next block known, the
        // unlooped position serves instead.
        recordStart = next != DeviceManager::noEditSample ? TimePosition::fromSeconds ((double) next / context->getSampleRate())
                                : context->getUnloopedPosition();
    }
    else
    {
        recordStart = playFrom;

        if (auto beats = edit.getNumCountInBeats (recordStart); beats > 0)
        {
            // A bar early through the tempo map; near the song's start the
            // count-in plays before zero, at the first tempo.
            auto& tempo = edit.tempoSequence;
            // At a steady 120 beats per minute, four beats take 2 s: a take at 10 s plays from 8
            // s, and one at 0 s plays from -2 s.
            playFrom = tempo.toTime (BeatPosition::fromBeats (tempo.toBeats (recordStart).inBeats() - beats));
            // From the sample at or before it, so that its first click is played.
            auto rate = context->getSampleRate();
            // At 44100 Hz, 1.00001 s is sample 44100.441 and becomes 44100. The small addition
            // keeps a product such as 44099.9999999 from dropping to 44099.
            playFrom = TimePosition::fromSeconds (std::floor (playFrom.inSeconds() * rate + 1.0e-6) / rate);
            edit.setCountInClickEnd (recordStart.inSeconds());
        }
    }

    for (auto* instance : inputDevices->getAllInstances())
    {
        // Started before playback, so the inputs already know the take start when the first block
        // runs.
        auto result = instance->startRecording (recordStart);

        if (result.failed())
        {
            // One failure calls off the whole recording: the instances are told to discard, and
            // the count-in click end is reset. The recording flag is not set yet, so
            // stopRecording() would do nothing here.
            for (auto* i : inputDevices->getAllInstances())
                i->stopRecording (true, {}, {});

            edit.setCountInClickEnd (-1.0);
            ui.showWarningMessage (result.getErrorMessage());
            return;
        }
    }

    recording = true;
    // Cleared after the inputs have started, so a refused recording leaves the results of the last
    // one readable.
    lastRecordedClips.clear();
    lastDroppedAudio.clear();
    lastDroppedMidi.clear();
    lastUnwrittenAudio.clear();
    lastRelocatedTakes.clear();

    if (! wasPlaying)
    {
        // Clamps a count-in before zero to 0; the play() below then sets the true start, for
        // example -2 s.
        setPosition (playFrom);
        updateContextLoop();
        // Whether playback loops depends on where the take starts, not on
        // where its count-in does: a take after the loop is reached straight.
        context->play (playFrom, recordStart);
    }

    sendChangeMessage();
}

bool TransportControl::moveCountIn (TimePosition t)
{
    if (! recording.load() || context == nullptr || ! context->isPlaying() || ! std::isfinite (t.inSeconds())
        || getPosition() >= recordStart || t >= recordStart)
        return false;

    // A seek cannot go before zero; played again from there, as record()
    // starts a count-in, the whole-sample step onto the take start is kept.
    auto rate = context->getSampleRate();
    auto from = TimePosition::fromSeconds (std::floor (t.inSeconds() * rate + 1.0e-6) / rate);
    // Passing recordStart again keeps the choice between looping and playing straight tied to the
    // take, wherever the count-in is moved.
    context->play (from, recordStart);
    return true;
}

void TransportControl::stopRecording (bool discard)
{
    // The exchange lets one call through, so stop() after a finished recording, or the destructor
    // after stop(), does nothing here.
    if (! recording.exchange (false))
        return;

    edit.setCountInClickEnd (-1.0);
    // Events already stamped for the coming block belong to the take.
    auto stopTime = context != nullptr ? context->getUnloopedPosition() : getPosition();
    auto next = edit.engine.getDeviceManager().getNextBlockEditSample();

    // The unlooped position lags by the graph latency. At 48 kHz, with that at 4 s and the next
    // block at sample 192512, the take ends at about 4.011 s.
    if (context != nullptr && next != DeviceManager::noEditSample)
        stopTime = std::max (stopTime, TimePosition::fromSeconds ((double) next / context->getSampleRate()));
    std::optional<TimeRange> loop;

    // The same test playback uses: a take starting at or after the loop end was played straight,
    // so it gets no loop.
    if (isLooping() && getLoopRange().getLength().inSeconds() > 0 && recordStart < getLoopRange().getEnd())
        loop = getLoopRange();

    for (auto* instance : inputDevices->getAllInstances())
        lastRecordedClips.addArray (instance->stopRecording (discard, stopTime, loop, discard ? nullptr : &lastDroppedAudio,
                                                             discard ? nullptr : &lastDroppedMidi,
                                                             discard ? nullptr : &lastUnwrittenAudio,
                                                             discard ? nullptr : &lastRelocatedTakes));
}

void TransportControl::stopAllTransports (Engine& engine, bool discardRecordings, bool clearDevices)
{
    for (auto* e : engine.getActiveEdits())
        e->getTransport().stop (discardRecordings, clearDevices);
}

void TransportControl::restartAllTransports (Engine& engine, bool clearDevices)
{
    for (auto* e : engine.getActiveEdits())
    {
        auto& t = e->getTransport();

        if (clearDevices)
            t.freePlaybackContext();

        // A transport without a context at this point gets none here; its next play() or record()
        // allocates one.
        if (t.isPlayContextActive())
            t.ensureContextAllocated (true);
    }
}

//==============================================================================
TransportControl::ReallocationInhibitor::ReallocationInhibitor (TransportControl& t) : transport (&t)
{
    ++t.inhibitorCount;
}

TransportControl::ReallocationInhibitor::~ReallocationInhibitor()
{
    // The weak reference lets a hold outlive its transport. With two holds, releasing the first
    // just lowers the count; the second triggers the rebuild, and that runs later from the message
    // loop, not in this destructor.
    if (auto* t = transport.get())
    {
        if (--t->inhibitorCount == 0 && t->pendingAfterRelease)
        {
            t->pendingAfterRelease = false;
            t->triggerAsyncUpdate();
        }
    }
}

void TransportControl::editHasChanged()
{
    // Several triggers before the message loop gets to them end in one handleAsyncUpdate().
    if (inhibitorCount > 0)
        pendingAfterRelease = true;
    else
        triggerAsyncUpdate();
}

void TransportControl::dispatchPendingRebuild()
{
    // Does nothing if no update is queued. Under a hold, a queued one is moved to
    // pendingAfterRelease and not run.
    handleUpdateNowIfNeeded();
}

void TransportControl::rebuildAndGoOnFrom (TimePosition t)
{
    if (! std::isfinite (t.inSeconds()))
        return;

    // The move is made at once, and a change noted during the hold stays noted for its release.
    if (inhibitorCount > 0 || context == nullptr)
    {
        setPosition (t);
        return;
    }

    // The rebuild below already covers the queued changes, so leaving the update pending would
    // build the graph twice.
    cancelPendingUpdate();
    position = std::max (0.0, t.inSeconds());
    ++numRebuilds;
    context->rebuild (TimePosition::fromSeconds (position.load()));

    if (onRebuild)
        onRebuild();
}

void TransportControl::handleAsyncUpdate()
{
    // Reached when the hold was taken after the update had been triggered; the request is kept for
    // the release.
    if (inhibitorCount > 0)
    {
        pendingAfterRelease = true;
        return;
    }

    ++numRebuilds;

    if (context != nullptr)
        context->rebuild();

    if (onRebuild)
        onRebuild();
}
void TransportControl::reportGraphClips (const std::vector<UnreadableClip>& unreadable, const std::vector<EditItemID>& readable)
{
    // Copied, because the asynchronous call may run after the caller's vectors are gone.
    GraphClips found { unreadable, readable };

    // Without a message loop (a render in a tool) there is no other thread to hand it to.
    if (auto* mm = juce::MessageManager::getInstanceWithoutCreating(); mm == nullptr || mm->isThisTheMessageThread())
    {
        if (onGraphClips)
            onGraphClips (found);
        return;
    }

    juce::MessageManager::callAsync ([self = juce::WeakReference<TransportControl> (this), found = std::move (found)]
    {
        // Checked again on arrival, as the transport may have been deleted or the callback removed
        // while the message was queued.
        if (auto* t = self.get(); t != nullptr && t->onGraphClips)
            t->onGraphClips (found);
    });
}
} // namespace audioengine
