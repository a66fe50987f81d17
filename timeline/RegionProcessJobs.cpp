// Time-stretch and phase invert on the message thread: the checks that
// prepare a job (and claim its region), and the completion that puts the
// processed file on the region after checking the region again.
#include "timeline/RegionManager.h"

#include "engine/EngineManager.h"
#include "timeline/RegionAudioIO.h"
#include "timeline/RegionInternals.h"

#include <random>

using namespace tarnvelle::regions;

namespace
{
// Builds an id from the current milliseconds and a random 32-bit number, so two jobs started in
// the same millisecond still get different ids. The id also becomes the output file's name in
// claimForProcessing.
juce::String processedClipId(bool invert)
{
    // One generator per thread, seeded on first use, so no lock is needed.
    thread_local std::mt19937 generator { std::random_device {}() };
    // The cast through uint32 and then int64 keeps the number non-negative, so the hex part has at
    // most eight digits.
    return juce::String(invert ? "clip-inverted-" : "clip-stretched-") + juce::String(juce::Time::currentTimeMillis())
           + "-" + juce::String::toHexString((juce::int64) (juce::uint32) generator());
}
} // namespace

// Has three kinds of answer: void when the region does not exist, a non-empty string when it must
// be refused, and an empty string when processing may go ahead. Callers have to test for void
// before they look at the text.
juce::var RegionManager::processRefusal(Clip* clip, const juce::String& regionId, const char* midiText) const
{
    juce::ignoreUnused(regionId);
    if (clip == nullptr)
        return {};
    if (dynamic_cast<WaveAudioClip*>(clip) == nullptr || clipAudioTrack(*clip) == nullptr)
        return juce::String(midiText);
    // Claims are looked up by the clip's app id, the same key claimForProcessing stores, and not
    // by the id the caller passed in.
    if (processingRegions.count(ensureRegionAppId(*clip)) > 0)
        return juce::String("error: this region is already being processed; wait for that to finish and try again");
    // The slice is processed without its loop; the result would not play the loop.
    auto* wave = dynamic_cast<WaveAudioClip*>(clip);
    if (wave->isLooping() || (bool) wave->state.getProperty(props::tarnvelleLoopEnabled, false))
        return juce::String("error: turn looping off before processing this region");
    return juce::String();
}

// Fills in the parts of the request that the worker needs and marks the region as busy. Call it
// only after processRefusal has answered with an empty string for this clip, because nothing is
// checked again here.
void RegionManager::claimForProcessing(Clip& clip, const juce::String& regionId, RegionProcessRequest& request,
                                       const juce::String& jobId, bool invert)
{
    juce::ignoreUnused(regionId);
    const auto id = ensureRegionAppId(clip);
    request.invert = invert;
    request.audio = *snapshotRegionAudio(clip, id);
    request.clipId = processedClipId(invert);
    const auto folder = tarnvelle::regionaudio::privateTempFolder(invert ? "tarnvelle_phase_invert"
                                                                         : "tarnvelle_time_stretch");
    // Without a temp folder the output stays an empty File, which runRegionProcess turns into a
    // "failed to create" or "failed to write" error before it opens anything.
    request.outputFile = folder == juce::File() ? juce::File() : folder.getChildFile(request.clipId + ".wav");
    request.job = beginRegionJob(jobId);
    // Each claim takes a fresh number, stored both in the request and in the map, so a claim can
    // be matched to the job that made it.
    request.claim = nextProcessClaim++;
    processingRegions[id] = request.claim;
}

bool RegionManager::prepareTimeStretch(const juce::String& regionId, double stretchFactor, double pitchSemitones,
                                       double peakIntervalMs, RegionProcessRequest& request, juce::var& error,
                                       const juce::String& jobId, const juce::String& quality)
{
    // An empty quality means "high", which is 1 and selects the finer engine in
    // stretcherOptionsFor; "fast" is 0.
    int qualityValue = 1;
    if (quality == "fast")
        qualityValue = 0;
    else if (quality.isNotEmpty() && quality != "high")
    {
        error = juce::String("error: quality must be \"fast\" or \"high\"");
        return false;
    }
    // Written as a negated range so that NaN, which fails every comparison, is refused too. 0.0 is
    // refused and 10.0 is accepted.
    if (! (stretchFactor > 0.0 && stretchFactor <= 10.0))
    {
        error = juce::String("error: stretchFactor must be between 0 and 10");
        return false;
    }
    if (! (pitchSemitones >= -24.0 && pitchSemitones <= 24.0))
    {
        error = juce::String("error: pitchSemitones must be between -24 and +24");
        return false;
    }

    auto* clip = findClipByItemId(regionId);
    auto refusal = processRefusal(clip, regionId, "error: cannot time-stretch a MIDI region");
    // A void refusal is passed on as it is, so the caller can tell a missing region from a refused
    // one.
    if (refusal.isVoid() || refusal.toString().isNotEmpty())
    {
        error = refusal;
        return false;
    }

    request.stretchFactor = stretchFactor;
    request.pitchSemitones = pitchSemitones;
    request.quality = qualityValue;
    request.peakIntervalMs = peakIntervalMs;
    // The claim comes last: a request refused above leaves no region marked as busy.
    claimForProcessing(*clip, regionId, request, jobId, false);
    return true;
}

bool RegionManager::prepareInvertPhase(const juce::String& regionId, double peakIntervalMs, RegionProcessRequest& request,
                                       juce::var& error, const juce::String& jobId)
{
    auto* clip = findClipByItemId(regionId);
    auto refusal = processRefusal(clip, regionId, "error: cannot invert phase for a MIDI region");
    if (refusal.isVoid() || refusal.toString().isNotEmpty())
    {
        error = refusal;
        return false;
    }
    request.peakIntervalMs = peakIntervalMs;
    claimForProcessing(*clip, regionId, request, jobId, true);
    return true;
}

// Completes a job on the message thread. Everything that can refuse runs before the new clip
// exists, because refusing deletes the output file that this clip would play.
juce::var RegionManager::applyRegionProcess(const RegionProcessRequest& request, const RegionProcessOutcome& outcome)
{
    // The work sits in a lambda so that each return in it, refusal or success, still reaches the
    // release of the claim at the end.
    const auto reply = [&]() -> juce::var {
        const auto refuse = [&](const juce::String& text) {
            discardRegionProcess(request, outcome);
            return juce::var(text);
        };
        // Checked before the outcome, so a job cancelled after the worker had finished is still
        // dropped together with its files.
        if (request.job.isCancelled())
            return refuse("error: cancelled");
        if (outcome.error.isNotEmpty())
            return refuse(outcome.error);

        // A stretch answers the new length; without one the new clip would
        // cover nothing and the region would be gone.
        if (! request.invert && ! (outcome.durationSec > 0.0))
            return refuse("error: the stretched audio is empty; nothing was changed");

        const juce::String changedText = "error: the region changed while it was being processed; nothing was changed. Try again.";
        const auto check = checkRegionAudio(request.audio, RegionAudioDependency::Placement);
        if (check == regionGone)
            return refuse("error: the region was deleted while it was being processed; nothing was changed");
        if (check == regionChanged)
            return refuse(changedText);

        // The clip is looked up afresh by id, since the request holds no pointer that could
        // outlive an edit made during the job.
        auto* wave = dynamic_cast<WaveAudioClip*>(findClipByItemId(request.audio.regionId));
        auto* track = wave != nullptr ? clipAudioTrack(*wave) : nullptr;
        if (wave == nullptr || track == nullptr)
            return refuse(changedText);

        // The old JSON, the partners and the position are read while the old region is still in
        // place. The partners are held by counted pointers so they stay valid until the junction
        // repair, even if the overlap step takes one off the track.
        const auto previous = regionJson(*wave);
        const Clip::Ptr oldLeft = findLeftPartner(*wave), oldRight = findRightPartner(*wave);
        const auto oldPosition = wave->getPosition();
        const auto start = oldPosition.getStart();
        // An inverted region keeps its end. A stretched one starting at 4.0 s with a durationSec
        // of 3.0 ends at 7.0 s, whatever its end was before.
        const auto end = request.invert ? oldPosition.getEnd() : start + duration(outcome.durationSec);
        // The offset is zero because the new file holds just the processed slice, not the whole
        // source.
        const audioengine::ClipPosition position { audioengine::TimeRange(start, end), duration(0.0) };

        // The old region is removed only after this insert has worked, so a failed insert leaves
        // the track as it was.
        auto replacement = track->insertWaveClip("Region", request.outputFile, position, false);
        if (replacement == nullptr)
            return refuse(request.invert ? "error: failed to insert inverted audio" : "error: failed to insert stretched audio");

        // Registered only once the clip exists, so a refused job leaves no pool entry for a
        // deleted file.
        clipPool[request.clipId] = request.outputFile;
        ++clipPoolGeneration;
        stripAcidTempoSync(*replacement, position);
        replacement->setColour(wave->getColour());
        replacement->setGainDb(wave->getGainDb());
        replacement->setFadeIn(wave->getFadeIn());
        replacement->setFadeOut(wave->getFadeOut());
        copyTarnvelleClipState(*wave, *replacement, {});
        // Set after the state copy, so that the old region's id cannot overwrite the new one.
        replacement->state.setProperty(props::tvAppClipId, request.clipId, nullptr);
        if (outcome.peaksFile.isNotEmpty())
        {
            peaksFiles[request.clipId] = juce::File(outcome.peaksFile);
            ++clipPoolGeneration;
        }

        // Holds a reference across the removal, which could otherwise release the last one while
        // the clip is still in use.
        Clip::Ptr keepAlive(wave);
        wave->removeFromParent();
        // A stretched region that grows over the regions after it cuts them,
        // as placing it there would; its junctions are then repaired as after a move.
        resolveOverlaps(*replacement, {});
        reconcileJunctionsAfterMove(*replacement, oldLeft.get(), oldRight.get());

        // Built after the overlap and junction steps, so "region" shows the final state, while
        // "previousRegion" is the JSON taken before the change.
        auto* object = new juce::DynamicObject();
        object->setProperty("region", regionJson(*replacement));
        object->setProperty("clipId", request.clipId);
        object->setProperty("filePath", request.outputFile.getFullPathName());
        object->setProperty("contentType", "audio/wav");
        if (! request.invert)
            object->setProperty("durationSec", outcome.durationSec);
        object->setProperty("previousRegion", previous);
        return juce::var(object);
    }();

    releaseProcessedRegion(request);
    return reply;
}
