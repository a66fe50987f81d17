// Recording control: the refusals a start can meet, the start of engine
// recording with count-in and wait-for-note, the count-in watch that holds
// seeks, the stop, and the live peak sources of the running take.
#include "recording/RecordingManager.h"

#include "audioengine/devices/DeviceManager.h"
#include "audioengine/model/AudioTrack.h"
#include "audioengine/model/Clip.h"
#include "audioengine/model/EditUtilities.h"
#include "audioengine/recording/EditInputDevices.h"
#include "engine/EngineManager.h"
#include "engine/routing/RouteValues.h"
#include "errors/InterfacePlaces.h"
#include "recording/AuxiliaryInputCapture.h"
#include "recording/LivePeakCollector.h"
#include "timeline/LoopPassTakes.h"
#include "timeline/RegionManager.h"

#include <cmath>
#include <unordered_map>

// Carries a take through its life on the message thread's timers. startRecording checks and
// prepares the take, and beginTransportRecording sets the transport going and hooks a peak
// collector to each armed audio track. From then on countInTimer drives countInWatch until the
// start is reached, and loopPassTimer drives commitEndedLoopPasses, which writes merged MIDI loop
// passes into the regions. stopRecording notes the positions before it stops the transport,
// because they can't be read the same way afterwards. takeActive, armedTrackIds and
// recordStartSeconds tie these steps together, and the callbacks wired here capture this, so the
// destructor has to take them down.
RecordingManager::RecordingManager(EngineManager& engineManagerToUse)
    : engine(engineManagerToUse), auxCapture(std::make_unique<AuxiliaryInputCapture>(engineManagerToUse))
{
    isInputCaptureRunning = [this] { return auxCapture->isCapturing(); };
    loopPassTimer.callback = [this] { commitEndedLoopPasses(); };
    countInTimer.callback = [this] { countInWatch(); };
    engine.recordingSeekHook = [this](TimePosition target) { return seekHoldHook(target); };
}

// The seek hook captures this, and inputs hold raw pointers to the collectors that peakSources
// owns. Both have to be undone here, before the members themselves are destroyed.
RecordingManager::~RecordingManager()
{
    auxCapture.reset();
    countInTimer.stopTimer();
    engine.recordingSeekHook = nullptr;
    loopPassTimer.stopTimer();
    engine.activeMidiRecordSettings.reset();
    detachLivePeakSources();
}

// Without a region target the pass timer has nothing to write to, so it stops at once. Setting a
// target does not start it: beginTransportRecording does, and only if a target is set by then.
void RecordingManager::setLoopPassTarget(RegionManager* regions, std::function<void()> passesCommitted)
{
    loopPassRegions = regions;
    onLoopPassesCommitted = std::move(passesCommitted);
    if (loopPassRegions == nullptr)
        loopPassTimer.stopTimer();
}

// Does two things for each armed MIDI track of a looped merge take: it composes the passes that
// have ended into regions for good, then previews the pass still running. A track that commits on
// a tick previews on a later one.
void RecordingManager::commitEndedLoopPasses()
{
    namespace midirec = tarnvelle::midirec;
    namespace lp = tarnvelle::looppasses;

    // A round split over ticks that can go on no further shows what it wrote.
    const auto pushUnpushedWrites = [this] {
        // A negative time means nothing is waiting to be pushed; otherwise it is the start of the
        // tick that made the oldest unpushed write.
        if (loopPassUnpushedSinceMs < 0.0)
            return;
        // Cleared before the callback, so a callback that leads back here finds nothing left to
        // push.
        loopPassUnpushedSinceMs = -1.0;
        if (onLoopPassesCommitted)
            onLoopPassesCommitted();
    };
    auto* edit = engine.getEdit();
    if (loopPassRegions == nullptr || edit == nullptr || ! takeActive || waitingForNote)
        return pushUnpushedWrites();
    auto& transport = edit->getTransport();
    auto* context = transport.getCurrentPlaybackContext();
    const auto& settings = engine.effectiveMidiRecordSettings();
    if (context == nullptr || ! transport.isRecording() || ! transport.isLooping() || ! settings.merge)
        return pushUnpushedWrites();

    // The two loop points can lie in either order, so they are sorted before a length is taken
    // from them.
    const auto a = transport.getLoopPoint1(), b = transport.getLoopPoint2();
    const double loopStart = std::min(a, b).inSeconds(), loopEnd = std::max(a, b).inSeconds();
    const double length = loopEnd - loopStart;
    // Written as a negation so that a NaN length is turned away too; the pass numbers below divide
    // by it.
    if (! (length > 0.0))
        return pushUnpushedWrites();
    // This position keeps counting past the loop end instead of jumping back, which is what lets
    // it be divided into pass numbers.
    const double unlooped = transport.getUnloopedPosition().inSeconds();
    // Paces the previews and can be replaced through loopPassClockMs. The tick budget and the push
    // wait below read the real counter instead.
    const double now = loopPassClockMs ? loopPassClockMs() : juce::Time::getMillisecondCounterHiRes();
    const double loopStartTicks = engine.timeToTicks(TimePosition::fromSeconds(loopStart));
    const double loopEndTicks = engine.timeToTicks(TimePosition::fromSeconds(loopEnd));
    MidiLoopRecording recording;
    recording.looped = true;
    recording.loopStartTicks = loopStartTicks;
    recording.loopEndTicks = loopEndTicks;
    const auto range = lp::loopRangeOf(engine, loopStartTicks, loopEndTicks);
    const audioengine::TimeRange loopRange(TimePosition::fromSeconds(loopStart), TimePosition::fromSeconds(loopEnd));
    const auto recordStart = TimePosition::fromSeconds(recordStartSeconds);
    const double recordStartTicks = engine.timeToTicks(recordStart);
    bool changed = false, worked = false;

    // Looked up once a tick, not per armed track: a track's key is its item
    // id in decimal, the first track holding it answers.
    std::unordered_map<juce::uint64, audioengine::AudioTrack*> tracksByKey;
    for (auto* track : audioengine::getAudioTracks(*edit))
        tracksByKey.emplace((juce::uint64) track->itemID.getRawID(), track);
    const auto instances = transport.getEditInputDevices().getAllInstances();

    // A tick keeps to its share of the message thread: once it has spent it,
    // the tracks after are composed on the next tick, 10 ms later. Tracks
    // whose passes end together would otherwise all compose in one tick,
    // holding the page's calls for as long as every track's notes take.
    const double tickStartMs = juce::Time::getMillisecondCounterHiRes();
    bool cutShort = false;
    for (auto id : armedTrackIds)
    {
        // Needing worked first lets at least one due track through on each tick, however small the
        // budget. The next tick starts from the front again, but tracks just handled are not due,
        // so it reaches the ones left over.
        if (worked && juce::Time::getMillisecondCounterHiRes() - tickStartMs >= loopPassTickBudgetMs)
        {
            cutShort = true;
            break;
        }
        // A negative id counts as no track, rather than being cast to a huge unsigned key.
        const auto found = id >= 0 ? tracksByKey.find((juce::uint64) id) : tracksByKey.end();
        if (found == tracksByKey.end() || ! engine.isMidiTrack(*found->second))
            continue;
        auto* track = found->second;

        std::vector<audioengine::InputDeviceInstance*> inputs;
        // A pass counts as ended only this long after its loop end. The largest need among the
        // recording inputs wins: an adjustment of -0.05 s gives 0.08 s, while a positive one
        // leaves the 0.03 s minimum.
        double margin = 0.03;
        for (auto* instance : instances)
            if (instance->isRecording(track->itemID))
            {
                inputs.push_back(instance);
                margin = std::max(margin, 0.03 - instance->getRecordedEventTimeAdjustment());
            }
        // With a loop from 4 s to 8 s and a margin of 0.03 s, an unlooped position of 12.02 s
        // gives 7.99 / 4, so one pass has ended. At 12.04 s it gives 8.01 / 4, so two have.
        const int endedPasses = (int) std::floor((unlooped - margin - loopStart) / length);
        const int committed = committedLoopPasses.count(id) != 0 ? committedLoopPasses[id] : 0;

        if (endedPasses > committed)
        {
            worked = true;
            const auto liveNotes = getLiveMidiNotes(id, true);
            auto& passes = loopPassRegions->loopMergeProgressFor(*track, recordStart);
            // The progress kept by the region manager can be ahead of this class's own count, and
            // passes it already holds must not be composed a second time.
            const int first = std::max(committed, passes.committedPasses);
            std::vector<int> passNumbers;
            if (first >= endedPasses)
            {
                // Nothing is composed: the handed-over passes stay on the track as clips.
                lp::ClipList clips;
                for (auto* input : inputs)
                    for (auto* clip : input->commitLoopPasses(track->itemID, loopRange, endedPasses, passNumbers))
                        clips.push_back(clip);
            }
            else
            {
                // The passes are read as the clips they would make would read,
                // without putting clips into the edit only to take them out again.
                std::vector<midirec::Take> recorderTakes;
                bool handedOver = false;
                for (auto* input : inputs)
                    for (const auto& events : input->takeLoopPasses(track->itemID, loopRange, endedPasses, passNumbers))
                    {
                        recorderTakes.push_back(lp::timelineTakeOfEvents(events, edit, loopRange.getStart(),
                                                                         engine.timeToTicks(loopRange.getStart()), 0.0,
                                                                         recording.loopStartTicks, recording.loopEndTicks));
                        handedOver = true;
                    }
                std::map<int, midirec::Take> byPass;
                // The inputs append to passNumbers while their takes are gathered, so entry j of
                // one list belongs to entry j of the other. Two inputs that recorded the same pass
                // end up joined in one take.
                for (size_t j = 0; j < std::min(recorderTakes.size(), passNumbers.size()); ++j)
                {
                    auto& stored = byPass[passNumbers[j]];
                    if (stored.notes.empty() && stored.controllers.empty())
                        stored = recorderTakes[j];
                    else
                    {
                        stored.notes.insert(stored.notes.end(), recorderTakes[j].notes.begin(), recorderTakes[j].notes.end());
                        stored.controllers.insert(stored.controllers.end(), recorderTakes[j].controllers.begin(),
                                                  recorderTakes[j].controllers.end());
                    }
                }
                auto captured = lp::capturedLoopPasses(engine, liveNotes, range);
                lp::addTriggerNotes(captured, liveNotes, recordStartTicks, range);
                bool wrote = false;
                for (int k = first; k < endedPasses; ++k)
                {
                    midirec::Take take;
                    const auto recorded = byPass.find(k);
                    const auto live = captured.find(k);
                    if (recorded != byPass.end() || live != captured.end())
                    {
                        std::vector<midirec::Take> list;
                        if (recorded != byPass.end())
                            list.push_back(recorded->second);
                        // Both sources are cut down to the one pass k: at most one recorder take,
                        // and the live notes filed under 0 whatever k is. That is why a pass count
                        // of 1 is asked for and the front result is the whole answer.
                        std::map<std::int32_t, midirec::Take> single;
                        if (live != captured.end())
                            single.emplace(0, live->second);
                        const auto combined = midirec::combineLoopPasses(list, single, 1);
                        if (! combined.empty())
                            take = combined.front();
                    }
                    else if (passes.openPass != k)
                    {
                        // A pass without any notes or controllers is skipped, unless a preview has
                        // already opened it. That one goes on with an empty take, so that what the
                        // preview wrote is composed again and closed.
                        continue;
                    }

                    // compose reads the base regions held in passes, so pass k has to be the open
                    // one first. If a preview opened it already, opening is not repeated.
                    if (passes.openPass != k)
                        loopPassRegions->openLoopPass(*track, passes, k);
                    const auto result = midirec::compose(passes.passBaseRegions, take, settings);
                    std::set<juce::String> written, keepChanged;
                    loopPassRegions->writeLoopPass(*track, result, passes, written);
                    for (const auto& region : result.changedRegions)
                        keepChanged.insert(region.id);
                    // This closes the pass, and it needs both sets: the regions just written and
                    // the ids that compose reported as changed. The preview below leaves its pass
                    // open by not calling it.
                    loopPassRegions->endLoopPassWrites(passes, written, keepChanged);
                    wrote = true;
                }
                passes.committedPasses = endedPasses;
                // Takes handed over by an input count as a change even if no pass was written, so
                // the region list is still pushed.
                changed = changed || wrote || handedOver;
            }
            // Set in both branches, so the same passes are not picked up again on the next tick.
            committedLoopPasses[id] = endedPasses;
            // Starts the 250 ms wait afresh, so the next pass gets its first preview a quarter of
            // a second after this commit.
            loopPreviewTimes[id] = now;
        }

        // The running pass, once every earlier one is in.
        const int current = (int) std::floor((unlooped - loopStart) / length);
        // No margin is taken off here, so just after a wrap the running pass is one ahead of the
        // committed count. In the loop from 4 s to 8 s, 12.02 s is in pass 2 while only one pass
        // is committed, and the preview waits until pass 1 is in.
        const auto lastPreview = loopPreviewTimes.find(id);
        // The pass number is negative while the position is still before the loop start, as in a
        // count-in; there is nothing to preview then.
        if (current < 0 || current != committedLoopPasses[id]
            || (lastPreview != loopPreviewTimes.end() && now - lastPreview->second < 250.0))
            continue;

        worked = true;
        std::vector<juce::MidiMessageSequence> sequences;
        for (auto* input : inputs)
            sequences.push_back(input->getRecordedLoopPass(track->itemID, loopRange, current));
        const auto liveNotes = getLiveMidiNotes(id, false);
        auto& passes = loopPassRegions->loopMergeProgressFor(*track, recordStart);

        bool previewed = false;
        // If the region manager has already committed this pass, a preview would write over
        // finished work.
        if (current >= passes.committedPasses)
        {
            std::optional<midirec::Take> recorderTake;
            const double loopStartSeconds = engine.ticksToTime(loopStartTicks);
            for (auto& sequence : sequences)
            {
                if (sequence.getNumEvents() == 0)
                    continue;
                // Moves the events by the loop start, the same time that is then given to
                // timelineTakeOfEvents as the take's start.
                sequence.addTimeToMessages(loopStartSeconds);
                auto take = lp::timelineTakeOfEvents(sequence, edit, TimePosition::fromSeconds(loopStartSeconds), loopStartTicks,
                                                     0.0, loopStartTicks, loopEndTicks);
                if (! recorderTake.has_value())
                    recorderTake = std::move(take);
                else
                {
                    recorderTake->notes.insert(recorderTake->notes.end(), take.notes.begin(), take.notes.end());
                    recorderTake->controllers.insert(recorderTake->controllers.end(), take.controllers.begin(),
                                                     take.controllers.end());
                }
            }
            auto captured = lp::capturedLoopPasses(engine, liveNotes, range);
            // A note that triggered the take belongs to its beginning, so later passes are
            // previewed without it. The commit above adds it to the whole map of passes before
            // picking out each one.
            if (current == 0)
                lp::addTriggerNotes(captured, liveNotes, recordStartTicks, range);
            std::vector<midirec::Take> list;
            if (recorderTake.has_value())
                list.push_back(*recorderTake);
            std::map<std::int32_t, midirec::Take> single;
            if (auto live = captured.find(current); live != captured.end())
                single.emplace(0, live->second);
            const auto combined = midirec::combineLoopPasses(list, single, 1);
            if (! combined.empty())
            {
                const auto& take = combined.front();
                const auto signature = (juce::int64) take.notes.size() * 100003 + (juce::int64) take.controllers.size();
                bool write = true;
                // The first preview of a pass is written whatever the signature says, since the
                // stored one belongs to an earlier pass.
                if (passes.openPass != current)
                    loopPassRegions->openLoopPass(*track, passes, current);
                else if (signature == passes.previewSignature)
                    write = false;
                if (write)
                {
                    const auto result = midirec::compose(passes.passBaseRegions, take, settings);
                    std::set<juce::String> written;
                    loopPassRegions->writeLoopPass(*track, result, passes, written);
                    passes.previewSignature = signature;
                    previewed = true;
                }
            }
        }

        if (previewed)
        {
            loopPreviewTimes[id] = now;
            changed = true;
        }
        else
        {
            // Nothing new: look again in 50 ms rather than 250.
            loopPreviewTimes[id] = now - 250.0 + 50.0;
        }
    }

    // A tick that neither committed nor previewed gathers one track's
    // regions for the pass it opens next, which its first preview would
    // otherwise do on the same tick as every other track's.
    if (! worked)
        for (auto id : armedTrackIds)
            if (const auto found = id >= 0 ? tracksByKey.find((juce::uint64) id) : tracksByKey.end();
                found != tracksByKey.end() && engine.isMidiTrack(*found->second)
                && loopPassRegions->gatherLoopRegionsAhead(*found->second))
                break;

    // Keeps the time of the oldest write not yet pushed, so that later ticks of a split round do
    // not put off the push again and again.
    if (changed && loopPassUnpushedSinceMs < 0.0)
        loopPassUnpushedSinceMs = tickStartMs;
    // A round that was cut short holds its push back, so that one callback covers the tracks still
    // to come. The wait is bounded by loopPassPushWaitMs, counted from the oldest write.
    if (! cutShort || tickStartMs - loopPassUnpushedSinceMs >= loopPassPushWaitMs)
        pushUnpushedWrites();
}

// A timeline take and an auxiliary capture shut each other out: this checks takeActive, and
// startRecording checks isInputCaptureRunning.
bool RecordingManager::beginAuxiliaryInputCapture(juce::String& error)
{
    if (takeActive)
    {
        error = "Stop timeline recording before capturing an Ilvaro sample";
        return false;
    }
    return auxCapture->begin(error);
}

//==============================================================================
bool RecordingManager::startRecording(double requestedIntervalMs)
{
    // Cleared first, so the text read after a refusal belongs to this call. Some refusals leave it
    // empty: no edit, a transport already recording, or no armed track.
    engine.lastRecordingError.clear();
    const bool wasActive = takeActive;
    // Every flag describes this start only, so a stale one never picks the error code.
    loopTooShort = inputRefused = bounceStillFinishing = false;

    const auto refuse = [this](const juce::String& text) {
        engine.lastRecordingError = text;
        return false;
    };

    if (wasActive)
        return refuse("A recording take is already active");
    if (isInputCaptureRunning && isInputCaptureRunning())
        return refuse("Finish the active Ilvaro input capture before recording to the timeline");

    auto* edit = engine.getEdit();
    if (edit == nullptr)
        return false;

    if (engine.renderInProgress || edit->isRendering())
    {
        bounceStillFinishing = true;
        return refuse("A bounce is still finishing. Try again in a moment.");
    }
    if (engine.isSampleRateBlocked())
        return refuse("Cannot record: " + engine.describeSampleRateBlock());
    if (engine.isDeviceActionInFlight() || engine.getQueuedDeviceActionCount() > 0)
        return refuse("Cannot record while the audio device is being changed. Try again in a moment.");
    if (auto refusal = engine.getAudioInputHealth().recordingInputRefusal(engine.isHardwareInputWanted(false)))
        return refuse(*refusal);

    // Armed tracks that record another track or bus.
    for (auto* track : audioengine::getAudioTracks(*edit))
    {
        const auto key = EngineManager::nativeKeyOf(*track);
        // Only armed audio tracks that take input are checked for routes. One without a stored
        // route, or whose route is neither a bus nor a track, passes.
        if (! engine.isTrackArmed(key) || engine.isMidiTrack(*track) || ! engine.takesAudioInput(*track))
            continue;
        const auto route = engine.inputRoutes.find(key);
        if (route == engine.inputRoutes.end())
            continue;
        const auto type = tarnvelle::routing::getRoutingType(route->second);
        if (type != "bus" && type != "track")
            continue;

        auto* source = engine.findTrackById(tarnvelle::routing::getRoutingSourceId(route->second));
        if (source == nullptr)
        {
            inputRefused = true;
            return refuse(track->getName()
                          + "'s input is no longer in the session, so there is nothing to record. Choose another input "
                            "with " + tarnvelle::places::trackInputMenu + ", then press Record again.");
        }
        // If the track already feeds the source it is to record, directly or on the way through
        // others as trackFeeds judges it, recording that source would close a feedback loop.
        if (engine.trackFeeds(*track, *source, true))
        {
            inputRefused = true;
            return refuse(tarnvelle::routing::feedbackRefusal(track->getName(), source->getName(), true,
                                                              engine.feedRoutePhrase(*track, *source)));
        }
    }

    auto& transport = edit->getTransport();
    if (transport.isRecording())
        return false;

    if (transport.isLooping())
    {
        const double minimum = engine.getEngineBehaviour().getMinimumLoopRecordingLength();
        if (transport.getLoopRange().getLength().inSeconds() < minimum)
        {
            loopTooShort = true;
            // A minimum of 1 reads "1 second", and one of 2.5 reads "2.5 seconds".
            const auto length = minimum == 1.0 ? juce::String("1 second") : juce::String(minimum) + " seconds";
            return refuse("The loop is shorter than " + length + ". Make the loop at least " + length
                          + " long to loop record.");
        }
    }

    engine.syncTrackInputAssignments(true);
    // An error left by the input assignment wins; the general input issue fills in only if there
    // was none. Either one ends the start below.
    if (engine.lastRecordingError.isEmpty())
        engine.lastRecordingError = engine.getInputIssue();
    // Has to come before recordStartSeconds is read, or the take would be dated from the position
    // the restore is about to leave. It is applied even if an error then refuses the start.
    if (engine.pendingRestorePosition.has_value())
    {
        transport.setPosition(*engine.pendingRestorePosition);
        engine.pendingRestorePosition.reset();
    }
    if (engine.lastRecordingError.isNotEmpty())
        return false;

    // The state of the previous take is given up from here on. The refusals above return earlier,
    // so a refused start leaves its armed tracks, clip ids and start time as they were.
    recordStartSeconds = transport.getPosition().inSeconds();
    armedTrackIds.clear();
    preRecordingClipIds.clear();
    committedLoopPasses.clear();
    loopPreviewTimes.clear();
    loopPassUnpushedSinceMs = -1.0;
    clearLiveNotes();

    for (auto* track : audioengine::getAudioTracks(*edit))
    {
        if (! engine.isTrackArmed(EngineManager::nativeKeyOf(*track)))
            continue;
        const auto id = (juce::int64) track->itemID.getRawID();
        armedTrackIds.push_back(id);
        // Notes the clips that were on the track before the take, so that those it adds can be
        // told apart. A track without clips still gets its empty entry.
        auto& clips = preRecordingClipIds[id];
        for (auto* clip : track->getClips())
            clips.insert((juce::uint64) clip->itemID.getRawID());
    }

    takeActive = ! armedTrackIds.empty();
    if (! takeActive)
        return false;

    // The take is active, but the transport is not started and no timer runs. The peak interval is
    // stored now because it arrives with this call.
    if (engine.midiRecordSettings.waitForNote)
    {
        waitingForNote = true;
        peakIntervalMs = requestedIntervalMs > 0.0 ? requestedIntervalMs : 20.0;
        engine.waitingForNote = true;
        return true;
    }
    return beginTransportRecording(requestedIntervalMs, true);
}

// Starts the transport for a take that is already prepared: armedTrackIds and recordStartSeconds
// must be set. startRecording calls it with the count-in allowed, and countInWatch calls it
// without one when it restarts at a held seek.
bool RecordingManager::beginTransportRecording(double requestedIntervalMs, bool allowCountIn)
{
    auto* edit = engine.getEdit();
    if (edit == nullptr)
        return false;

    auto& transport = edit->getTransport();
    // A transport that is already playing records straight away; a count-in needs a standstill, a
    // mode other than 0 and at least some beats at this position.
    const bool useCountIn = allowCountIn && ! transport.isPlaying() && edit->getCountInMode() != 0
                            && edit->getNumCountInBeats(transport.getPosition()) > 0;

    // The outer optional says whether the override was put aside, the inner one is the former
    // override, which may itself be unset. A single optional could not tell the two apart.
    std::optional<std::optional<int>> suspendedCountIn;
    countInTimer.stopTimer();
    clearCountInState();
    if (useCountIn)
    {
        // Set before the transport starts, because seekHoldHook holds a seek only while
        // countInActive is true.
        engine.countInRecordStart = transport.getPosition();
        engine.countInHoldActive = true;
        engine.countInPreRollSeen = false;
        engine.countInHoldPastStart = false;
        countInActive = true;
        countInTimer.startTimer(2);
    }
    else if (! allowCountIn && edit->getCountInMode() != 0)
    {
        // Only this record call goes without its count-in.
        suspendedCountIn = edit->getCountInModeOverride();
        edit->setCountInModeOverride(0);
    }

    engine.beginMidiTakeSettings();
    // The result is dropped on purpose: this empties an earlier warning, so that the one read
    // after a failed start comes from this attempt.
    engine.getUIBehaviour().takeLastWarning();
    transport.record(false, false);
    // Put back before the outcome is looked at, so a failed start restores the override as well.
    if (suspendedCountIn.has_value())
        edit->setCountInModeOverride(*suspendedCountIn);

    // record() is judged by the transport's state. On failure the take is undone, so that the next
    // start is not refused as already active.
    if (! transport.isRecording())
    {
        takeActive = false;
        armedTrackIds.clear();
        countInTimer.stopTimer();
        clearCountInState();
        clearCountInIndicator();
        const auto warning = engine.getUIBehaviour().takeLastWarning();
        // Recognised by how the engine's warning begins. If that wording differs, the warning is
        // shown as it is and inputRefused stays false.
        if (warning.startsWith("Recording is only possible"))
        {
            engine.lastRecordingError = juce::String("No armed track has an input to record from. Choose an input for the "
                                                     "armed track with ") + tarnvelle::places::trackInputMenu
                                        + ", then press Record again.";
            inputRefused = true;
        }
        else
        {
            engine.lastRecordingError = warning.isNotEmpty() ? warning : juce::String("The audio engine refused to start recording");
        }
        return false;
    }

    // Counts starts that succeeded, so a restart after a held seek gets a number of its own.
    ++takeSerial;
    engine.syncTrackInputAssignments(false);
    bool fromHardware = false;
    for (auto id : armedTrackIds)
        if (auto* track = engine.findTrackByNativeKey(juce::String(id)))
            fromHardware = fromHardware
                           || (! engine.isMidiTrack(*track) && engine.takesAudioInput(*track)
                               && engine.recordsFromHardwareInput(*track));
    engine.getAudioInputHealth().recordingStarted(fromHardware);

    peakAlignmentAnchorSeconds = recordStartSeconds;
    if (useCountIn)
    {
        auto& tempo = edit->tempoSequence;
        const auto start = TimePosition::fromSeconds(recordStartSeconds);
        // The anchor lies the count-in beats plus half a beat before the start. A start at beat 16
        // with 4 count-in beats gives beat 11.5, which at a steady 120 BPM is 2.25 s earlier.
        const double beats = tempo.toBeats(start).inBeats() - (edit->getNumCountInBeats(start) + 0.5);
        peakAlignmentAnchorSeconds = tempo.toTime(audioengine::BeatPosition::fromBeats(beats)).inSeconds();
    }

    peakIntervalMs = requestedIntervalMs > 0.0 ? requestedIntervalMs : 20.0;
    recordAdjustmentMs = std::max(0.0, engine.getEngineAudioDevices().getRecordAdjustmentMs());
    // Needs the peak interval and record adjustment set just above: one decides the bucket size,
    // the other each source's latency.
    rebuildLivePeakSources();

    if (loopPassRegions != nullptr)
        loopPassTimer.startTimer(10);
    return true;
}

// Runs every 2 ms during a count-in. An early return keeps the watch going; reaching the end stops
// the timer and clears the count-in state, which also happens when the take is gone.
void RecordingManager::countInWatch()
{
    auto* edit = engine.getEdit();
    if (edit != nullptr && takeActive && countInActive && edit->getTransport().isRecording())
    {
        auto& transport = edit->getTransport();
        const double P = transport.getPosition().inSeconds(), S = recordStartSeconds;

        // Right after the start the position may not have moved back into the pre-roll yet.
        // Without waiting to see it before the start, the test P < S below could end the watch at
        // once.
        if (! countInPreRollSeen)
        {
            countInPreRollSeen = P < S - 0.001;
            return;
        }

        if (heldSeek.has_value())
        {
            // The held seek is carried out 12 ms before the start rather than on it: with a start
            // at 10 s, from 9.988 s on.
            if (P < S - 0.012)
                return;

            // The count-in take is thrown away and recording restarts at the
            // held position, without a second count-in.
            const auto target = *heldSeek;
            countInTimer.stopTimer();
            // Also resets heldSeek, which is why target was copied first.
            clearCountInState();
            loopPassTimer.stopTimer();
            transport.stop(true, false, true);
            engine.getAudioInputHealth().recordingStopped(true, 0.0);
            clearCountInIndicator();
            transport.setPosition(target);
            // The start time has to follow the new position, since peaks and loop passes are dated
            // from it. The armed tracks and the clip ids noted before the take stay in use for the
            // restarted one.
            recordStartSeconds = target.inSeconds();
            clearLiveNotes();
            beginTransportRecording(peakIntervalMs, false);
            return;
        }

        if (P < S)
            return;

        // The take start is reached: the indicator need not wait for a
        // transport-state read to switch itself off.
        if (! engine.countInHoldPastStart)
            clearCountInIndicator();
    }

    countInTimer.stopTimer();
    clearCountInState();
}

// Returns true if the seek is held back for countInWatch to carry out, false if it is none of the
// take's business. A second seek during the same count-in replaces the first.
bool RecordingManager::seekHoldHook(TimePosition target)
{
    if (! takeActive || ! countInActive)
        return false;

    heldSeek = target;
    // Moves the remembered start along, so that a stop during the count-in also ends up at the
    // position last asked for.
    engine.countInRecordStart = target;
    engine.countInHoldActive = true;
    engine.countInHoldPastStart = true;
    return true;
}

void RecordingManager::stopRecording(bool discard)
{
    auto* edit = engine.getEdit();
    if (edit == nullptr)
        return;

    virtualMidiAllNotesOff();
    // A negative duration marks a trigger note still held. It is closed at the present length,
    // never below 0, and this must happen while the transport still gives a running position.
    if (! waitingForNote && hasTriggerNote && triggerNoteDurationTicks < 0.0)
        triggerNoteDurationTicks = std::max(0.0, currentRelativeRecordingTicks());

    auto& transport = edit->getTransport();
    stopPositionSeconds = transport.getPosition().inSeconds();
    // Defaults come first, so a take that does not loop leaves no values from the one before.
    resetStopValues();

    if (takeActive && transport.isLooping() && transport.getCurrentPlaybackContext() != nullptr)
    {
        const auto a = transport.getLoopPoint1(), b = transport.getLoopPoint2();
        const auto loopStart = std::min(a, b), loopEnd = std::max(a, b);
        unloopedSecondsAtStop = transport.getUnloopedPosition().inSeconds();
        // With a loop from 4 s to 8 s, stopping at an unlooped 13 s counts as wrapped, while
        // stopping at 7.5 s is still in the first pass.
        loopWrappedAtStop = unloopedSecondsAtStop > loopEnd.inSeconds();
        loopStartTicksAtStop = engine.timeToTicks(loopStart);
        loopEndTicksAtStop = engine.timeToTicks(loopEnd);
    }

    loopPassTimer.stopTimer();
    // The stop's finalisation pushes the list with whatever a split round wrote.
    loopPassUnpushedSinceMs = -1.0;
    countInTimer.stopTimer();
    clearCountInState();
    lastStopDiscarded = discard;

    // Still waiting for the first note, so this take has not started the transport. The flags are
    // withdrawn, and playback that may be running is left alone.
    if (waitingForNote)
    {
        waitingForNote = false;
        engine.waitingForNote = false;
        takeActive = false;
        armedTrackIds.clear();
        resetStopValues();
        return;
    }

    if (transport.isRecording() || transport.isPlaying())
        transport.stop(discard, false, true);

    // Has to run before takeActive is cleared below.
    if (takeActive)
        engine.getAudioInputHealth().recordingStopped(discard, stopPositionSeconds - recordStartSeconds);

    // Unhooks the collectors but keeps them in peakSources, so their peaks can still be read after
    // the stop, until the next rebuild.
    detachLivePeakSources();
    engine.syncTrackInputAssignments(false);
    takeActive = false;
    armedTrackIds.clear();

    // The hold is still active only if the take was stopped before its start was reached;
    // countInWatch clears it there. The transport then goes back to the start, or to the held
    // seek's target.
    if (engine.countInHoldActive && engine.countInRecordStart.has_value())
        transport.setPosition(*engine.countInRecordStart);
    clearCountInIndicator();
}

// Resets this class's own watch and leaves the engine's count-in fields alone, because
// stopRecording still needs them to reposition the transport after calling this.
void RecordingManager::clearCountInState()
{
    countInActive = false;
    countInPreRollSeen = false;
    heldSeek.reset();
}

void RecordingManager::clearCountInIndicator()
{
    engine.countInRecordStart.reset();
    engine.countInHoldActive = false;
    engine.countInPreRollSeen = false;
    engine.countInHoldPastStart = false;
}

// An unlooped position of -1 stands for a take that was not looping.
void RecordingManager::resetStopValues()
{
    loopWrappedAtStop = false;
    loopStartTicksAtStop = loopEndTicksAtStop = 0.0;
    unloopedSecondsAtStop = -1.0;
}

//==============================================================================
void RecordingManager::rebuildLivePeakSources()
{
    // The inputs hold plain pointers to the collectors, so they must let go before clear()
    // destroys them.
    detachLivePeakSources();
    peakSources.clear();

    double rate = 44100.0;
    if (auto* device = engine.getAudioDeviceManager().getCurrentAudioDevice())
        rate = device->getCurrentSampleRate() > 0.0 ? device->getCurrentSampleRate() : 48000.0;
    // Samples per peak: 20 ms is 960 samples at 48000 Hz and 882 at 44100 Hz. The lower bound of 1
    // keeps a tiny interval from giving an empty bucket.
    const int bucketSamples = std::max(1, (int) std::trunc(peakIntervalMs / 1000.0 * rate));

    for (auto id : armedTrackIds)
    {
        auto* track = engine.findTrackByNativeKey(juce::String(id));
        if (track == nullptr || engine.isMidiTrack(*track) || peakSources.count(id) != 0)
            continue;
        TrackPeakSource source;
        source.collector = std::make_unique<LivePeakCollector>();
        // The record adjustment applies to hardware inputs; a track that records another track or
        // bus gets no latency.
        source.latencyMs = engine.recordsFromHardwareInput(*track) ? recordAdjustmentMs : 0.0;
        source.collector->requestReset(bucketSamples);
        peakSources.emplace(id, std::move(source));
    }

    attachLivePeakSources();
}

// Can be called again when inputs change: a track whose input is the same keeps its attachment,
// and one without a suitable input is skipped.
void RecordingManager::attachLivePeakSources()
{
    auto* edit = engine.getEdit();
    if (edit == nullptr)
        return;

    auto& transport = edit->getTransport();
    const auto instances = transport.getEditInputDevices().getAllInstances();

    for (auto& [id, source] : peakSources)
    {
        auto* track = engine.findTrackByNativeKey(juce::String(id));
        if (track == nullptr)
            continue;

        audioengine::InputDeviceInstance* chosen = nullptr;
        for (auto* instance : instances)
        {
            const auto type = instance->owner.getDeviceType();
            if ((type == audioengine::InputDevice::physicalAudio || type == audioengine::InputDevice::trackAudioOutput)
                && instance->hasTarget(track->itemID) && instance->isRecordingEnabled(track->itemID))
            {
                chosen = instance;
                break;
            }
        }

        if (chosen == nullptr || chosen == source.attachedInstance || transport.getCurrentPlaybackContext() == nullptr)
            continue;

        // The old instance is only touched while the edit still lists it.
        if (source.attachedInstance != nullptr && instances.contains(source.attachedInstance))
            if (auto* wave = dynamic_cast<audioengine::WaveInputDevice*>(&source.attachedInstance->owner))
                wave->removeConsumer(source.collector.get());

        // The instance is remembered only if the input accepted the collector. Otherwise it stays
        // null, so the next call tries again.
        if (auto* wave = dynamic_cast<audioengine::WaveInputDevice*>(&chosen->owner); wave != nullptr
            && wave->addConsumer(source.collector.get()))
            source.attachedInstance = chosen;
        else
            source.attachedInstance = nullptr;
    }
}

void RecordingManager::disconnectCollector(LivePeakCollector& collector)
{
    // Switched off first, because the inputs below are gone through one after another. Which of
    // them holds the collector is not looked up; it is removed from each.
    collector.deactivate();
    // Every input a collector may be registered with: the device inputs and
    // the track outputs the edit lists. Removing waits for a running block.
    auto& devices = engine.getEngine().getDeviceManager();
    for (int i = 0; i < devices.getNumWaveInDevices(); ++i)
        if (auto* wave = devices.getWaveInDevice(i))
            wave->removeConsumer(&collector);
    if (auto* edit = engine.getEdit())
        for (auto* instance : edit->getTransport().getEditInputDevices().getAllInstances())
            if (auto* wave = dynamic_cast<audioengine::WaveInputDevice*>(&instance->owner))
                wave->removeConsumer(&collector);
}

void RecordingManager::detachLivePeakSources()
{
    for (auto& [id, source] : peakSources)
    {
        disconnectCollector(*source.collector);
        source.attachedInstance = nullptr;
    }
}

// Clears each source that points to this instance, as several tracks can share one.
// attachLivePeakSources compares stored pointers, so none may outlive its instance.
void RecordingManager::forgetInputInstance(const audioengine::InputDeviceInstance& instance)
{
    for (auto& [id, source] : peakSources)
        if (source.attachedInstance == &instance)
        {
            if (auto* wave = dynamic_cast<audioengine::WaveInputDevice*>(&instance.owner))
                wave->removeConsumer(source.collector.get());
            source.attachedInstance = nullptr;
        }
}

// Null if the track has no peak source, as with MIDI tracks. The collector stays owned by
// peakSources and goes away at the next rebuild.
const LivePeakCollector* RecordingManager::getPeakCollector(juce::int64 trackId) const
{
    const auto found = peakSources.find(trackId);
    return found != peakSources.end() ? found->second.collector.get() : nullptr;
}

LivePeakCollector* RecordingManager::getPeakCollector(juce::int64 trackId)
{
    const auto found = peakSources.find(trackId);
    return found != peakSources.end() ? found->second.collector.get() : nullptr;
}

// The number of leading peaks that lie before the take's start. A lead of 2.25 s plus 10 ms
// latency is 2260 ms, which at 20 ms per peak skips 113; a part of a bucket is dropped.
int RecordingManager::getPeakAlignmentSkipBuckets(juce::int64 trackId) const
{
    const double lead = recordStartSeconds - peakAlignmentAnchorSeconds;
    double total = lead > 0.0 ? lead * 1000.0 : 0.0;
    if (const auto found = peakSources.find(trackId); found != peakSources.end())
        total += found->second.latencyMs;
    if (total <= 0.0 || peakIntervalMs <= 0.0)
        return 0;
    return (int) std::trunc(total / peakIntervalMs);
}

void RecordingManager::trimLeadingAlignmentPeaks(juce::int64 trackId, juce::Array<juce::var>& mins,
                                                 juce::Array<juce::var>& maxes) const
{
    int n = getPeakAlignmentSkipBuckets(trackId);
    if (n < 1 || mins.isEmpty())
        return;
    // Each list is limited by its own size, so skipping 113 peaks of a take that has only 100
    // empties both instead of reaching past the end.
    n = std::min(n, mins.size());
    mins.removeRange(0, n);
    maxes.removeRange(0, std::min(n, maxes.size()));
}
