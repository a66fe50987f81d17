#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <map>

// The key names a VST3 instrument gives its notes: the pitch names of the
// program that plays on MIDI channel 1 of its first event input, read from
// its edit controller's unit interface.
//
// The framework's VST3 host hands out only the plug-in's component, not the
// edit controller it made for it. A plug-in whose component is also its
// controller is asked directly. Otherwise a second controller of the same
// class is made from the already loaded module's factory, told the
// component's present state, asked, and terminated; such a controller is
// not connected to the component, so a plug-in that names its notes only
// through that connection answers nothing here.
namespace tarnvelle::notenames
{
// Raw names by note number (0..127); empty when the plug-in names none.
std::map<int, juce::String> vst3KeyNames(juce::AudioPluginInstance&, const juce::PluginDescription&);
} // namespace tarnvelle::notenames
