/*
 * Carries sample instruments from a download definition to a folder on disk and from there into
 * decoded memory. planInstall checks the definition and names one file per zone. runInstallJob
 * downloads what the folder lacks, decodes each file as a test, and writes the manifest once every
 * zone has passed. It then reads the folder back through loadFromFolder, which builds the shared
 * data. Files from an interrupted job are reused because their names derive from the zone's note,
 * position and key. Failures travel as sentences, and the closing flag is polled before each zone.
 */
#include "instruments/SampleInstrumentFiles.h"

#include "engine/AudioFormats.h"
#include "instruments/SampleInstrumentStoreImpl.h"
#include "platform/RecordedTemporaryFile.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <filesystem>

namespace tarnvelle::instruments
{
namespace
{
// Padding gives every hash the same width: 255 becomes fourteen zeros and "ff". The cast to signed
// keeps the bits as they are.
juce::String hex16(juce::uint64 hash) { return juce::String::toHexString((juce::int64) hash).paddedLeft('0', 16); }

// Every line of the manifest ends in CR LF, whatever the JSON writer uses.
juce::String withCrLf(const juce::String& text)
{
    // Existing pairs are folded to LF first; otherwise the second replacement would turn CR LF
    // into CR CR LF.
    return text.replace("\r\n", "\n").replace("\n", "\r\n");
}

// Any object sets hasDefaultADSR, even an empty one. A key that is absent or not a number,
// including a number written as text, takes its fallback: an object with only attack 12 gives 12,
// 100, 80, 200.
void readDefaultEnvelope(const juce::var& adsr, SampleInstrumentData& data)
{
    if (! adsr.isObject())
        return;
    data.hasDefaultADSR = true;
    auto number = [&adsr](const char* key, float fallback)
    {
        const auto v = adsr.getProperty(key, {});
        return v.isInt() || v.isInt64() || v.isDouble() ? (float) (double) v : fallback;
    };
    data.attack = number("attack", 5.0f);
    data.decay = number("decay", 100.0f);
    data.sustain = number("sustain", 80.0f);
    data.release = number("release", 200.0f);
}
} // namespace

juce::String zoneExtension(const juce::String& url)
{
    // The query and fragment go first, so a dot inside them is not taken for the extension:
    // "Kick.FLAC?v=1.2" gives "flac". An ending outside the known list, such as part of a host
    // name, falls back to "wav".
    const auto path = url.upToFirstOccurrenceOf("?", false, false).upToFirstOccurrenceOf("#", false, false);
    if (! path.containsChar('.') || path.endsWithChar('/'))
        return "wav";
    const auto extension = path.fromLastOccurrenceOf(".", false, false).toLowerCase();
    static const juce::StringArray known { "wav", "aif", "aiff", "flac", "ogg", "mp3" };
    return known.contains(extension) ? extension : juce::String("wav");
}

// The match is exact and case-sensitive, and other ids come back unchanged. Canonical ids map to
// themselves, so applying this twice gives the same result.
juce::String canonicalSamplerInstrumentId(const juce::String& id)
{
    if (id == "strings-ensemble" || id == "synth-pad")
        return "string-ensemble";
    if (id == "alto-sax")
        return "saxophone-alto";
    if (id == "nylon-guitar")
        return "acoustic-guitar";
    return id;
}

// Sets ok only after the audio is read and its peak measured, so callers need test nothing else.
// Exceptions, including a failed allocation, become the unreadable sentence.
DecodedZone decodeZone(juce::AudioFormatManager& formats, const juce::File& file, int note)
{
    DecodedZone result;
    const auto unreadable = "This sample could not be read (" + file.getFileName() + ")";

    try
    {
        runBeforeDecodeHook();

        std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(file));
        if (reader == nullptr)
        {
            result.error = unreadable;
            return result;
        }

        if (reader->lengthInSamples <= 0 || reader->sampleRate <= 0.0 || reader->numChannels <= 0)
        {
            result.error = "This sample is empty (" + file.getFileName() + ")";
            return result;
        }

        // No real sample is recorded outside these rates; such headers are damaged.
        if (reader->sampleRate < 8000.0 || reader->sampleRate > 768000.0 || reader->lengthInSamples > ((juce::int64) 1 << 40))
        {
            result.error = unreadable;
            return result;
        }

        // Files with more than two channels keep the first two.
        const int channels = reader->numChannels == 1 ? 1 : 2;
        // The rate check above keeps this within an int: 60 seconds at 768000 Hz is 46,080,000
        // frames. Longer samples are cut, not refused.
        const auto length = (int) std::min(reader->lengthInSamples, (juce::int64) (60.0 * reader->sampleRate));
        result.zone.audio.setSize(channels, length);
        result.zone.audio.clear();

        if (! reader->read(&result.zone.audio, 0, length, 0, true, channels > 1))
        {
            result.error = unreadable;
            return result;
        }

        result.zone.rootNote = note;
        result.zone.sampleRate = reader->sampleRate;
        float peak = 0.0f;
        for (int ch = 0; ch < channels; ++ch)
            peak = std::max(peak, result.zone.audio.getMagnitude(ch, 0, length));
        result.zone.peak = peak;
        result.ok = true;
    }
    catch (...)
    {
        // Drops a half-filled zone, so the caller gets the error alone.
        result = {};
        result.error = unreadable;
    }
    return result;
}

LoadResult loadFromFolder(const juce::File& folder, const juce::String& id, const std::atomic<bool>& cancel)
{
    LoadResult result;
    const auto manifestFile = folder.getChildFile("instrument.json");
    // A folder without a manifest yields the default LoadResult, with none of the failure
    // sentences used below.
    if (! manifestFile.existsAsFile())
        return result;

    const auto manifest = juce::JSON::parse(manifestFile.loadFileAsString());
    // Text that is not valid JSON parses to a void value, so it also ends here with a null zones
    // pointer.
    const auto* zones = manifest.getProperty("zones", {}).getArray();
    if (zones == nullptr || zones->isEmpty())
        return { ContentStatus::failed, "The downloaded instrument is incomplete", nullptr };

    juce::AudioFormatManager formats;
    registerTarnvelleAudioFormats(formats, true);
    auto data = std::make_shared<SampleInstrumentData>();
    data->id = id;
    data->revision = manifest.getProperty("revision", {}).toString();
    readDefaultEnvelope(manifest.getProperty("defaultADSR", {}), *data);

    for (const auto& entry : *zones)
    {
        if (cancel.load())
            return { ContentStatus::failed, "Tarnvelle is closing", nullptr };

        const auto name = entry.getProperty("file", {}).toString();
        // Only a bare file name is accepted, so every zone has to lie directly in this folder. One
        // bad entry fails the whole instrument.
        if (name.isEmpty() || name.containsChar('/') || name.containsChar('\\') || ! folder.getChildFile(name).existsAsFile())
            return { ContentStatus::failed, "The downloaded instrument is incomplete", nullptr };

        const auto noteValue = entry.getProperty("note", {});
        // A missing note becomes 60, and one outside the range is pulled to its edge: 140 becomes
        // 127.
        const int note = std::clamp(noteValue.isVoid() ? 60 : (int) noteValue, 0, 127);
        auto decoded = decodeZone(formats, folder.getChildFile(name), note);
        if (! decoded.ok)
            return { ContentStatus::failed, decoded.error, nullptr };
        data->zones.push_back(std::move(decoded.zone));
    }

    // SampleInstrumentData promises manifest order among equal notes, which a plain sort would not
    // keep.
    std::stable_sort(data->zones.begin(), data->zones.end(),
                     [](const SampleZone& a, const SampleZone& b) { return a.rootNote < b.rootNote; });

    float peak = 0.0f;
    for (auto& zone : data->zones)
        peak = std::max(peak, zone.peak);
    // One gain serves all zones, so their levels relative to each other survive: peaks of 0.25 and
    // 0.5 give a gain of 2. Near-silent instruments keep 1, which avoids a huge gain or a division
    // by zero.
    if (peak > 0.0001f)
        data->normalisationGain = 1.0f / peak;

    return { ContentStatus::ready, {}, std::move(data) };
}

// Returns an empty text on success, otherwise the sentence to show. Zones are appended as they
// pass, so after an error the plan may hold those before the faulty one.
juce::String planInstall(const juce::var& definition, std::vector<ZonePlan>& plan, juce::String& revision)
{
    const auto* zones = definition.getProperty("zones", {}).getArray();
    if (zones == nullptr || zones->isEmpty() || zones->size() > 128)
        return "The instrument has no samples to download";

    juce::StringArray keys;
    for (int i = 0; i < zones->size(); ++i)
    {
        const auto& zone = zones->getReference(i);
        auto address = zone.getProperty("url", {});
        // The second key is tried only when "url" is absent; an empty "url" stays and fails the
        // address check below.
        if (address.isVoid())
            address = zone.getProperty("sampleUrl", {});
        const auto url = address.toString();
        const auto note = zone.getProperty("note", {});

        if (! url.startsWithIgnoreCase("https://") || ! (note.isInt() || note.isInt64() || note.isDouble()))
            return "The instrument's sample address is not usable";

        const double noteNumber = (double) note;
        // The negated form also refuses NaN, and the bounds are checked before the cast so that it
        // cannot overflow. Truncation goes toward zero: -0.5 becomes 0 and 127.9 becomes 127.
        if (! (noteNumber > -1.0 && noteNumber < 128.0))
            return "The instrument's sample note is out of range";
        const int noteValue = (int) noteNumber;

        const auto zoneRevision = zone.getProperty("revision", {}).toString();
        // This key decides when a file is fetched again. A new zone revision changes the file
        // name; without a revision, a change in the query alone does not.
        const auto key = zoneRevision.isNotEmpty() ? zoneRevision : url.upToFirstOccurrenceOf("?", false, false);
        keys.add(key);

        // The index keeps zones with equal note and key apart. Note 60 at index 2 gives
        // "zone-60-2-", sixteen hex digits and the extension. runInstallJob's cleanup relies on
        // the "zone-" prefix.
        plan.push_back({ noteValue, url,
                         "zone-" + juce::String(noteValue) + "-" + juce::String(i) + "-" + hex16((juce::uint64) key.hashCode64())
                             + "." + zoneExtension(url) });
    }

    revision = definition.getProperty("revision", {}).toString();
    // Without a stated revision, one is derived from all keys in order, so changing or reordering
    // zones changes it as well.
    if (revision.isEmpty())
        revision = juce::String::toHexString(keys.joinIntoString("|").hashCode64());
    return {};
}

void runInstallJob(const std::weak_ptr<SampleInstrumentStore::Impl>& weak, const juce::File& folder, const juce::String& id,
                   const std::vector<ZonePlan>& plan, const juce::String& revision, const juce::var& defaultADSR,
                   const SampleInstrumentStore::Downloader& downloader)
{
    // The locked pointer keeps the store's Impl alive until the job returns. If it is already
    // gone, there is no one to report to.
    auto self = weak.lock();
    if (self == nullptr)
        return;

    auto fail = [&](const juce::String& sentence) { self->setStatus(id, { ContentStatus::failed, 0.0, sentence }, nullptr, false); };

    // Two installs on a fresh content root make its parent folders at the
    // same moment; the framework's creation fails where the other job made a
    // parent first, so a folder that exists afterwards counts as made.
    std::error_code made;
    std::filesystem::create_directories(folder.getFullPathName().toStdString(), made);
    if (! folder.isDirectory())
        return fail("The instrument folder could not be created");

    juce::AudioFormatManager formats;
    registerTarnvelleAudioFormats(formats, true);
    const double n = (double) plan.size();
    double lastReported = 0.0;

    for (size_t i = 0; i < plan.size(); ++i)
    {
        if (self->closing.load())
            return fail("The download was stopped");

        const auto file = folder.getChildFile(plan[i].fileName);
        // A non-empty file from an earlier run is not downloaded again, but it still has to decode
        // below.
        if (! (file.existsAsFile() && file.getSize() > 0))
        {
            if (! downloader)
                return fail("Downloads are not available");

            // The lambda refers to locals of this loop, so the downloader must not call it after
            // returning.
            auto progress = [&](juce::int64 done, juce::int64 total)
            {
                if (total <= 0)
                    return;
                const double fraction = std::clamp((double) done / (double) total, 0.0, 1.0);
                // Each zone counts equally, whatever its size: with 4 zones, half of the second
                // gives (1 + 0.5) / 4 = 0.375, reported as 0.35625. Steps under 0.02 are held back
                // to limit status updates.
                const double overall = ((double) i + fraction) / n;
                if (overall - lastReported >= 0.02)
                {
                    lastReported = overall;
                    self->setStatus(id, { ContentStatus::downloading, overall * 0.95, {} }, nullptr, true);
                }
            };

            const auto reply = downloader(plan[i].url, file, progress);
            // A reported success is not enough; the file must also be there.
            if (! (bool) reply.getProperty("success", false) || ! file.existsAsFile())
            {
                const auto error = reply.getProperty("error", {}).toString();
                return fail(error.isNotEmpty() ? "The download failed: " + error : juce::String("The download failed"));
            }
        }

        auto decoded = decodeZone(formats, file, plan[i].note);
        if (! decoded.ok)
        {
            // Left in place, the unreadable file would pass the size test on the next run and fail
            // again without a new download.
            file.deleteFile();
            return fail(decoded.error);
        }

        lastReported = ((double) i + 1.0) / n;
        // Scaling by 0.95 keeps 1.0 for the ready state, set only after the manifest is written
        // and the folder loaded.
        self->setStatus(id, { ContentStatus::downloading, lastReported * 0.95, {} }, nullptr, true);
    }

    auto* manifest = new juce::DynamicObject();
    // The var takes shared ownership at once, so the object is released on every return path.
    juce::var manifestVar(manifest);
    manifest->setProperty("version", 1);
    manifest->setProperty("id", id);
    manifest->setProperty("revision", revision);
    if (defaultADSR.isObject())
        manifest->setProperty("defaultADSR", defaultADSR);
    juce::Array<juce::var> zoneList;
    for (auto& zone : plan)
    {
        auto* z = new juce::DynamicObject();
        z->setProperty("note", zone.note);
        z->setProperty("file", zone.fileName);
        zoneList.add(juce::var(z));
    }
    manifest->setProperty("zones", zoneList);

    const auto manifestFile = folder.getChildFile("instrument.json");
    tarnvelle::RecordedTemporaryFile temporary(manifestFile);
    // The text goes to a temporary file first, so a failed write returns before the present
    // manifest is replaced.
    if (! temporary.writeText(withCrLf(juce::JSON::toString(manifestVar))) || ! temporary.overwriteTargetFileWithTemporary())
        return fail("The instrument could not be saved");

    juce::StringArray planned;
    for (auto& zone : plan)
        planned.add(zone.fileName);
    // Old zone files are removed only now, because until the replacement above the earlier
    // manifest may still name them. Files without the prefix are left alone.
    for (const auto& child : folder.findChildFiles(juce::File::findFiles, false, "*"))
    {
        const auto name = child.getFileName();
        if (name.startsWith("zone-") && ! planned.contains(name, false))
            child.deleteFile();
    }

    // The folder is decoded afresh, so the published data comes from what the manifest names on
    // disk. If closing is set meanwhile, this yields a failed result without data.
    auto result = loadFromFolder(folder, id, self->closing);
    self->setStatus(id, { result.state, result.state == ContentStatus::ready ? 1.0 : 0.0, result.error }, result.data, false);
}
} // namespace tarnvelle::instruments
