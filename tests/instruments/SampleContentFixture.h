/*
 * Writes small synthetic instruments to a temporary folder and points the shared store at it, so
 * that tests load real audio files. Installing here touches the disk alone: zone files first, then
 * the manifest that lists them. Something else, such as a plugin, must ask the store for the id
 * before waiting on it makes sense.
 */
#pragma once

#include "instruments/SampleInstrumentData.h"
#include "instruments/SampleInstrumentStore.h"
#include "tests/support/MessageLoop.h"
#include "tests/support/TempFolder.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <functional>

namespace tarnvelle::test
{
// Sample instrument folders written at test time, and the shared store
// pointed at them.
struct SampleContent
{
    TempFolder root;

    // The store is shared by the process, so a second SampleContent alive at the same time would
    // take the content root from the first.
    SampleContent() { instruments::SampleInstrumentStore::shared().setContentRoot(root.file()); }

    using Fill = std::function<float(int channel, int index)>;

    // Writes a zone file with one of the program's formats.
    static juce::File writeZone(const juce::File& file, double rate, int channels, int frames, const Fill& fill,
                                const juce::String& format = "wav")
    {
        juce::AudioBuffer<float> buffer(channels, frames);
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < frames; ++i)
                buffer.setSample(ch, i, fill(ch, i));

        std::unique_ptr<juce::AudioFormat> writerFormat;
        // At 24 bits a constant such as 0.5 survives the file closely enough for gains to be
        // compared within 1e-3.
        int bits = 24;
        if (format == "aiff")
            writerFormat = std::make_unique<juce::AiffAudioFormat>();
        else if (format == "flac")
            writerFormat = std::make_unique<juce::FlacAudioFormat>();
        else if (format == "ogg")
        {
            writerFormat = std::make_unique<juce::OggVorbisAudioFormat>();
            bits = 16;
        }
        else
            writerFormat = std::make_unique<juce::WavAudioFormat>();

        file.getParentDirectory().createDirectory();
        // A JUCE file stream appends to a file that exists, so an old zone has to go first.
        file.deleteFile();
        // The writer takes over the released stream, and its destruction on return completes the
        // header and closes the file.
        std::unique_ptr<juce::AudioFormatWriter> writer(
            writerFormat->createWriterFor(file.createOutputStream().release(), rate, (unsigned) channels, bits, {},
                                          format == "ogg" ? 5 : 0));
        writer->writeFromAudioSampleBuffer(buffer, 0, frames);
        return file;
    }

    static Fill constant(float value) { return [value](int, int) { return value; }; }

    // The defaults make { 60 } a whole zone: 4800 frames at 48 kHz, a tenth of a second of mono at
    // a level of 0.5.
    struct ZoneSpec
    {
        int note;
        double rate = 48000.0;
        int channels = 1;
        int frames = 4800;
        Fill fill = constant(0.5f);
    };

    // An installed instrument: zone files and "instrument.json".
    juce::File install(const juce::String& id, const std::vector<ZoneSpec>& zones, const juce::String& extraManifest = {})
    {
        auto folder = root.file().getChildFile(instruments::SampleInstrumentStore::safeFolderName(id));
        juce::String list;
        for (size_t i = 0; i < zones.size(); ++i)
        {
            // The index keeps zones with equal notes apart: two zones at 60 become zone-60-0.wav
            // and zone-60-1.wav.
            const auto name = "zone-" + juce::String(zones[i].note) + "-" + juce::String((int) i) + ".wav";
            writeZone(folder.getChildFile(name), zones[i].rate, zones[i].channels, zones[i].frames, zones[i].fill);
            list << (i > 0 ? "," : "") << "{\"note\":" << zones[i].note << ",\"file\":\"" << name << "\"}";
        }
        // The extra manifest text is pasted after a finished property, so it must be empty or
        // begin with a comma.
        folder.getChildFile("instrument.json")
            .replaceWithText("{\"version\":1,\"id\":\"" + id + "\",\"revision\":\"r1\"" + extraManifest + ",\"zones\":[" + list + "]}");
        return folder;
    }

    // Waits (running the message loop) until the store has settled on the id.
    static instruments::ContentStatus waitFor(const juce::String& id)
    {
        auto& store = instruments::SampleInstrumentStore::shared();
        // Unknown counts as not settled, so an id that nobody has asked for waits out the full 10
        // seconds.
        runMessageLoopUntil([&] {
            const auto s = store.getStatus(id).state;
            return s != instruments::ContentStatus::checking && s != instruments::ContentStatus::downloading
                   && s != instruments::ContentStatus::unknown;
        }, 10000);
        // Lets messages posted around the state change arrive before the caller looks.
        runMessageLoopFor(20);
        return store.getStatus(id);
    }
};
} // namespace tarnvelle::test
