/*
 * Synthesises a short sine click, writes it as a WAV and opens the result again before answering
 * its path. Once the old file is gone, each failure deletes what was written and answers empty
 * text, so a path means a readable file with at least one sample.
 */
#include "engine/MetronomeClick.h"
#include "platform/FileWrite.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>

juce::File metronomeClickFolder()
{
    return juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory)
        .getChildFile("Tarnvelle Pro")
        .getChildFile("click");
}

juce::String writeMetronomeClickWav(const juce::File& folder, const juce::String& fileName, double frequencyHz)
{
    if (! folder.createDirectory())
        return {};

    auto file = folder.getChildFile(fileName);
    if (file.exists())
        file.deleteFile();

    constexpr int numSamples = 1809;
    juce::AudioBuffer<float> buffer(1, numSamples);
    for (int i = 0; i < numSamples; ++i)
    {
        auto t = i / 44100.0;
        double e = 0.0;
        // Rises linearly to 0.5 within 1 ms, then falls exponentially to 0.5 × 0.002 = 0.001 at 31
        // ms. The last 441 samples, from index 1368 on, stay zero.
        if (t < 0.001)
            e = t / 0.001 * 0.5;
        else if (t < 0.031)
            e = 0.5 * std::pow(0.002, (t - 0.001) / 0.03);
        buffer.setSample(0, i, (float) (std::sin(juce::MathConstants<double>::twoPi * frequencyHz * t) * e));
    }

    auto fail = [&file]
    {
        file.deleteFile();
        return juce::String();
    };

    {
        tarnvelle::CheckedFileOutputStream stream(file, tarnvelle::CheckedFileOutputStream::Open::truncate);
        if (! stream.openedOk())
            return fail();

        // The samples are computed on a 44.1 kHz grid but the header declares
        // 48 kHz; the click has always sounded this way, so it stays.
        juce::WavAudioFormat wav;
        // A writer deletes the stream it was given, so it gets a wrapper and the checked stream
        // outlives it. The wrapper stays owned here until a writer exists to take it over.
        auto borrowed = std::make_unique<tarnvelle::BorrowedOutputStream>(stream);
        std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(borrowed.get(), 48000.0, 1, 16, {}, 0));
        if (writer == nullptr)
            return fail();
        borrowed.release();

        const bool written = writer->writeFromAudioSampleBuffer(buffer, 0, numSamples);
        // Destroying the writer completes the WAV header, so this must come before finish()
        // reports on the stream.
        writer.reset();
        if (! written || stream.finish().isNotEmpty())
            return fail();
    }

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(file.createInputStream().release(), true));
    if (reader == nullptr || reader->lengthInSamples < 1)
    {
        // The reader holds the file open, which can keep some platforms from deleting it.
        reader.reset();
        return fail();
    }

    return file.getFullPathName();
}
