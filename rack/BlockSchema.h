#pragma once

#include "rack/GeneratedBlockDefinition.h"

#include <vector>

namespace tarnvelle
{
// The outcome of reading a chain: blocks are usable only when ok.
struct ChainParseResult
{
    bool ok = false;
    std::vector<GeneratedBlockDefinition> blocks;
    juce::String error;
};

// Reads chain JSON (an array of blocks, or an object holding one under
// "chain"), checks every member against the module schema and clamps
// numbers into their ranges. Never throws: any problem is one message.
ChainParseResult parseChain(const juce::String& text);

// The normalised text of a chain: every stored parameter, fixed member order.
juce::String chainToJson(const std::vector<GeneratedBlockDefinition>& chain);

double modulationDefaultRateHz(const juce::String& type);
double modulationDefaultFeedback(const juce::String& type);
} // namespace tarnvelle
