#pragma once

#include "app/window/MainWindow.h"
#include "windows/MidiEditorWindow.h"

#include <functional>
#include <memory>

namespace tarnvelle::test
{
// The whole application window with its page, as the program starts it, on
// the test build's stand-in web-view host. `beforePageLoads` runs before the
// first edit exists (a test device type registered there is the one the
// page's start-up opens). Null when the first edit could not be made.
std::unique_ptr<MainWindow> openApplication(const std::function<void(MainWindow&)>& beforePageLoads = {});

// Adds an audio track with the page's own button; true once the page shows
// `rowsAfter` track rows.
bool addAudioTrackFromPage(webview::WebView& view, int rowsAfter = 1);

// The engine's inserts as the page's bridge reads them (an empty array when none).
juce::var insertsOf(webview::WebView& view);

// Narrows the plug-in browser to one plug-in and double-clicks its row: it
// goes on the selected track. False when no row with that text showed.
bool addFromBrowser(webview::WebView& view, const juce::String& search, const juce::String& rowText, int timeoutMs = 60000);

// A stereo WAV file of `frames` frames, both channels `sample(i)`.
juce::File writeStereoWav(const juce::File& file, double sampleRate, int bitsPerSample, int frames, const std::function<float(int)>& sample);

// Forgets the device a test chose for the application's start-up: the choice
// lives in settings the later tests of the process read.
void forgetChosenDevice(EngineManager& engine);

// A picture of the window's screen area, for a person to look at.
void photograph(juce::Component& window, const juce::File& png);

// The open secondary window showing the page surface `surface` (for example
// "automation" or "midi-editor"), or null.
midieditorwindow::MidiEditorWindow* openSurfaceWindow(const juce::String& surface);
} // namespace tarnvelle::test
