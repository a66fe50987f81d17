#pragma once

#include <juce_core/juce_core.h>

// Payloads the main window builds when a manager callback fires, before it
// pushes them to the page.
namespace tarnvelle::bridge
{
class SnapshotStore;

// Live-stream events: "liveStreamDone" with an object payload travels with
// its `body` moved into a stored snapshot {"body": ...}, named by
// `bodyResource`; `body` is moved even when absent. Anything else is unchanged.
juce::var liveStreamPayloadForPage(const juce::String& event, const juce::var& payload, SnapshotStore& store);

// "recordingWarning" for a notice of the engine or the input-health watchdog:
// {trackId 0, code, title, message}.
juce::var noticeRecordingWarning(const juce::String& code, const juce::String& title, const juce::String& message);

// "recordingWarning" for a track whose MIDI input cannot be used:
// {trackId (integer value of the id text), code, message}, no title.
juce::var midiInputRecordingWarning(const juce::String& trackIdText, const juce::String& code,
                                    const juce::String& message);

// "recordingWarning" for a take whose recorded audio the file writer had to
// drop (written as silence): {trackId, code "recording-audio-dropped", title,
// message naming the track and the seconds lost, secondsLost}.
juce::var droppedAudioRecordingWarning(const juce::String& trackIdText, const juce::String& trackName, double secondsLost);
// The same for a MIDI take whose input came faster than it could be kept.
juce::var droppedMidiRecordingWarning(const juce::String& trackIdText, const juce::String& trackName, int messagesLost);
// A take a full disk cut short: "recording-disk-full" with the seconds not written.
juce::var unwrittenAudioRecordingWarning(const juce::String& trackIdText, const juce::String& trackName, double secondsLost);
// A take whose file was moved or removed while recording: "recording-file-moved"
// or "recording-folder-removed", with title, message and the take's filePath now.
juce::var relocatedTakeRecordingWarning(const juce::String& trackIdText, const juce::String& trackName,
                                        const juce::File& recordedAs, const juce::File& keptAt, bool removed);

// "pluginScanProgress" {pluginName, current, total}.
juce::var pluginScanProgress(const juce::String& pluginName, int current, int total);
} // namespace tarnvelle::bridge
