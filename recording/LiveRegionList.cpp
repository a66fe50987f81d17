/*
 * Builds the JSON text for the regions of a take in progress and joins it to the text of the
 * regular region list. build() walks the armed tracks and, for audio, copies only the peak buckets
 * published since the call before, which peaksSent remembers per track. A call therefore advances
 * that state, and its buckets are not sent again within the take unless reset() is called.
 * splice() keeps no state.
 */
#include "recording/LiveRegionList.h"

#include "engine/EngineManager.h"
#include "platform/JsonWriter.h"
#include "recording/LivePeakCollector.h"
#include "recording/RecordingManager.h"

namespace
{
// Property names made once: a literal is looked up in the global string
// pool, under its lock, every time a property is set.
const juce::Identifier ticksKey("ticks"), millisKey("millis"), idKey("id"), trackIdKey("trackId"), startKey("start"),
    endKey("end"), isRecordingKey("isRecording"), midiNotesKey("midiNotes"), peaksDeltaKey("peaksDelta"),
    peaksDeltaOffsetKey("peaksDeltaOffset"), waveformPeakMinsKey("waveformPeakMins"),
    waveformPeakMaxesKey("waveformPeakMaxes"), waveformPeakMinsRightKey("waveformPeakMinsRight"),
    waveformPeakMaxesRightKey("waveformPeakMaxesRight"), waveformPeakIntervalMsKey("waveformPeakIntervalMs"),
    totalPeakCountKey("totalPeakCount");
} // namespace

// Counts buckets after the alignment skip, so 0 also covers a track whose published buckets are
// still being skipped.
int LiveRegionList::sentFor(juce::int64 trackId) const
{
    const auto found = peaksSent.find(trackId);
    return found != peaksSent.end() ? found->second : 0;
}

juce::String LiveRegionList::build(RecordingManager& recorder, EngineManager& engine)
{
    // Without this, the counts of the previous take would hold back the first buckets of the new
    // one.
    if (recorder.getTakeSerial() != takeSerial)
    {
        takeSerial = recorder.getTakeSerial();
        peaksSent.clear();
    }

    // Collectors follow input instances the engine made after the start.
    recorder.attachLivePeakSources();

    auto* edit = engine.getEdit();
    if (edit == nullptr)
        return {};

    const auto position = [&engine](double seconds) {
        auto* o = new juce::DynamicObject();
        o->setProperty(ticksKey, engine.timeToTicks(audioengine::TimePosition::fromSeconds(seconds)));
        o->setProperty(millisKey, seconds * 1000.0);
        return juce::var(o);
    };

    const double interval = recorder.getPeakIntervalMs();
    const double start = recorder.getRecordStartSeconds();
    juce::Array<juce::var> regions;

    for (auto key : recorder.getArmedTrackIds())
    {
        const auto* collector = recorder.getPeakCollector(key);
        const int available = collector != nullptr ? collector->publishedCount() : 0;
        const int skip = recorder.getPeakAlignmentSkipBuckets(key);
        // With 10 buckets published, 3 skipped and 5 sent, total is 7; copying starts at index 8
        // and adds buckets 8 and 9, sent under offset 5.
        const int total = std::max(0, available - skip);
        const int sent = sentFor(key);

        auto* track = engine.findTrackByNativeKey(juce::String(key));
        // The sent count stays as it was, so the buckets of a track that cannot be found remain
        // due.
        if (track == nullptr)
            continue;
        const bool midi = engine.isMidiTrack(*track);
        // A MIDI track has no peaks to measure, so its end follows the playhead but never falls
        // before the start. An audio region ends with its last bucket: 50 buckets of 20 ms put the
        // end 1 second after the start.
        const double end = midi ? std::max(edit->getTransport().getPosition().inSeconds(), start)
                                : start + total * interval / 1000.0;

        auto* o = new juce::DynamicObject();
        // The var holds the reference that keeps the object alive while it is filled through the
        // raw pointer.
        juce::var region(o);
        const auto appId = engine.getTrackAppId(*track);
        o->setProperty(idKey, "rec_" + appId);
        o->setProperty(trackIdKey, appId.getLargeIntValue());
        o->setProperty(startKey, position(start));
        o->setProperty(endKey, position(end));
        o->setProperty(isRecordingKey, true);

        if (midi)
        {
            o->setProperty(midiNotesKey, recorder.getLiveMidiNotes(key, true));
        }
        else if (collector != nullptr && sent < total)
        {
            juce::Array<juce::var> mins, maxes, minsRight, maxesRight;
            // Read again: a reset since the first read leaves nothing to copy.
            const int count = collector->publishedCount();
            // Read after the count, whose acquire load makes visible a stereo flag set before
            // those buckets were published.
            const bool stereo = collector->isStereo();
            // The collector's indices include the skipped buckets, while the offset and total sent
            // to the page leave them out.
            const int from = std::max(0, sent + skip);
            if (count > from)
            {
                mins.ensureStorageAllocated(count - from);
                maxes.ensureStorageAllocated(count - from);
            }
            for (int i = from; i < count; ++i)
            {
                mins.add((double) collector->minLeft[(size_t) i]);
                maxes.add((double) collector->maxLeft[(size_t) i]);
                if (stereo)
                {
                    minsRight.add((double) collector->minRight[(size_t) i]);
                    maxesRight.add((double) collector->maxRight[(size_t) i]);
                }
            }
            o->setProperty(peaksDeltaKey, true);
            o->setProperty(peaksDeltaOffsetKey, sent);
            o->setProperty(waveformPeakMinsKey, mins);
            o->setProperty(waveformPeakMaxesKey, maxes);
            if (! minsRight.isEmpty())
            {
                o->setProperty(waveformPeakMinsRightKey, minsRight);
                o->setProperty(waveformPeakMaxesRightKey, maxesRight);
            }
            o->setProperty(waveformPeakIntervalMsKey, interval);
            o->setProperty(totalPeakCountKey, total);
            peaksSent[key] = total;
        }
        regions.add(region);
    }

    return regions.isEmpty() ? juce::String() : tarnvelle::JsonWriter::toCompact(regions);
}

juce::String LiveRegionList::splice(const juce::String& all, const juce::String& live)
{
    // Joining onto an empty list as text would leave a stray comma, as in "[,{".
    if (all == "[]")
        return live;
    // Drops the closing bracket of one text and the opening bracket of the other: [{"a":1}] and
    // [{"b":2}] become [{"a":1},{"b":2}]. The length test keeps out empty texts and empty arrays,
    // and a line break after the bracket marks an indented text, which goes through the parser
    // instead.
    if (all.length() > 2 && live.length() > 2 && all.startsWithChar('[') && all.endsWithChar(']')
        && live.startsWithChar('[') && live.endsWithChar(']') && all[1] != '\n' && live[1] != '\n')
        return all.dropLastCharacters(1) + "," + live.substring(1);

    // When the live text does not parse to an array, nothing is appended and the list is only
    // written out again.
    auto list = juce::JSON::parse(all);
    const auto extra = juce::JSON::parse(live);
    if (auto* array = list.getArray())
        if (const auto* objects = extra.getArray())
            array->addArray(*objects);
    return tarnvelle::JsonWriter::toCompact(list);
}
