#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

// Rules that keep the known-plug-in list clean of entries never offered
// (older side-by-side WaveShell versions, the program's own effect designer
// installed as a standalone bundle), the readable plug-in name, and the rows
// of the scanned-plug-in list.
namespace tarnvelle::pluginscan
{
struct WaveShellVersion
{
    juce::String name;
    int major = -1, minor = -1;

    bool isValid() const { return name.isNotEmpty() && major >= 0; }
};

WaveShellVersion parseWaveShellVersion(const juce::String& fileOrIdentifier);
// The name in lower case, "#" and the major version.
juce::String waveShellKey(const WaveShellVersion&);
bool isNewerWaveShell(const WaveShellVersion& a, const WaveShellVersion& b);

// Keeps, per WaveShell name and major version, only the descriptions of the
// first file with the newest minor version.
void pruneOlderWaveShellTypes(juce::KnownPluginList&);

bool isStandaloneTarnvelleFxDesigner(const juce::PluginDescription&);
void pruneStandaloneTarnvelleFxDesigner(juce::KnownPluginList&);

// VST2 plug-ins of different files listed under one name get their channel
// layout after it ("Reverb (mono)", "Reverb (stereo)"), or their file's name
// where the layouts are the same; answers how many were renamed.
int distinguishSharedVst2Names(juce::KnownPluginList&);

// The trimmed name, else the file's name without folder and extension.
juce::String readablePluginName(const juce::String& name, const juce::String& fileOrIdentifier);

// "deprecatedUid|uniqueId|fileOrIdentifier": what tells set-aside
// descriptions apart from listed ones.
juce::String descriptionKey(const juce::PluginDescription&);

// One row of "plugins.getScanned".
juce::var scannedPluginRow(const juce::PluginDescription&);
} // namespace tarnvelle::pluginscan
