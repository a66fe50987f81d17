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
// through that connection answers nothing here. Both run the plug-in's own
// code: the caller brackets the call as it brackets an instantiation.
namespace tarnvelle::notenames
{
// The component's present state, which decides the names (the program and
// kit it plays); empty when the instance is no VST3 or keeps no state.
juce::MemoryBlock vst3ComponentState(juce::AudioPluginInstance&);

// Raw names by note number (0..127) for the component in that state; empty
// when the plug-in names none.
std::map<int, juce::String> vst3KeyNames(juce::AudioPluginInstance&, const juce::PluginDescription&,
                                         const juce::MemoryBlock& componentState);
} // namespace tarnvelle::notenames
