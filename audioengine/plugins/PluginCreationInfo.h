#pragma once

#include "audioengine/core/Time.h"

#include <juce_data_structures/juce_data_structures.h>

namespace audioengine
{
class Edit;

// What a plug-in is constructed from: its edit, its PLUGIN state and whether
// it is being made new (rather than restored).
struct PluginCreationInfo
{
    Edit& edit;
    juce::ValueTree state;
    bool isNewPlugin = false;
};

struct PluginInitialisationInfo
{
    TimePosition startTime;
    double sampleRate = 44100.0;
    int blockSizeSamples = 512;
};
} // namespace audioengine
