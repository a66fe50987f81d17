/*
 * Renders the edit to WAV files, one job at a time: a mix, one track's region or a series of
 * stems. A request passes admit, reserves an empty file and goes to startRender. The render thread
 * reports back by a posted message, its handle is destroyed on a reaper thread, and
 * completeHandleReap then runs the completion, which for stems starts the next track. jobCounter
 * ties these steps together: cancelling raises it, so late messages of an older render are
 * dropped. Replies are kept where a cancel can reach them, and whoever answers one takes it out
 * first.
 */
#include "render/BounceManager.h"

#include "audioengine/model/AudioTrack.h"
#include "audioengine/model/Edit.h"
#include "audioengine/model/EditUtilities.h"
#include "audioengine/playback/TransportControl.h"
#include "audioengine/render/WholeFileClose.h"
#include "engine/AudioFormats.h"
#include "engine/EngineManager.h"
#include "platform/OsErrorText.h"
#include "platform/RecordedTemporaryFile.h"
#include "render/RenderScope.h"
#include "render/TempRender.h"

#include <cerrno>
#include <iostream>
#include <pthread.h>
#include <unistd.h>

using namespace tarnvelle;

namespace
{
const char* const replacementHoldMessage = "The session is being replaced; try again in a moment";
// One minute, counted from the latest call of holdForSessionReplacement.
constexpr double replacementHoldMs = 60000.0;
// Ranges beyond a day are taken for bad input rather than rendered.
constexpr double longestRenderSeconds = 86400.0;
// "<stem> (1)" up to this: past it a stem is refused rather than named anyhow.
constexpr int highestStemNameCount = 10000;
constexpr int highestSampleRate = 384000;

// A running counter rather than the time of day, so deadlines do not move when the system clock is
// set. Its values only compare with one another.
double nowMs() { return juce::Time::getMillisecondCounterHiRes(); }

juce::var object(std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    auto result = std::make_unique<juce::DynamicObject>();
    for (const auto& [key, value] : properties)
        result->setProperty(key, value);
    // The var takes over the released pointer and frees the object with its last reference.
    return juce::var(result.release());
}

bool hasClips(const audioengine::AudioTrack& track) { return ! track.getClips().isEmpty(); }

// Both ends are allowed: 0 and 86400 pass, 86400.5 does not. NaN and infinity fail the first test.
bool isUsableSecond(double seconds) { return std::isfinite(seconds) && seconds >= 0.0 && seconds <= longestRenderSeconds; }

// Reserves "<stem>_<n>.wav"-style own names: the epoch time, stepped while taken.
juce::File reserveTimedFile(const juce::File& folder, const juce::String& prefix)
{
    // The file returned already exists, empty, and belongs to the caller, who must delete it when
    // no render follows. If the name with stamp 5000 is taken, 5001 is tried next, up to 1000
    // names; after that an empty File is returned.
    auto stamp = juce::Time::currentTimeMillis();
    for (int attempt = 0; attempt < 1000; ++attempt, ++stamp)
    {
        auto file = folder.getChildFile(prefix + juce::String(stamp) + ".wav");
        if (temprender::createExclusively(file))
            return file;
    }
    return {};
}

// Why a folder chosen for a mix bounce cannot take it (made when missing),
// or "" when it can.
juce::String unwritableFolderReason(const juce::String& path)
{
    if (! juce::File::isAbsolutePath(path))
        return "The output folder \"" + path + "\" is not an absolute path";
    const juce::File folder(path);
    if (! folder.isDirectory())
        if (const auto made = folder.createDirectory(); made.failed())
            return "The output folder \"" + path + "\" cannot be made: " + made.getErrorMessage();
    // Making a file in a folder takes both write and search permission on it, hence the two flags.
    // errno is read straight after the failed call, before anything else can change it.
    if (::access(folder.getFullPathName().toRawUTF8(), W_OK | X_OK) != 0)
        return "The output folder \"" + path + "\" cannot be written: " + tarnvelle::osErrorText(errno);
    return {};
}

// The answer's length of a written file; -1 when it cannot be read.
double fileDurationSeconds(const juce::File& file)
{
    juce::AudioFormatManager formats;
    registerTarnvelleAudioFormats(formats, true);
    std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(file));
    // The negated comparison also catches a NaN rate, which would otherwise reach the division. A
    // file of 441000 samples at 44100 Hz gives 10 seconds.
    if (reader == nullptr || ! (reader->sampleRate > 0.0))
        return -1.0;
    const auto seconds = (double) reader->lengthInSamples / reader->sampleRate;
    return seconds >= 0.0 ? seconds : -1.0;
}
} // namespace

//==============================================================================
struct BounceManager::TracksBounceJob
{
    // One request for stems, filled in by bounceTracksAsync and shared with the completion of the
    // render in progress. Sample rate, bit depth and tail are stored with their defaults and
    // limits already applied, so startNextTrackRender uses them as they are.
    double startTicks = 0.0, endTicks = 0.0;
    int sampleRate = 44100, bitDepth = 24;
    double tailSeconds = 0.0;
    bool normalize = false, includeMasterEffects = true, bakeInAuxSends = false, includeTrackEffects = true;
    juce::String format { "wav" };
    juce::File outputDirectory;
    bool ownFolder = false; // the engine's own folder, not one the user named
    juce::StringArray targetTrackIds;
    // nextIndex walks the edit's audio tracks and also passes those that are skipped;
    // completedCount counts only stems that were rendered or failed. With tracks 0 and 1 skipped
    // and track 2 rendering, nextIndex is 3 and completedCount 0.
    int nextIndex = 0, completedCount = 0, totalTracks = 0;
    juce::String currentTrackName;
    juce::Array<juce::var> results;
    // Emptied by whoever answers, finishTracksJob or a cancellation, so that the other finds
    // nothing left to call.
    Reply reply;
    Progress progress;
};

//==============================================================================
BounceManager::BounceManager(EngineManager& engineManagerToUse)
    : renderFunction([](const audioengine::Renderer::Parameters& p, RenderCallback callback) {
          return audioengine::EditRenderer::render(p, std::move(callback));
      }),
      engine(engineManagerToUse)
{
}

BounceManager::~BounceManager()
{
    // Only what is pending is cancelled: an idle cancel would allocate a
    // playback context for an edit that is about to go.
    if (isBusy() || queuedReply != nullptr || activeReply != nullptr)
        cancelActiveRenderAsync();

    // Never the message loop here: the owner is half destroyed. The reaper
    // needs no message to finish, so waiting for its flag is safe; one that
    // stays stuck is let go rather than holding up the exit.
    if (reaperThread.joinable())
    {
        // The wait is limited to workerTimeoutMs and polls the flag, because join itself cannot
        // time out.
        const auto deadline = nowMs() + workerTimeoutMs;
        while (! reaperDone->load() && nowMs() < deadline)
            juce::Thread::sleep(2);
        if (reaperDone->load())
            reaperThread.join();
        else
            reaperThread.detach();
    }
    // Turns the weak references held by timers and posted messages into null, so those that run
    // later return without touching this object.
    masterReference.clear();
}

//==============================================================================
juce::String BounceManager::validateFormat(const juce::String& format)
{
    // An empty result means accepted. Case and surrounding spaces do not matter, so " WAV "
    // passes, and so does an empty format.
    const auto normalised = format.toLowerCase().trim();
    if (normalised.isEmpty() || normalised == "wav")
        return {};
    return "Unsupported export format '" + format + "' \xe2\x80\x94 this engine can only encode WAV (see supportedExportFormats)";
}

juce::var BounceManager::makeError(const juce::String& message)
{
    return object({ { "success", false }, { "error", message } });
}

juce::String BounceManager::busyMessage() const
{
    // The first text is for a reap that a cancellation started or took over; a render that is
    // reaped after ending normally still counts as in progress.
    return reaping && reapFollowsCancel ? "The cancelled bounce is still stopping; try again in a moment"
                                        : "A bounce is already in progress";
}

bool BounceManager::admit(std::function<void(Reply)> start, Reply& reply)
{
    // On false the reply has been used up, either answered here or moved into the queue, so the
    // caller must return without touching it. The start function is needed only for queueing; on
    // true it is dropped and the caller carries on itself.
    if (engine.getEdit() == nullptr)
    {
        reply(makeError("No edit loaded"));
        return false;
    }
    if (nowMs() < holdUntilMs)
    {
        reply(makeError(replacementHoldMessage));
        return false;
    }
    // A render stops every transport and would throw away the take being
    // recorded: the bounce waits for the recording to be stopped instead.
    for (auto* edit : engine.getEngine().getActiveEdits())
        if (edit->getTransport().isRecording())
        {
            reply(makeError("A recording is running; stop it before bouncing"));
            return false;
        }
    if (isBusy() || renderStillStopping)
    {
        // Only a bounce that comes just after a cancellation is worth holding back, since the
        // worker in its way is about to go. Behind a running render it is refused.
        if (! queueBehindCancelledReap(std::move(start), reply))
            reply(makeError(busyMessage()));
        return false;
    }
    return true;
}

bool BounceManager::queueBehindCancelledReap(std::function<void(Reply)> start, Reply& reply)
{
    // Waits only for a cancelled reap with nothing else active. With waitDepth above 0 a session
    // replacement is waiting for the worker, and a bounce queued then would start on an edit about
    // to be replaced.
    if (! (reaping && reapFollowsCancel) || activeHandle != nullptr || activeTracksJob != nullptr || waitDepth > 0)
        return false;

    // The queue has one place. The older request is answered before the newer one takes it, so no
    // caller is left without a reply.
    if (auto replaced = std::exchange(queuedReply, nullptr))
        replaced(makeError("A newer bounce replaced this one"));

    queuedStart = std::move(start);
    queuedReply = std::exchange(reply, nullptr);
    // The token ties the timer to this one request. If request 4 is replaced by request 5, the
    // timer of 4 finds the token at 5 and leaves the newer one alone. Whoever starts or refuses
    // the queued bounce in completeHandleReap raises the token for the same reason.
    const int token = ++queueToken;
    juce::Timer::callAfterDelay((int) workerTimeoutMs, [weak = juce::WeakReference<BounceManager>(this), token] {
        auto* self = weak.get();
        if (self == nullptr || token != self->queueToken || self->queuedReply == nullptr)
            return;
        // The start function is dropped before the reply is called, so a bounce already reported
        // as refused cannot begin afterwards.
        self->queuedStart = nullptr;
        std::exchange(self->queuedReply, nullptr)(makeError(self->busyMessage()));
    });
    return true;
}

//==============================================================================
void BounceManager::bounceMixAsync(double startTicks, double endTicks, int sampleRate, int bitDepth,
                                   const juce::String& format, bool normalize, double tailSeconds,
                                   const juce::String& outputDirectory, Reply reply)
{
    // Holds every argument by value because it may run long after this call, once a cancelled
    // worker has gone. It enters the method from the top, so admission and all checks are repeated
    // against the state of that moment.
    auto again = [this, startTicks, endTicks, sampleRate, bitDepth, format, normalize, tailSeconds, outputDirectory](Reply r) {
        bounceMixAsync(startTicks, endTicks, sampleRate, bitDepth, format, normalize, tailSeconds, outputDirectory, std::move(r));
    };
    if (! admit(std::move(again), reply))
        return;
    if (const auto refusal = validateFormat(format); refusal.isNotEmpty())
        return reply(makeError(refusal));
    if (sampleRate > highestSampleRate)
        return reply(makeError("Unsupported sample rate: " + juce::String(sampleRate)));

    auto& edit = *engine.getEdit();
    // Zero or a negative tick stands for the edge of the edit: the start becomes 0 and the end
    // becomes the edit's length. With both at 0 the whole edit is bounced.
    const double start = startTicks <= 0.0 ? 0.0 : engine.ticksToTime(startTicks);
    const double end = endTicks <= 0.0 ? edit.getLength().inSeconds() : engine.ticksToTime(endTicks);
    // The tail is tested here because std::min further down would let a NaN or minus infinity
    // through. All these checks come before a file is reserved, so a refusal leaves nothing on
    // disk.
    if (! isUsableSecond(start) || ! isUsableSecond(end) || ! std::isfinite(tailSeconds))
        return reply(makeError("Invalid bounce range"));

    temprender::pendingDeletes().retry(temprender::directory());

    // A folder the user chose that cannot take the file leaves it in the
    // renders folder, and the answer says so: it never goes elsewhere without a word.
    juce::File folder;
    juce::String folderWarning;
    if (outputDirectory.isNotEmpty())
        folderWarning = unwritableFolderReason(outputDirectory);
    if (outputDirectory.isNotEmpty() && folderWarning.isEmpty())
        folder = juce::File(outputDirectory);
    else if (const auto renders = temprender::ensureDirectory(); renders != juce::File() && renders.hasWriteAccess())
        folder = renders;
    if (folderWarning.isNotEmpty())
        folderWarning << "; the bounce was written to " << folder.getFullPathName() << " instead";

    // The name is claimed by making the file, which keeps two bounces from getting the same one.
    // With no folder at all the reservation is skipped and the empty File leads to the error
    // below.
    const auto file = folder != juce::File() ? reserveTimedFile(folder, "tarnvelle_bounce_mix_") : juce::File();
    if (file == juce::File())
        return reply(makeError("No writable folder is available for the bounced audio"));

    audioengine::Renderer::Parameters parameters;
    parameters.edit = &edit;
    parameters.destFile = file;
    // An end before the start gives an empty range rather than a negative one: 10 and 4 become 10
    // to 10, which leaves just the tail.
    parameters.time = { audioengine::TimePosition::fromSeconds(start), audioengine::TimePosition::fromSeconds(std::max(start, end)) };
    parameters.sampleRateForAudio = sampleRate < 1 ? 44100 : sampleRate;
    parameters.bitDepth = bitDepth < 1 ? 24 : bitDepth;
    parameters.usePlugins = true;
    parameters.useMasterPlugins = true;
    parameters.allowMultipleThreads = renderOnSeveralThreads;
    parameters.endAllowance = renderscope::resolveTailSeconds(edit, std::min(tailSeconds, longestRequestedTailSeconds));
    renderscope::holdThroughRepeatGaps(edit, parameters);
    parameters.audioFormat = &wavFormat;

    // From here on the reply lives in the member, where a cancellation can find and answer it. It
    // has to be there before the render starts.
    activeReply = std::move(reply);
    mixProgressActive = true;
    // The length that progress is measured against: a range of 2 to 10 seconds with an allowance
    // of 3 gives 11.
    mixTotalSeconds = std::max(0.0, end - start) + parameters.endAllowance;

    const double rate = parameters.sampleRateForAudio;
    const int depth = parameters.bitDepth;
    startRender(parameters, normalize,
                [weak = juce::WeakReference<BounceManager>(this), file, rate, depth, planned = mixTotalSeconds,
                 folderWarning](bool ok, juce::String message) {
                    auto* self = weak.get();
                    if (self == nullptr)
                        return;
                    // Cleared before the answer goes out, so a progress query made from within the
                    // reply no longer sees this mix.
                    self->mixProgressActive = false;
                    self->mixTotalSeconds = 0.0;
                    auto answer = std::exchange(self->activeReply, nullptr);
                    if (answer == nullptr)
                        return;

                    // A render that reports no error still counts as failed when its file is
                    // missing.
                    const bool success = ok && file.existsAsFile();
                    double duration = planned;
                    // The length read from the file replaces the planned one, as the render need
                    // not end exactly where it was planned to. The plan stays when the file cannot
                    // be read.
                    if (success)
                        if (const auto measured = fileDurationSeconds(file); measured >= 0.0)
                            duration = measured;

                    auto result = std::make_unique<juce::DynamicObject>();
                    result->setProperty("success", success);
                    result->setProperty("filePath", file.getFullPathName());
                    result->setProperty("sampleRate", rate);
                    result->setProperty("bitDepth", depth);
                    result->setProperty("durationSec", duration);
                    if (success)
                        result->setProperty("fileSizeBytes", (juce::int64) file.getSize());
                    else
                        result->setProperty("error", message.isNotEmpty() ? message : juce::String("Rendering failed"));
                    if (folderWarning.isNotEmpty())
                        result->setProperty("warning", folderWarning);
                    answer(juce::var(result.release()));
                });
}

void BounceManager::bounceTrackRegionAsync(double startTicks, double endTicks, int sampleRate, int bitDepth, bool normalize,
                                           bool includeTrackEffects, bool includeMasterEffects, const juce::String& trackId,
                                           Reply reply)
{
    auto again = [this, startTicks, endTicks, sampleRate, bitDepth, normalize, includeTrackEffects, includeMasterEffects,
                  trackId](Reply r) {
        bounceTrackRegionAsync(startTicks, endTicks, sampleRate, bitDepth, normalize, includeTrackEffects, includeMasterEffects,
                               trackId, std::move(r));
    };
    if (! admit(std::move(again), reply))
        return;
    if (sampleRate > highestSampleRate)
        return reply(makeError("Unsupported sample rate: " + juce::String(sampleRate)));

    auto& edit = *engine.getEdit();
    // Both ticks are converted as they stand. A region has no "whole edit" default, so 0 and 0
    // give an empty range and are refused.
    const double start = engine.ticksToTime(startTicks);
    const double end = engine.ticksToTime(endTicks);
    // Written as a negation so that a NaN on either side is refused too.
    if (! (end > start) || ! isUsableSecond(start) || ! isUsableSecond(end))
        return reply(makeError("Invalid bounce range"));

    auto* candidate = engine.findTrackById(trackId);
    audioengine::AudioTrack* track = nullptr;
    int index = 0;
    // Finds the track either as the one the engine knows under this id or by its own item id.
    // index is its position among the audio tracks and becomes part of the file name.
    for (auto* t : audioengine::getTracksOfType<audioengine::AudioTrack>(edit, true))
    {
        if (t == candidate || t->itemID.toString() == trackId)
        {
            track = t;
            break;
        }
        ++index;
    }
    if (track == nullptr)
        return reply(makeError("Track not found: " + trackId));

    const auto folder = temprender::ensureDirectory();
    const auto file = folder != juce::File() ? reserveTimedFile(folder, "tarnvelle_bounce_region_" + juce::String(index) + "_")
                                             : juce::File();
    if (file == juce::File())
        return reply(makeError("No writable folder is available for the rendered region"));

    audioengine::Renderer::Parameters parameters;
    parameters.edit = &edit;
    parameters.destFile = file;
    parameters.time = { audioengine::TimePosition::fromSeconds(start), audioengine::TimePosition::fromSeconds(end) };
    parameters.sampleRateForAudio = sampleRate < 1 ? 44100 : sampleRate;
    parameters.bitDepth = bitDepth < 1 ? 24 : bitDepth;
    parameters.usePlugins = includeTrackEffects;
    parameters.useMasterPlugins = includeMasterEffects;
    parameters.allowMultipleThreads = renderOnSeveralThreads;
    parameters.endAllowance = renderscope::resolveTailSeconds(edit, 5.0);
    renderscope::holdThroughRepeatGaps(edit, parameters);
    parameters.tracksToDo = renderscope::stemTrackMask(edit, *track, false);
    // No render will start, so the file reserved above has to be removed here; otherwise an empty
    // WAV would stay in the renders folder.
    if (parameters.tracksToDo.isZero())
    {
        file.deleteFile();
        return reply(makeError("Track not found: " + trackId));
    }
    renderscope::addSilentKeySources(edit, parameters);
    parameters.audioFormat = &wavFormat;

    activeReply = std::move(reply);
    const auto planned = end - start + parameters.endAllowance;
    // The track's name is copied now, so a failure text needs no access to the track, which may be
    // gone by then.
    startRender(parameters, normalize,
                [weak = juce::WeakReference<BounceManager>(this), file, name = track->getName(), planned](bool ok, juce::String message) {
                    auto* self = weak.get();
                    if (self == nullptr || self->activeReply == nullptr)
                        return;
                    // Taken out of the member before it is called, so a reply that starts another
                    // bounce does not find its own answer still pending.
                    auto answer = std::exchange(self->activeReply, nullptr);
                    if (ok && file.existsAsFile())
                        answer(object({ { "success", true },
                                        { "filePath", file.getFullPathName() },
                                        { "fileSizeBytes", (juce::int64) file.getSize() },
                                        { "contentType", "audio/wav" },
                                        { "durationSec", planned } }));
                    else
                        answer(makeError(message.isNotEmpty() ? message : "Rendering failed for track " + name));
                });
}

//==============================================================================
void BounceManager::bounceTracksAsync(double startTicks, double endTicks, int sampleRate, int bitDepth,
                                      const juce::String& format, bool normalize, double tailSeconds,
                                      bool includeMasterEffects, bool bakeInAuxSends, bool includeTrackEffects,
                                      const juce::String& targetTrackIds, const juce::String& outputDirectory, Reply reply,
                                      Progress progress)
{
    // progress is copied into the retry, whereas the reply is handed over separately: admit must
    // be able to answer or queue it.
    auto again = [this, startTicks, endTicks, sampleRate, bitDepth, format, normalize, tailSeconds, includeMasterEffects,
                  bakeInAuxSends, includeTrackEffects, targetTrackIds, outputDirectory, progress](Reply r) {
        bounceTracksAsync(startTicks, endTicks, sampleRate, bitDepth, format, normalize, tailSeconds, includeMasterEffects,
                          bakeInAuxSends, includeTrackEffects, targetTrackIds, outputDirectory, std::move(r), progress);
    };
    if (! admit(std::move(again), reply))
        return;
    if (const auto refusal = validateFormat(format); refusal.isNotEmpty())
        return reply(makeError(refusal));
    if (sampleRate > highestSampleRate)
        return reply(makeError("Unsupported sample rate: " + juce::String(sampleRate)));
    if (! std::isfinite(tailSeconds) || ! std::isfinite(startTicks) || ! std::isfinite(endTicks))
        return reply(makeError("Invalid bounce range"));

    auto& edit = *engine.getEdit();
    auto job = std::make_shared<TracksBounceJob>();
    job->startTicks = startTicks;
    job->endTicks = endTicks;
    job->sampleRate = sampleRate < 1 ? 44100 : sampleRate;
    job->bitDepth = bitDepth < 1 ? 24 : bitDepth;
    job->tailSeconds = renderscope::resolveTailSeconds(edit, std::min(tailSeconds, longestRequestedTailSeconds));
    job->normalize = normalize;
    job->includeMasterEffects = includeMasterEffects;
    job->bakeInAuxSends = bakeInAuxSends;
    job->includeTrackEffects = includeTrackEffects;

    // A folder the user named is theirs; without one the stems go to a
    // private folder, never straight into the shared temporary folder.
    if (outputDirectory.isNotEmpty())
    {
        // Unlike a mix, stems have no fallback folder. A relative path ends the request, and a
        // folder that cannot take files shows up later as an error on each stem.
        if (! juce::File::isAbsolutePath(outputDirectory))
            return reply(makeError("The output folder must be an absolute path"));
        job->outputDirectory = juce::File(outputDirectory);
        job->outputDirectory.createDirectory();
    }
    else
    {
        job->outputDirectory = temprender::ensurePrivateFolder("Stems");
        if (job->outputDirectory == juce::File())
            return reply(makeError("No writable folder is available for the stems"));
        job->ownFolder = true;
    }
    // Moved only now, after the last early return, because those returns still answer through
    // reply.
    job->reply = std::move(reply);
    job->progress = std::move(progress);
    // The ids come as one comma-separated text: "3, 7" becomes "3" and "7". An empty text leaves
    // the list empty, which selects every track.
    if (targetTrackIds.isNotEmpty())
        for (const auto& id : juce::StringArray::fromTokens(targetTrackIds, ",", ""))
            job->targetTrackIds.add(id.trim());

    // Must agree with the choice made in startNextTrackRender, or totalTracks would not match the
    // stems delivered. Take A with clips, an empty bus B fed by A, and an empty C: the total is 2,
    // but 1 when the sends are baked in, as B's sound is then part of A's stem.
    auto eligible = [this, &edit, job](audioengine::AudioTrack& track) {
        if (! job->targetTrackIds.isEmpty() && ! job->targetTrackIds.contains(engine.getTrackAppId(track)))
            return false;
        if (hasClips(track))
            return true;
        if (job->bakeInAuxSends)
            return false;
        for (auto* source : renderscope::auxReturnSources(edit, track))
            if (hasClips(*source))
                return true;
        return false;
    };
    for (auto* track : audioengine::getTracksOfType<audioengine::AudioTrack>(edit, true))
        if (eligible(*track))
            ++job->totalTracks;

    // Set before the first call, since startNextTrackRender ignores a job that is not the active
    // one. With no eligible track the answer goes out at once, with an empty list.
    activeTracksJob = job;
    startNextTrackRender(job);
}

void BounceManager::startNextTrackRender(std::shared_ptr<TracksBounceJob> job)
{
    // A cancelled job is no longer the active one, so its chain of renders ends here.
    if (job != activeTracksJob)
        return;
    auto* editPointer = engine.getEdit();
    if (editPointer == nullptr)
        return finishTracksJob(job);
    auto& edit = *editPointer;

    // The track list is fetched anew for every stem, so no track pointer is kept from one render
    // to the next.
    const auto tracks = audioengine::getTracksOfType<audioengine::AudioTrack>(edit, true);
    audioengine::AudioTrack* track = nullptr;
    while (job->nextIndex < tracks.size() && track == nullptr)
    {
        auto* candidate = tracks[job->nextIndex++];
        const bool listed = job->targetTrackIds.isEmpty() || job->targetTrackIds.contains(engine.getTrackAppId(*candidate));
        bool feeds = false;
        // A track without clips earns a stem only as a bus whose sources have clips, and only when
        // sends are not baked into the senders' stems.
        if (listed && ! hasClips(*candidate) && ! job->bakeInAuxSends)
            for (auto* source : renderscope::auxReturnSources(edit, *candidate))
                feeds = feeds || hasClips(*source);
        if (listed && (hasClips(*candidate) || feeds))
            track = candidate;
    }
    if (track == nullptr)
        return finishTracksJob(job);

    const int position = job->nextIndex; // counted from 1
    const auto appId = engine.getTrackAppId(*track);
    const auto name = track->getName();
    const auto all = audioengine::getAllTracks(edit);

    if (! all.contains(track))
    {
        // A track that cannot be rendered becomes a failed entry in the results, and the job goes
        // on with the next one.
        job->results.add(object({ { "trackId", appId }, { "name", name }, { "success", false },
                                  { "error", "Track is not in the Edit's track list" } }));
        ++job->completedCount;
        return startNextTrackRender(job);
    }

    double start = 0.0, end = edit.getLength().inSeconds();
    // The whole edit is rendered unless at least one tick is above 0; then both are converted.
    // Ticks of 0 and 3840 therefore render from the start to tick 3840.
    if (job->startTicks > 0.0 || job->endTicks > 0.0)
    {
        start = engine.ticksToTime(job->startTicks);
        end = engine.ticksToTime(job->endTicks);
    }

    // The track's name as a file name; a taken name (an earlier bounce, a
    // namesake track, another bounce into the same folder at the same time,
    // or anything of the user's there) gets the next " (n)". Each name is
    // made exclusively, so no file that exists is ever written over.
    auto stem = juce::File::createLegalFileName(name).trim();
    // A name with nothing left after cleaning gets the track's position. It counts skipped tracks
    // too, so the third audio track becomes "Track 3" even when it is the first stem.
    if (stem.isEmpty())
        stem = "Track " + juce::String(position);
    const auto extension = "." + job->format;
    juce::File file = job->outputDirectory.getChildFile(stem + extension);
    bool reserved = temprender::createExclusively(file);
    // Goes on only while the name is taken. Another cause, such as a missing permission, would
    // fail for each name alike and ends the loop at once. The condition depends on errno as
    // createExclusively left it, so no other call may come between them.
    for (int n = 1; ! reserved && errno == EEXIST && n <= highestStemNameCount; ++n)
    {
        file = job->outputDirectory.getChildFile(stem + " (" + juce::String(n) + ")" + extension);
        reserved = temprender::createExclusively(file);
    }
    if (! reserved)
    {
        const auto why = errno == EEXIST ? "every name from \"" + stem + extension + "\" to \"" + stem + " ("
                                               + juce::String(highestStemNameCount) + ")" + extension + "\" is taken"
                                         : tarnvelle::osErrorText(errno);
        job->results.add(object({ { "trackId", appId }, { "name", name }, { "success", false },
                                  { "error", "No file could be made for the stem of \"" + name + "\" in "
                                                 + job->outputDirectory.getFullPathName() + ": " + why } }));
        ++job->completedCount;
        return startNextTrackRender(job);
    }

    audioengine::Renderer::Parameters parameters;
    parameters.edit = &edit;
    parameters.destFile = file;
    // A time that cannot be used falls back to 0, and the end is never placed before a usable
    // start.
    parameters.time = { audioengine::TimePosition::fromSeconds(isUsableSecond(start) ? start : 0.0),
                        audioengine::TimePosition::fromSeconds(isUsableSecond(end) ? std::max(start, end) : 0.0) };
    parameters.sampleRateForAudio = job->sampleRate;
    parameters.bitDepth = job->bitDepth;
    parameters.endAllowance = job->tailSeconds;
    parameters.usePlugins = job->includeTrackEffects;
    parameters.useMasterPlugins = job->includeMasterEffects;
    parameters.allowMultipleThreads = renderOnSeveralThreads;
    renderscope::holdThroughRepeatGaps(edit, parameters);
    parameters.audioFormat = &wavFormat;
    parameters.tracksToDo = renderscope::stemTrackMask(edit, *track, job->bakeInAuxSends);
    if (! hasClips(*track))
    {
        // A bus carries what is sent or routed into it, without the senders' own sound.
        for (auto* source : renderscope::auxReturnSources(edit, *track))
            if (const int k = all.indexOf(source); k >= 0)
            {
                // Bits are positions in the list of all tracks, which can differ from those in the
                // audio track list used above. A source at position 3 gets bit 3 in both masks: it
                // is rendered, so that its sends reach the bus, but is not heard itself.
                parameters.tracksToDo.setBit(k);
                parameters.silentTracks.setBit(k);
            }
    }
    renderscope::addSilentKeySources(edit, parameters);

    job->currentTrackName = name;
    // Sent before the render begins, with the number of finished stems as an index from 0. The
    // total is at least 1, so a receiver can divide by it.
    if (job->progress)
        job->progress(job->completedCount, std::max(1, job->totalTracks), name);

    // A muted track renders as silence; its stem says so instead of passing
    // for a bounce of its sound.
    const auto silentBecause = track->isMuted(false) ? "\"" + name + "\" is muted, so its stem is silent. Unmute it to bounce its sound."
                               : track->isMuted(true) ? "\"" + name + "\" plays into a muted track, so its stem is silent."
                                                      : juce::String();

    // Everything the result needs is captured by value, as the track may be changed or deleted
    // while its stem renders. The warning thus tells of the mute state when the render began.
    startRender(parameters, job->normalize,
                [weak = juce::WeakReference<BounceManager>(this), job, file, appId, name, silentBecause](bool ok, juce::String message) {
                    auto* self = weak.get();
                    // After a cancellation activeTracksJob is empty or holds a later job, and the
                    // old job's reply has been answered already.
                    if (self == nullptr || self->activeTracksJob != job)
                        return;
                    // Failures count as well, so the index and the overall progress keep moving
                    // past a stem that could not be rendered.
                    ++job->completedCount;
                    const bool success = ok && file.existsAsFile();
                    if (! success)
                        std::cerr << "[BounceManager] bounce.tracks: '" << name << "' failed: "
                                  << (message.isNotEmpty() ? message : juce::String("no file produced")) << std::endl;

                    auto result = std::make_unique<juce::DynamicObject>();
                    result->setProperty("trackId", appId);
                    result->setProperty("name", name);
                    result->setProperty("success", success);
                    if (success)
                    {
                        result->setProperty("filePath", file.getFullPathName());
                        result->setProperty("fileName", file.getFileName());
                        result->setProperty("fileSizeBytes", (juce::int64) file.getSize());
                        result->setProperty("contentType", "audio/wav");
                        if (silentBecause.isNotEmpty())
                            result->setProperty("warning", silentBecause);
                    }
                    else
                    {
                        result->setProperty("error", message.isNotEmpty() ? message : "Rendering failed for track " + name);
                    }
                    job->results.add(juce::var(result.release()));
                    // Runs once the previous worker has been reaped, which keeps the stems
                    // strictly one after another.
                    self->startNextTrackRender(job);
                });
}

void BounceManager::finishTracksJob(std::shared_ptr<TracksBounceJob> job)
{
    // Released before the reply is called, so that the reply may start a new bounce.
    if (job == activeTracksJob)
        activeTracksJob.reset();
    // There is no overall success flag here: each entry in "tracks" carries its own, and the list
    // can mix finished and failed stems.
    auto answer = object({ { "tracks", juce::var(job->results) },
                           { "outputDirectory", job->outputDirectory.getFullPathName() },
                           { "sampleRate", job->sampleRate },
                           { "bitDepth", job->bitDepth } });
    if (auto reply = std::exchange(job->reply, nullptr))
        reply(answer);
}

//==============================================================================
void BounceManager::startRender(const audioengine::Renderer::Parameters& parameters, bool normalize,
                                std::function<void(bool, juce::String)> completion)
{
    // Playback has to stop before the render takes over the edit. renderInProgress then stays set
    // until completeHandleReap clears it.
    audioengine::TransportControl::stopAllTransports(engine.getEngine(), true, true);
    engine.renderInProgress = true;
    // The number of this render. Every later step compares it with jobCounter, which a
    // cancellation or a newer render has raised in the meantime.
    const int jobId = ++jobCounter;
    const auto destination = parameters.destFile;

    activeHandle = renderFunction(parameters, [weak = juce::WeakReference<BounceManager>(this), jobId, completion, normalize,
                                               destination](juce::File, juce::String error) {
        // On the render thread.
        bool ok = error.isEmpty();
        juce::String message = error;
        // Normalising happens here, still on the render thread, so that a long file does not block
        // the message thread. A failure turns the whole render into an error.
        if (ok && normalize && destination.existsAsFile() && ! normalizeWavFileInPlace(destination))
        {
            ok = false;
            message = "Failed to normalize rendered file";
        }
        // The name was reserved before the render; a render that wrote nothing leaves nothing.
        if (error.isNotEmpty() && destination.existsAsFile() && destination.getSize() == 0)
            destination.deleteFile();

        // Posted rather than called, because the handle cannot be destroyed on the thread it joins
        // and the manager's state belongs to the message thread.
        juce::MessageManager::callAsync([weak, jobId, completion, ok, message] {
            auto* self = weak.get();
            if (self == nullptr || jobId != self->jobCounter)
                return; // answered by a cancellation already
            // The completion waits for the reap, since it may start the next stem, which needs the
            // old worker gone. The job number is tested again inside, as a cancellation can arrive
            // during the reap.
            self->reapActiveHandleAsync(jobId, [weak, jobId, completion, ok, message] {
                auto* manager = weak.get();
                if (manager == nullptr || jobId != manager->jobCounter)
                    return;
                manager->engine.allocatePlaybackContextUnlessRendering();
                completion(ok, message);
            });
        });
    });
}

void BounceManager::reapActiveHandleAsync(int jobId, std::function<void()> afterReapFunction)
{
    // Destroying the handle can block until the render thread ends, so it moves to a thread of its
    // own and the message thread stays responsive. activeHandle is empty from here on, while
    // reaping marks the time until completeHandleReap.
    auto handle = std::move(activeHandle);
    activeHandle.reset();
    reapJobId = jobId;
    reaping = true;
    // Reset for every reap; a cancellation sets it again after this call returns.
    reapFollowsCancel = false;
    afterReap = std::move(afterReapFunction);
    // A new flag for each reap, shared with its thread, so the thread can still set it after the
    // manager has gone.
    reaperDone = std::make_shared<std::atomic<bool>>(false);

    if (reaperThread.joinable()) // every reap completes before the next render; never the case
        reaperThread.join();

    reaperThread = std::thread([handle = std::move(handle), done = reaperDone, weak = juce::WeakReference<BounceManager>(this),
                                jobId]() mutable {
        pthread_setname_np(pthread_self(), "BounceReaper");
        handle.reset(); // the last reference: cancels and joins the render thread
        // Set before the message is posted: the destructor and waitForHandleReaper watch the flag
        // and can go on even when the message has not been delivered.
        done->store(true);
        juce::MessageManager::callAsync([weak, jobId] {
            auto* self = weak.get();
            // waitForHandleReaper may have completed this reap already, or a later one may be
            // under way. In both cases this message has nothing left to do.
            if (self != nullptr && self->reaping && jobId == self->reapJobId && self->reaperDone->load())
                self->completeHandleReap();
        });
    });
}

void BounceManager::completeHandleReap()
{
    // Returns quickly, because the thread has set its flag and at most has its message left to
    // post.
    if (reaperThread.joinable())
        reaperThread.join();

    // The state is cleared before any callback runs, since a waiter or reply may call back into
    // the manager and must find it idle.
    auto after = std::exchange(afterReap, nullptr);
    reaping = false;
    reapFollowsCancel = false;
    const int finishedJob = reapJobId;

    // The list is swapped for an empty one first, so a callback that registers a new waiter does
    // not alter the list being walked.
    for (auto& waiter : std::exchange(workerGoneWaiters, {}))
        waiter.callback(true);

    // Must be cleared before the playback context is brought back. Between two stems this happens
    // as well; the next startRender sets the flag again.
    engine.renderInProgress = false;
    if (auto* edit = engine.getEdit(); edit != nullptr && ! edit->isRendering())
        edit->getTransport().ensureContextAllocated();
    if (std::exchange(engine.allocateAfterRender, false))
    {
        engine.syncTrackInputAssignments(false);
        engine.updateLowLatencyMonitoringState();
    }

    if (queuedReply != nullptr || queuedStart != nullptr)
    {
        // The hold may have begun while this bounce was waiting. It is refused then, as its edit
        // is about to be replaced.
        if (nowMs() < holdUntilMs)
        {
            ++queueToken;
            queuedStart = nullptr;
            if (auto reply = std::exchange(queuedReply, nullptr))
                reply(makeError(replacementHoldMessage));
        }
        // While a wait is running the bounce stays queued. Otherwise start and reply leave their
        // members before the call, which goes through admit again and may queue anew. Returning
        // here skips nothing: a queue forms only behind a cancelled reap, and that has no
        // completion to run.
        if (queuedStart != nullptr && waitDepth == 0)
        {
            ++queueToken;
            auto start = std::exchange(queuedStart, nullptr);
            start(std::exchange(queuedReply, nullptr));
            return;
        }
    }

    // The number is compared once more because a waiter called above may have cancelled or started
    // something in the meantime.
    if (finishedJob == jobCounter && after != nullptr)
        after();
}

//==============================================================================
void BounceManager::cancelActiveRenderAsync()
{
    // Raised first, so that a completion already posted by the render is recognised as outdated.
    // If render 7 ends just now, its message finds the counter at 8 and returns.
    ++jobCounter;
    mixProgressActive = false;
    mixTotalSeconds = 0.0;

    if (activeHandle != nullptr)
    {
        // Asks the render to stop and leaves the waiting to the reaper, so this call returns
        // without blocking.
        activeHandle->cancel();
        reapActiveHandleAsync(jobCounter, nullptr);
        // Must come after the call above, which clears the flag. It lets a new bounce queue behind
        // the dying worker instead of being refused.
        reapFollowsCancel = true;
    }
    else if (reaping)
    {
        // The render had ended and was being cleaned up. Its completion is dropped, because its
        // reply is answered below, and the reap now counts as that of a cancellation.
        afterReap = nullptr;
        reapFollowsCancel = true;
    }
    else
    {
        engine.allocatePlaybackContextUnlessRendering();
    }

    if (auto job = std::exchange(activeTracksJob, nullptr))
    {
        // Stems already rendered into the engine's own folder are never
        // handed to anyone now; left there, they would take the names of the
        // next bounce's stems.
        if (job->ownFolder)
            for (const auto& result : job->results)
                if (const juce::File stem(result["filePath"].toString());
                    (bool) result["success"] && stem.getParentDirectory() == job->outputDirectory)
                    stem.deleteFile();
        if (auto reply = std::exchange(job->reply, nullptr))
            reply(makeError("Bounce cancelled"));
    }
    // Each reply is taken out before it is called, so neither a late completion nor a second
    // cancellation can answer it twice.
    if (auto reply = std::exchange(activeReply, nullptr))
        reply(makeError("Bounce cancelled"));
    queuedStart = nullptr;
    if (auto reply = std::exchange(queuedReply, nullptr))
        reply(makeError("Bounce cancelled"));
}

bool BounceManager::cancelActiveRender()
{
    // The blocking form: true means that the worker is gone. The message loop runs during the
    // wait, so other messages can be handled before this returns.
    cancelActiveRenderAsync();
    return waitForHandleReaper(workerTimeoutMs);
}

void BounceManager::whenRenderWorkerGone(std::function<void(bool)> callback)
{
    // Answers within the call itself when the outcome is known, false for a worker still stopping
    // and true when there is none. Callers must be ready for the callback to run before this
    // returns.
    if (renderStillStopping)
        return callback(false);
    if (activeHandle == nullptr && ! reaping)
        return callback(true);

    // The id lets the timer find its own entry. If completeHandleReap has answered already, the
    // entry is gone and the timer does nothing, so each callback runs once.
    const int id = ++waiterIdCounter;
    workerGoneWaiters.push_back({ id, std::move(callback) });
    juce::Timer::callAfterDelay((int) workerTimeoutMs, [weak = juce::WeakReference<BounceManager>(this), id] {
        auto* self = weak.get();
        if (self == nullptr)
            return;
        auto& waiters = self->workerGoneWaiters;
        const auto found = std::find_if(waiters.begin(), waiters.end(), [id](const Waiter& w) { return w.id == id; });
        if (found == waiters.end())
            return;
        // Moved out and erased before the call, because the callback may register another waiter
        // and so invalidate the iterator.
        auto waiter = std::move(*found);
        waiters.erase(found);
        waiter.callback(false);
    });
}

void BounceManager::holdForSessionReplacement()
{
    // Calling again restarts the full period rather than adding to it. Until it ends, admit
    // refuses new bounces and completeHandleReap refuses a queued one.
    holdUntilMs = nowMs() + replacementHoldMs;
}

bool BounceManager::waitForHandleReaper(double timeoutMs)
{
    // A replacement started from inside another one's wait must not go ahead.
    if (waitDepth > 0)
    {
        std::cerr << "[BounceManager] an edit replacement is already waiting for the render worker" << std::endl;
        return false;
    }
    if (renderStillStopping)
    {
        std::cerr << "[BounceManager] render worker still running after " << juce::roundToInt(timeoutMs)
                  << " ms; the cancelled bounce is still stopping" << std::endl;
        return false;
    }

    // Counts as waiting for as long as the message loop below runs, where any handler may call in
    // here. Meanwhile no bounce is queued or started. The guard lowers the count on every way out.
    ++waitDepth;
    const juce::ScopeGuard restore { [this] { --waitDepth; } };
    const double deadline = nowMs() + timeoutMs;
    // Runs the loop in slices of 5 ms, so messages from the render and the reaper still arrive and
    // the deadline is checked in between.
    while (reaping && ! reaperDone->load() && nowMs() < deadline)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(5);

    // The reaper's own message was handled inside the loop and has completed the reap.
    if (! reaping)
        return true;
    if (reaperDone->load())
    {
        // The thread is done but its message has not arrived yet, so the reap is completed here.
        // When the message comes, it finds reaping false and returns.
        completeHandleReap();
        return true;
    }
    std::cerr << "[BounceManager] render worker still running after " << juce::roundToInt(timeoutMs)
              << " ms; the cancelled bounce is still stopping" << std::endl;
    return false;
}

//==============================================================================
juce::var BounceManager::getMixProgress() const
{
    // Empty when no mix is rendering, and also during the reap, when the handle has already moved
    // to the reaper thread.
    if (! mixProgressActive || activeHandle == nullptr || ! (mixTotalSeconds > 0.0))
        return {};
    // Held at 0.99 so that a mix does not look finished before its answer arrives. A fraction of
    // 0.5 of 120 seconds reports 60.
    const auto fraction = juce::jlimit(0.0, 0.99, (double) activeHandle->getProgress());
    return object({ { "currentSeconds", fraction * mixTotalSeconds }, { "totalSeconds", mixTotalSeconds } });
}

juce::var BounceManager::getStemsProgress() const
{
    if (activeTracksJob == nullptr || activeHandle == nullptr || mixProgressActive)
        return {};
    const int total = std::max(1, activeTracksJob->totalTracks);
    const auto current = juce::jlimit(0.0, 0.99, (double) activeHandle->getProgress());
    // Finished stems plus the part of the current one, over the total: with 2 of 4 done and the
    // third half way, (2 + 0.5) / 4 gives 0.625. The limit holds this below 1 until the answer.
    const auto overall = juce::jlimit(0.0, 0.99, (activeTracksJob->completedCount + current) / total);
    return object({ { "currentTrackIndex", activeTracksJob->completedCount },
                    { "totalTracks", total },
                    { "currentTrackName", activeTracksJob->currentTrackName },
                    { "overallProgress", overall } });
}

//==============================================================================
bool BounceManager::normalizeWavFileInPlace(const juce::File& file)
{
    try
    {
        juce::AudioFormatManager formats;
        registerTarnvelleAudioFormats(formats, true);
        std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(file));
        // An empty or unreadable file counts as a failure, unlike a silent one, which succeeds
        // below.
        if (reader == nullptr || reader->lengthInSamples < 1 || ! (reader->sampleRate > 0.0))
            return false;

        // Two streamed passes, so a long render never has to fit in memory:
        // the peak first, then the scaled copy.
        constexpr int blockFrames = 65536;
        const int channels = std::max(1, (int) reader->numChannels);
        juce::AudioBuffer<float> block(channels, blockFrames);
        float peak = 0.0f;
        for (juce::int64 pos = 0; pos < reader->lengthInSamples; pos += blockFrames)
        {
            // The last block is usually shorter: 100000 frames are read as 65536 and then 34464.
            // Both passes must use n, since the rest of the buffer holds old samples.
            const int n = (int) std::min<juce::int64>(blockFrames, reader->lengthInSamples - pos);
            if (! reader->read(&block, 0, n, pos, true, true))
                return false;
            for (int ch = 0; ch < channels; ++ch)
                peak = std::max(peak, block.getMagnitude(ch, 0, n));
        }
        // Silence has no peak to scale to, and the gain would divide by zero. The file stays as it
        // was rendered.
        if (! (peak > 0.0f))
            return true;

        // Brings the loudest sample of all channels to 0.9885531, just under full scale. A peak of
        // 0.5 gives a gain of about 1.977. The same gain for all channels keeps their balance.
        const float gain = 0.9885531f / peak;
        // The scaled copy goes into a recorded temporary beside the file, never
        // into a name the user's folder may already hold, and replaces the
        // file in one rename.
        tarnvelle::RecordedTemporaryFile scaled(file);
        if (! scaled.createdOk())
            return false;

        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer;
        juce::OutputStream* written = nullptr; // the writer's stream
        {
            auto stream = std::make_unique<juce::FileOutputStream>(scaled.getFile());
            if (! stream->openedOk())
                return false;
            written = stream.get();
            writer.reset(wav.createWriterFor(stream.get(), reader->sampleRate, (unsigned int) channels,
                                             std::max(16, (int) reader->bitsPerSample), {}, 0));
            // The writer owns the stream once it has been made. When that fails, the unique_ptr
            // still owns it and closes it on return.
            if (writer != nullptr)
                stream.release();
        }
        if (writer == nullptr)
            return false;

        for (juce::int64 pos = 0; pos < reader->lengthInSamples; pos += blockFrames)
        {
            const int n = (int) std::min<juce::int64>(blockFrames, reader->lengthInSamples - pos);
            if (! reader->read(&block, 0, n, pos, true, true))
                return false;
            block.applyGain(0, n, gain);
            if (! writer->writeFromAudioSampleBuffer(block, 0, n))
                return false;
        }
        // The file may replace the original only after it has been written out and closed in full.
        // If that fails, the rendered file is still in place, unchanged.
        if (! audioengine::closeWholly(writer, written, scaled.getFile()))
            return false;
        // Closes the original before the rename takes its name.
        reader.reset();
        return scaled.replaceTarget().isEmpty();
    }
    catch (...)
    {
        // This runs inside the render callback, so an exception, such as one from a failed
        // allocation, becomes an ordinary failure instead of leaving through the render thread.
        return false;
    }
}
