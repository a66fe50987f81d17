#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <optional>

// The texts of a hosted plug-in's parameters as the plug-in itself gives and
// reads them. JUCE's VST2 host answers a normalised number for both (its
// parameters have no text of their own there), so VST2 plug-ins are asked
// through their own calls: the display text of the current value, and the
// plug-in's own text parser, which many have not.
namespace tarnvelle::parametertext
{
// The plug-in's text for the parameter's current value, cut to 128
// characters; empty when it has none (or its call throws).
juce::String currentValueText(juce::AudioPluginInstance&, juce::AudioProcessorParameter&, bool vst2);

// Whether typed text reaches a parser of the plug-in's own. VST3 plug-ins
// always have one (the framework's number reading stands in); a VST2 plug-in
// is asked once, by reading its own text back, and answers for all its
// parameters; the answer is kept under pluginKey (the plug-in's identity).
bool acceptsDisplayText(juce::AudioPluginInstance&, bool vst2, const juce::String& pluginKey);

// The normalised value that typed text sets, read by the plug-in, or the
// reason it does not set one ("... is not a value", "... does not take
// typed values", "... is out of range; the nearest value it takes is ..."
// where the plug-in would clamp it), with the parameter's name.
struct Conversion
{
    std::optional<float> normalised;
    juce::String refusal;
};
Conversion valueForText(juce::AudioPluginInstance&, juce::AudioProcessorParameter&, const juce::String& text, bool vst2,
                        const juce::String& pluginKey);

// True when text could name a value: it holds a number, an infinity, an
// on/off word or one of the parameter's own value texts.
bool looksLikeAValue(juce::AudioProcessorParameter&, const juce::String& text);
} // namespace tarnvelle::parametertext
