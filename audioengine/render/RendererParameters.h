#pragma once

#include "audioengine/core/Time.h"

#include <juce_audio_formats/juce_audio_formats.h>

namespace audioengine
{
class Edit;

struct Renderer
{
    struct Parameters
    {
        Edit* edit = nullptr;
        juce::File destFile;                       // may be none: only taps observe
        juce::AudioFormat* audioFormat = nullptr;  // WAV when null
        TimeRange time;
        double sampleRateForAudio = 44100;
        int bitDepth = 24, blockSizeForAudio = 512;   // 16 or 24 int, 32 float
        bool usePlugins = true, useMasterPlugins = true, checkNodesForAudio = true, allowMultipleThreads = false;
        juce::BigInteger tracksToDo, silentTracks;    // over getAllTracks; empty = all
        double endAllowance = 0, tailSilenceHold = 0;
    };
};
} // namespace audioengine
