#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

// WAV files of 64-bit floating-point samples, which the framework's WAV
// reader refuses (it reads up to 32 bits), read through libsndfile. It is
// registered after the framework's WAV format and claims only such files,
// so every other WAV is read as before. Reading only.
class DoubleWavAudioFormat : public juce::AudioFormat
{
public:
    static constexpr const char* formatName = "WAV file (64-bit float)";

    DoubleWavAudioFormat();

    juce::Array<int> getPossibleSampleRates() override { return {}; }
    juce::Array<int> getPossibleBitDepths() override { return { 64 }; }
    bool canDoStereo() override { return true; }
    bool canDoMono() override { return true; }

    // A reader for a 64-bit float WAV (RIFF, WAVE_FORMAT_EXTENSIBLE or RF64),
    // null for anything else.
    juce::AudioFormatReader* createReaderFor(juce::InputStream* sourceStream, bool deleteStreamIfOpeningFails) override;

    juce::AudioFormatWriter* createWriterFor(juce::OutputStream*, double, unsigned int, int, const juce::StringPairArray&,
                                             int) override
    {
        return nullptr;
    }
    using juce::AudioFormat::createWriterFor;
};
