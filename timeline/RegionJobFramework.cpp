// The common machinery of region jobs: snapshots of a region's audio and
// their checks at completion, the processing claims, and the stale ".partial"
// sweep. Everything here but the sweep runs on the message thread.
#include "timeline/RegionManager.h"

#include "audioengine/model/Edit.h"
#include "engine/EngineManager.h"
#include "timeline/RegionInternals.h"

using namespace tarnvelle::regions;

// Yields nothing for a clip that is not a wave clip. Otherwise it copies plain values out of the
// clip, so that checkRegionAudio can later take a second snapshot and compare the two field by
// field.
std::optional<RegionManager::RegionAudioSnapshot> RegionManager::snapshotRegionAudio(Clip& clip,
                                                                                     const juce::String& regionId) const
{
    auto* wave = dynamic_cast<WaveAudioClip*>(&clip);
    if (wave == nullptr)
        return std::nullopt;

    RegionAudioSnapshot snapshot;
    snapshot.regionId = regionId;
    snapshot.editGeneration = engineManager.editGeneration;
    if (auto* track = clipAudioTrack(clip))
        snapshot.trackId = engineManager.getTrackAppId(*track);
    snapshot.sourceFile = wave->getOriginalFile();
    const auto position = wave->getPosition();
    snapshot.start = position.getStart().inSeconds();
    snapshot.length = position.getEnd().inSeconds() - snapshot.start;
    snapshot.offset = position.getOffset().inSeconds();
    snapshot.looping = wave->isLooping();
    // Loop values are filled in only while the clip loops; otherwise they keep their initial
    // values.
    if (snapshot.looping)
    {
        const auto loop = wave->getLoopRange();
        snapshot.loopStart = loop.getStart().inSeconds();
        snapshot.loopLength = loop.getLength().inSeconds();
    }
    return snapshot;
}

// Finds the region again by its id, since the clip itself may have gone while the job ran, and
// tells regionGone (nothing to apply to) from regionChanged (the result no longer fits).
int RegionManager::checkRegionAudio(const RegionAudioSnapshot& snapshot, RegionAudioDependency dependency) const
{
    // The generation is compared before the lookup, because an id found in another edit would not
    // prove it is the same region.
    if (engineManager.getEdit() == nullptr || engineManager.editGeneration != snapshot.editGeneration)
        return regionGone;
    auto* clip = findClipByItemId(snapshot.regionId);
    if (clip == nullptr)
        return regionGone;
    const auto now = snapshotRegionAudio(*clip, snapshot.regionId);
    if (! now.has_value())
        return regionChanged;
    // File, offset and length count for every dependency; the switch adds what a particular job
    // needs beyond them. The doubles are compared exactly, as both sides come from the same
    // conversions.
    if (now->sourceFile != snapshot.sourceFile || now->offset != snapshot.offset || now->length != snapshot.length)
        return regionChanged;

    switch (dependency)
    {
        case RegionAudioDependency::Placement:
            return now->start == snapshot.start && now->trackId == snapshot.trackId ? regionUnchanged : regionChanged;
        case RegionAudioDependency::Slice:
            return regionUnchanged;
        case RegionAudioDependency::SliceAndLoop:
            return now->looping == snapshot.looping && now->loopStart == snapshot.loopStart
                           && now->loopLength == snapshot.loopLength
                       ? regionUnchanged
                       : regionChanged;
    }
    // Reached only by a value outside the three cases, which then counts as changed.
    return regionChanged;
}

std::optional<RegionManager::WaveformSourceSnapshot> RegionManager::resolveWaveformSource(const juce::String& regionId) const
{
    // An unknown id gives a null pointer, which the cast passes on, so it ends like a MIDI region:
    // no source.
    auto* wave = dynamic_cast<WaveAudioClip*>(findClipByItemId(regionId));
    if (wave == nullptr)
        return std::nullopt;
    const auto file = wave->getAudioFile();
    if (file == juce::File())
        return std::nullopt;

    WaveformSourceSnapshot source;
    source.file = file;
    const auto position = wave->getPosition();
    source.offset = juce::jmax(0.0, position.getOffset().inSeconds());
    source.length = juce::jmax(0.0, position.getEnd().inSeconds() - position.getStart().inSeconds());
    const auto& state = wave->state;
    if ((bool) state.getProperty(props::tarnvelleLoopEnabled, false))
    {
        // The loop length comes from the region's own properties, not from the clip's loop range.
        // Ticks win over milliseconds, and a missing or non-finite number reads as 0: with no
        // ticks and 1500 ms the loop is 1.5 s.
        const auto ticks = numberProperty(state, props::tarnvelleLoopLengthTicks);
        const auto millis = numberProperty(state, props::tarnvelleLoopLengthMillis);
        if (ticks > 0.0)
            source.loopLength = juce::jmax(0.0, engineManager.ticksToTime(ticks));
        else if (millis > 0.0)
            source.loopLength = millis / 1000.0;
    }
    source.found = true;
    return source;
}

void RegionManager::releaseProcessedRegion(const RegionProcessRequest& request)
{
    // A claim taken since (in a new edit, after a replacement) stays.
    if (auto found = processingRegions.find(request.audio.regionId);
        found != processingRegions.end() && found->second == request.claim)
        processingRegions.erase(found);
    if (request.job.jobId.isNotEmpty())
        endRegionJob(request.job);
}

// Looks at files directly in the folder, not in its subfolders.
void RegionManager::sweepStaleJobPartials(const juce::File& folder, juce::Time cutoff)
{
    if (! folder.isDirectory())
        return;
    for (const auto& file : folder.findChildFiles(juce::File::findFiles, false, "*.partial"))
    {
        // Whole seconds, as the file system keeps them; an unreadable time is 0.
        const auto modified = file.getLastModificationTime().toMilliseconds() / 1000 * 1000;
        // Strictly older: a file stamped 12345 ms counts as 12000 and survives a cutoff of 12000.
        if (modified < cutoff.toMilliseconds())
            file.deleteFile();
    }
}
