// Loudness of regions from their source files: an RMS and a peak level per
// interval and for the whole region, in dBFS with a floor of -100. The
// interval grows with the region so that there are never many more than 600.
#include "timeline/RegionManager.h"

#include "audioengine/engine/AudioFileOpener.h"
#include "engine/EngineManager.h"
#include "timeline/RegionAudioIO.h"
#include "timeline/SourceStamp.h"

#include <cmath>

namespace audio = tarnvelle::regionaudio;

namespace
{
// Also catches minus infinity and NaN, so neither reaches the reply.
double floorDb(double db)
{
    return std::isnan(db) || db <= -100.0 ? -100.0 : db;
}

// The count covers samples of all channels. A sum of 0.5 over 2 samples has a mean of 0.25 and a
// root of 0.5, about -6.02 dB; no samples or pure silence give -100.
double rmsDb(double sumSquares, double count)
{
    if (count <= 0.0)
        return -100.0;
    const auto root = std::sqrt(sumSquares / count);
    return root > 0.0 ? floorDb(20.0 * std::log10(root)) : -100.0;
}

double peakDb(double peak)
{
    return peak > 0.0 ? floorDb(20.0 * std::log10(peak)) : -100.0;
}

juce::var numbers(const std::vector<double>& values)
{
    juce::Array<juce::var> array;
    array.ensureStorageAllocated((int) values.size());
    for (auto v : values)
        array.add(v);
    return array;
}
} // namespace

// Makes one entry per id, in the order given, also for ids that fail, so that measures and entries
// match by position. It begins the job that applyLoudness ends. A value that is no array gives no
// entries.
RegionManager::RegionLoudnessRequest RegionManager::prepareLoudness(const juce::var& regionIds, double intervalMs,
                                                                    const juce::String& jobId) const
{
    RegionLoudnessRequest request;
    // Zero, negative and NaN intervals fall back to 250 ms.
    request.intervalMs = intervalMs > 0.0 ? intervalMs : 250.0;
    request.job = beginRegionJob(jobId);
    if (const auto* ids = regionIds.getArray())
        for (const auto& element : *ids)
        {
            RegionLoudnessRequest::Entry entry;
            entry.regionId = element.toString();
            auto* clip = findClipByItemId(entry.regionId);
            if (clip == nullptr)
                entry.error = "Region not found";
            else
            {
                if (auto* track = clipAudioTrack(*clip))
                {
                    entry.hasTrack = true;
                    entry.trackId = engineManager.getTrackAppId(*track);
                }
                // The snapshot carries the id from ensureRegionAppId, while the entry keeps the id
                // as asked, which is the one the reply shows.
                if (auto snapshot = snapshotRegionAudio(*clip, ensureRegionAppId(*clip)))
                    entry.audio = snapshot;
                else
                    entry.error = "Cannot measure loudness of a MIDI region";
            }
            request.entries.push_back(std::move(entry));
        }
    return request;
}

// Works from the snapshot and the source file alone, without looking at the edit or its clips;
// whether the region still matches is left to applyLoudness.
RegionManager::RegionLoudnessMeasure RegionManager::measureLoudnessOf(const RegionAudioSnapshot& audioSnapshot,
                                                                      double intervalMs, const RegionJob& job,
                                                                      const CancelPredicate& cancel)
{
    RegionLoudnessMeasure measure;
    const auto isCancelled = [&] { return job.isCancelled() || (cancel && cancel()); };
    if (isCancelled())
    {
        measure.error = "Cancelled";
        return measure;
    }

    const auto& source = audioSnapshot.sourceFile;
    // Taken before the file is opened, so that a change at any point of the read shows in the
    // comparison afterwards.
    const auto before = tarnvelle::stampOrMissing(source);
    auto formats = audio::makeFormatManager();
    auto opened = audioengine::AudioFileOpener::open(*formats, source);
    auto reader = std::move(opened.reader);
    if (reader == nullptr)
    {
        measure.error = "The audio file for this region is missing or unreadable: "
                        + audio::unreadableSourceText(source, opened.reason);
        return measure;
    }

    const int channels = juce::jmax(1, (int) reader->numChannels);
    const auto rate = reader->sampleRate;
    // Rounded up, so a last partial frame counts; a negative length gives no frames.
    const auto total = (juce::int64) std::ceil(juce::jmax(0.0, audioSnapshot.length) * rate);
    const auto durationMs = (double) total / rate * 1000.0;
    juce::int64 start = 0, loop = 0;
    if (audioSnapshot.looping)
    {
        // A looping region is read from its loop start and its offset is not used.
        start = (juce::int64) std::floor(rate * audioSnapshot.loopStart);
        loop = (juce::int64) std::llround(rate * audioSnapshot.loopLength);
    }
    else
    {
        start = (juce::int64) std::floor(rate * audioSnapshot.offset);
    }
    start = juce::jmax((juce::int64) 0, start);
    // A wrap below one frame would divide by zero: such a loop plays as none.
    if (loop < 1)
        loop = 0;

    // A 60 s region needs only 100 ms and keeps a requested 250, giving 240 intervals; one of 300
    // s is raised to 500 ms, giving 600.
    const auto interval = juce::jmax(std::ceil(durationMs / 600.0), intervalMs);
    const auto perInterval = juce::jmax((juce::int64) 1, (juce::int64) std::llround(interval / 1000.0 * rate));
    // Rounds up so that a shorter last interval gets its own level; no frames give no intervals.
    const auto count = (total + perInterval - 1) / perInterval;

    std::vector<double> sums((size_t) count, 0.0), counts((size_t) count, 0.0);
    std::vector<float> peaks((size_t) count, 0.0f);
    // No level above what the format can hold is reported: integer samples
    // end at full scale, and no decoded audio comes near the opener's bound.
    const auto ceiling = reader->usesFloatingPointData ? audioengine::AudioFileOpener::sampleBound : 1.0f;
    juce::AudioBuffer<float> block(channels, audio::blockFrames);

    for (juce::int64 p = 0; p < total;)
    {
        if (isCancelled())
        {
            measure.error = "Cancelled";
            return measure;
        }
        auto n = juce::jmin(total - p, (juce::int64) audio::blockFrames);
        // A read stops at the loop's end, so each block is one unbroken stretch of the file. With
        // a loop of 1000 frames and p at 900, at most 100 are read.
        if (loop >= 1)
            n = juce::jmin(n, loop - (p % loop));
        // Position 2500 in a loop of 1000 frames reads from 500 frames after the loop start.
        const auto at = loop >= 1 ? start + (p % loop) : start + p;
        audio::readFrames(*reader, block, 0, at, (int) n);
        for (int i = 0; i < (int) n; ++i)
        {
            // Taken per frame, as one block can span several intervals.
            const auto j = (size_t) ((p + i) / perInterval);
            for (int c = 0; c < channels; ++c)
            {
                // A sample that is no number adds nothing (it plays as silence).
                const auto v = block.getSample(c, i);
                if (! std::isfinite(v))
                    continue;
                const auto magnitude = juce::jmin(ceiling, std::abs(v));
                sums[j] += (double) magnitude * (double) magnitude;
                peaks[j] = juce::jmax(peaks[j], magnitude);
            }
            // Skipped samples are counted too, which is what makes them weigh as silence in the
            // RMS.
            counts[j] += channels;
        }
        p += n;
    }
    reader.reset();

    if (tarnvelle::sourceChangedDuringRead(source, before))
    {
        measure.error = "The region's audio file changed while it was measured. Measure it again.";
        return measure;
    }

    // The overall level comes from the raw sums, not from the levels in dB. A full-scale interval
    // and a silent one of equal length give about -3 dB, where averaging 0 and -100 would give
    // -50.
    double totalSum = 0.0, totalCount = 0.0;
    float maxPeak = 0.0f;
    for (size_t j = 0; j < (size_t) count; ++j)
    {
        measure.rmsDb.push_back(rmsDb(sums[j], counts[j]));
        measure.peakDb.push_back(peakDb(peaks[j]));
        totalSum += sums[j];
        totalCount += counts[j];
        maxPeak = juce::jmax(maxPeak, peaks[j]);
    }
    measure.integratedRmsDb = count > 0 ? rmsDb(totalSum, totalCount) : -100.0;
    measure.maxPeakDb = count > 0 ? peakDb(maxPeak) : -100.0;
    measure.intervalMs = interval;
    measure.durationMs = durationMs;
    return measure;
}

// The result has one measure per entry; an entry without audio keeps an empty one. Running out of
// memory is caught per region, so the others still get their levels.
std::vector<RegionManager::RegionLoudnessMeasure> RegionManager::measureLoudness(const RegionLoudnessRequest& request,
                                                                                 const CancelPredicate& cancel)
{
    std::vector<RegionLoudnessMeasure> measures(request.entries.size());
    for (size_t i = 0; i < request.entries.size(); ++i)
        if (request.entries[i].audio.has_value())
        {
            try
            {
                measures[i] = measureLoudnessOf(*request.entries[i].audio, request.intervalMs, request.job, cancel);
            }
            catch (const std::bad_alloc&)
            {
                measures[i].error = "The audio file for this region is missing or unreadable";
            }
        }
    return measures;
}

// The job is ended before the cancel check, so a cancelled job is released as well.
juce::var RegionManager::applyLoudness(const RegionLoudnessRequest& request,
                                       const std::vector<RegionLoudnessMeasure>& measures) const
{
    if (request.job.jobId.isNotEmpty())
        endRegionJob(request.job);
    if (request.job.isCancelled())
        return juce::var("error: cancelled");

    juce::Array<juce::var> regions;
    for (size_t i = 0; i < request.entries.size(); ++i)
    {
        const auto& entry = request.entries[i];
        auto* object = new juce::DynamicObject();
        object->setProperty("regionId", entry.regionId);
        // The requested interval stands for entries with an error; a measured one overwrites it
        // below with the interval really used.
        object->setProperty("intervalMs", request.intervalMs);
        if (entry.hasTrack)
            object->setProperty("trackId", entry.trackId);

        juce::String error;
        // The first reason wins: a failure from preparation, then a region gone or changed since,
        // and only then the measurement's own error. A result whose region changed is thus dropped
        // even if measuring went well.
        if (entry.error.isNotEmpty() || ! entry.audio.has_value())
            error = entry.error;
        else if (const auto check = checkRegionAudio(*entry.audio, RegionAudioDependency::SliceAndLoop); check == regionGone)
            error = "Region not found";
        else if (check == regionChanged)
            error = "The region changed while it was measured. Measure it again.";
        else if (i >= measures.size())
            error = "Cancelled";
        else if (measures[i].error.isNotEmpty())
            error = measures[i].error;

        // Past this test the entry has audio and a measure at its position, so both can be read.
        if (error.isNotEmpty() || ! entry.audio.has_value())
            object->setProperty("error", error);
        else
        {
            const auto& m = measures[i];
            object->setProperty("intervalMs", m.intervalMs);
            object->setProperty("rmsDb", numbers(m.rmsDb));
            object->setProperty("peakDb", numbers(m.peakDb));
            object->setProperty("integratedRmsDb", m.integratedRmsDb);
            object->setProperty("maxPeakDb", m.maxPeakDb);
            object->setProperty("durationMs", m.durationMs);
        }
        regions.add(juce::var(object));
    }

    auto* reply = new juce::DynamicObject();
    // Stays true when single regions failed; those carry their own "error" field.
    reply->setProperty("success", true);
    reply->setProperty("regions", regions);
    return juce::var(reply);
}
