#pragma once

#include "app/webview/ResourceProvider.h"

#include <functional>

namespace tarnvelle
{
using PagePush = std::function<void(const juce::String& event, const juce::var& payload)>;

// A report of the main web view's native file drag: "drop" pushes the
// accepted audio and MIDI files in "nativeAudioFilesDropped" (dropped MIDI
// files also join the selected MIDI files); any other phase pushes
// "nativeAudioFileDrag".
void handleNativeFileDrop(const juce::String& phase, const juce::StringArray& paths, int clientX, int clientY,
                          SelectedMidiFiles& selectedMidi, const PagePush& push);

bool isAcceptedDroppedAudioFile(const juce::String& path);

// A new random id: 32 lower-case hexadecimal digits.
juce::String createDropId();
} // namespace tarnvelle
