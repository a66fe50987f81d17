/*
 * Builds a synthetic session on disk whose size is set by the caller's shape. Tone files are
 * written first and listed as clips. Audio regions then refer to those clips by id, and MIDI
 * regions carry their notes inline. The three growing lists end up in one JSON document, saved
 * beside the audio folder. Nothing is random, so the same shape gives the same tracks, regions and
 * notes each time.
 */
#include "GeneratedSession.h"

#include "ApplicationUnderTest.h"

#include <cmath>

namespace tarnvelle::test
{
namespace
{
constexpr double ticksPerSecond = 1920.0; // 960 a quarter note at 120 BPM
// Four quarter notes of 960 ticks, two seconds at this tempo.
constexpr double barTicks = 3840.0;

juce::var object(std::initializer_list<std::pair<const char*, juce::var>> members)
{
    // The unique_ptr owns the object until it is filled; release() then hands it to the var, whose
    // reference count frees it.
    auto o = std::make_unique<juce::DynamicObject>();
    for (const auto& [key, value] : members)
        o->setProperty(key, value);
    return juce::var(o.release());
}

// Gives one point in both units, which agree only at 120 BPM: 3840 ticks becomes 2000 ms.
juce::var position(double ticks)
{
    return object({ { "ticks", ticks }, { "millis", ticks / ticksPerSecond * 1000.0 } });
}
} // namespace

juce::File writeGeneratedSession(const juce::File& folder, const juce::String& name, const GeneratedSessionShape& shape)
{
    const auto sessionFolder = folder.getChildFile(name);
    const auto audioFolder = sessionFolder.getChildFile("audio-files");
    // Creates the missing parents too, so the session folder exists by the time the document is
    // written into it.
    audioFolder.createDirectory();

    juce::Array<juce::var> tracks, clips, regions;
    tracks.add(object({ { "id", "999" }, { "type", "master" }, { "name", "Master" }, { "channelCount", 2 } }));

    // Each file a second and a half of a tone of its own pitch.
    for (int f = 0; f < shape.audioFiles; ++f)
    {
        const auto file = audioFolder.getChildFile("take-" + juce::String(f + 1) + ".wav");
        // Climbs by semitones from 110 Hz to about 415 Hz, then wraps: the 25th file sounds like
        // the first.
        const double hz = 110.0 * std::pow(2.0, (f % 24) / 12.0);
        writeStereoWav(file, 48000.0, 16, 72000, [hz](int i) { return 0.1f * (float) std::sin(2.0 * juce::MathConstants<double>::pi * hz * i / 48000.0); });
        // The id must match the "clip-" number that the audio regions build below.
        clips.add(object({ { "id", "clip-" + juce::String(f + 1) }, { "path", file.getFullPathName() },
                           { "relativePath", "audio-files/" + file.getFileName() } }));
    }

    for (int t = 0; t < shape.audioTracks; ++t)
    {
        const auto trackId = juce::String(1 + t);
        tracks.add(object({ { "id", trackId }, { "type", "audio" }, { "name", "Audio " + juce::String(t + 1) }, { "channelCount", 2 } }));
        for (int k = 0; k < shape.audioRegionsPerTrack; ++k)
        {
            // Regions start two seconds apart and last one, leaving a second of silence after
            // each.
            const double start = k * 2.0 * ticksPerSecond;
            // Deals the files out in turn across tracks: with 90 regions a track and 100 files,
            // t=1, k=20 gives 110 % 100 = 10, so "clip-11". The jmax avoids a modulo by zero when
            // there are no files.
            const auto clip = (t * shape.audioRegionsPerTrack + k) % juce::jmax(1, shape.audioFiles);
            regions.add(object({ { "id", "audio-" + trackId + "-" + juce::String(k + 1) },
                                 { "trackId", trackId },
                                 { "start", position(start) },
                                 { "end", position(start + ticksPerSecond) },
                                 { "clipId", "clip-" + juce::String(clip + 1) },
                                 { "clipStartOffset", position(0.0) },
                                 { "clipGain", 0.0 },
                                 { "muted", false },
                                 { "loopEnabled", false } }));
        }
    }

    for (int t = 0; t < shape.midiTracks; ++t)
    {
        // Ids from 101 stay clear of the audio tracks' as long as there are at most 100 of those.
        const auto trackId = juce::String(101 + t);
        tracks.add(object({ { "id", trackId }, { "type", "midi" }, { "name", "Instrument " + juce::String(t + 1) }, { "channelCount", 2 } }));
        const double length = 8.0 * barTicks;
        // With 1000 notes this is 30720 / 1000 = 30.72 ticks, so notes of 120 ticks overlap.
        const double spacing = length / juce::jmax(1, shape.notesPerMidiRegion);
        for (int k = 0; k < shape.midiRegionsPerTrack; ++k)
        {
            juce::Array<juce::var> notes;
            notes.ensureStorageAllocated(shape.notesPerMidiRegion);
            // Starts count from the region's own start, and note ids begin again at n1 in each
            // region. Pitches stay within 36 to 83 and velocities within 40 to 119.
            for (int i = 0; i < shape.notesPerMidiRegion; ++i)
                notes.add(object({ { "id", "n" + juce::String(i + 1) },
                                   { "pitch", 36 + (i * 7 + k) % 48 },
                                   { "startTicks", std::floor(i * spacing) },
                                   { "durationTicks", 120 },
                                   { "velocity", 40 + (i * 13) % 80 },
                                   { "channel", 0 } }));
            // Regions lie end to end: the second starts at 30720 ticks, 16 seconds in.
            const double start = k * length;
            regions.add(object({ { "id", "midi-" + trackId + "-" + juce::String(k + 1) },
                                 { "trackId", trackId },
                                 { "start", position(start) },
                                 { "end", position(start + length) },
                                 { "muted", false },
                                 { "loopEnabled", false },
                                 { "midiNotes", notes } }));
        }
    }

    const auto file = sessionFolder.getChildFile(name + ".tvs");
    // Tempo and time signature must agree with the tick constants at the top, or the stored millis
    // and bar lengths no longer fit.
    const auto document = object({ { "version", 1 },
                                   { "name", name },
                                   { "tempo", 120 },
                                   { "timeSignature", object({ { "numerator", 4 }, { "denominator", 4 } }) },
                                   { "metronomeEnabled", false },
                                   { "countInEnabled", false },
                                   { "loopEnabled", false },
                                   { "playheadTicks", 0 },
                                   { "tracks", tracks },
                                   { "buses", juce::Array<juce::var>() },
                                   { "sends", juce::Array<juce::var>() },
                                   { "clips", clips },
                                   { "regions", regions },
                                   { "markers", juce::Array<juce::var>() },
                                   { "projectPath", file.getFullPathName() } });
    file.replaceWithText(juce::JSON::toString(document, true));
    return file;
}
} // namespace tarnvelle::test
