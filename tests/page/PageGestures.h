#pragma once

#include "platform/webview/WebView.h"
#include "plugins/inserts/InsertManager.h"
#include "windows/MidiEditorWindow.h"

#include <juce_core/juce_core.h>

#include <vector>

class MainWindow;

namespace tarnvelle::test
{
// Gestures on the application's page and reads of what the engine then
// holds, shared by the in-application tests that play a musician's part.

// The desktop's file dialogs answer at once (a fake zenity first on PATH):
// a save dialog with `saveAnswer` when one is given, every other with `answer`.
struct DialogAnswers
{
    DialogAnswers(const juce::File& bin, const juce::File& answer, const juce::File& saveAnswer = {});
    ~DialogAnswers();

    juce::String oldPath;
};

// The plug-in window of the insert `insertId`, opened by a double-click on its
// rack row as a person does, once its page and content are ready; null when
// it does not open.
InsertManager::PluginEditorWindow* openInsertWindow(MainWindow& window, webview::WebView& view, const juce::String& insertId);

// The open MIDI editor window once its page shows the region `regionId`, or null.
midieditorwindow::MidiEditorWindow* editorShowing(const juce::String& regionId);

// A new instrument track playing the built-in synth (from the plug-in
// browser), an empty region of one bar at bar 3 and the editor open on it;
// an empty region id when a step failed.
struct SynthPart
{
    juce::String regionId;
    midieditorwindow::MidiEditorWindow* editor = nullptr;
};
SynthPart synthPartInEditor(webview::WebView& view);

// The editor's tool window `tool` opened from its button, once its page says
// `ready`; null when it does not.
webview::WebView* openTool(webview::WebView& editorPage, const juce::String& tool, const juce::String& ready);

// A script that double-clicks the arrangement's lanes at `ticks` in the first track's row.
juce::String doubleClickLane(const juce::String& ticks);

// A script that double-clicks the middle of a region in the arrangement.
juce::String doubleClickRegion(const juce::String& regionId);

// A script for the EQ's window that drags band `band`'s handle (numbered as
// the window numbers them) from (fromHz, fromDb) through the middle to
// (toHz, toDb), as a pointer would move it; released there unless `release` is false.
juce::String dragEqHandle(int band, double fromHz, double fromDb, double toHz, double toDb, bool release = true);

// Presses the editor's piano roll at (pitch, ticks of the region) for each
// pair of `pitchesAndTicks`, back to back, with its current tool, once every
// place is on the roll as shown; answers {off: [...]}, the places still
// outside it when the wait ended (then nothing was pressed).
juce::var drawNotes(webview::WebView& editor, const juce::String& pitchesAndTicks);

// The tests of one binary share a HOME, so the page opens the session the
// test before kept: a new, empty session from the page's own button, once
// the page has settled. False (with the reason added as a failure) when none came.
bool startNewSession(webview::WebView& view);

// Notes as "pitch@start+duration", sorted and joined by spaces.
juce::String noteList(const juce::var& notes);

// A bridge method's result as the page's bridge reads it (params a script object).
juce::var engineCall(webview::WebView& view, const juce::String& method, const juce::String& params = "{}");

// The engine's play-head position in ticks, as the page's bridge reads it.
double enginePositionTicks(webview::WebView& view);

// The engine's region `regionId` as the page's bridge reads it (void when none).
juce::var engineRegion(webview::WebView& view, const juce::String& regionId);

// Notices of the test machine (no update service) off the arrangement before a photograph.
void dismissNotices(webview::WebView& view);

// Saves from the File menu (Save, or Save as when `asNew`) under `name`
// through the name dialog; true once the page says the file was written.
bool saveSession(webview::WebView& view, const juce::String& name, bool asNew);

// A new audio track from the page's own button holding one bar of a quiet
// stereo tone (a file of `bitsPerSample` at `sampleRate` written into `folder`
// and imported as clip "tone"); the track's id, or empty when a step failed.
juce::String trackWithToneRegion(webview::WebView& view, const juce::File& folder, double sampleRate, int bitsPerSample);

// A bus named `name` from the mixer's own controls (the mixer must be
// showing); its track id, or empty when no bus strip appeared.
juce::String addBusFromMixer(webview::WebView& view, const juce::String& name);

// A send from the track's strip to the bus, chosen in the strip's own menu;
// true once the strip shows it.
bool addSendFromMixer(webview::WebView& view, const juce::String& trackId, const juce::String& busId);

// Where the sound starts after each expected time in a WAV file: the first
// 5 ms window louder than a third of the loudest one, looked for from 150 ms
// before (-1 where none is).
std::vector<double> onsetsNear(const juce::File& wav, const std::vector<double>& expectedSeconds);

// A WAV file's samples, frame after frame with its channels interleaved
// (empty when it cannot be read); `channels` gets its channel count.
std::vector<float> samplesOf(const juce::File& file, int& channels);

// The RMS level in dB of a WAV file's left channel between two times (NaN when it cannot be read).
double fileRmsDb(const juce::File& file, double fromSeconds, double toSeconds);
} // namespace tarnvelle::test
