// Forced into JUCE's VST3 and VST2 wrapper units, which are compiled once for
// all test plug-ins: what the wrappers take as per-plug-in macros comes from
// the identity unit each plug-in links (PluginIdentity.cpp). The kind
// (effect or instrument) comes from the build as compile definitions.
#pragma once

#include "PluginIdentity.h"

#define JucePlugin_Name                        tarnvelleTestPluginName()
#define JucePlugin_Desc                        tarnvelleTestPluginName()
#define JucePlugin_PluginCode                  tarnvelleTestPluginCode()
#define JucePlugin_VSTUniqueID                 tarnvelleTestPluginCode()
#define JucePlugin_Manufacturer                "Tarnvelle Tests"
#define JucePlugin_ManufacturerWebsite         ""
#define JucePlugin_ManufacturerEmail           ""
#define JucePlugin_ManufacturerCode            0x546e766c // 'Tnvl'
#define JucePlugin_Version                     1.0.0
#define JucePlugin_VersionString               "1.0.0"
#define JucePlugin_VersionCode                 0x10000
#define JucePlugin_IsMidiEffect                0
#define JucePlugin_EditorRequiresKeyboardFocus 0
#define JucePlugin_VSTNumMidiInputs            16
#define JucePlugin_VSTNumMidiOutputs           16
