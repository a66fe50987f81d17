/*
 * Builds the objects the page receives for manager events: live stream results, recording warnings
 * and plugin scan progress. Apart from liveStreamPayloadForPage, which writes to the snapshot
 * store, the functions just turn their arguments into a new object. The recording warnings share
 * `trackId`, `code` and `message`, and add fields such as `title` or an unrounded loss where they
 * have them.
 */
#include "bridge/ManagerCallbackPayloads.h"

#include "bridge/SnapshotStore.h"

#include <cmath>

namespace tarnvelle::bridge
{
// Replaces the body of a finished stream with a `bodyResource` reference, so the event itself
// stays small. Other events, and payloads that are not objects, are returned unchanged.
juce::var liveStreamPayloadForPage(const juce::String& event, const juce::var& payload, SnapshotStore& store)
{
    auto* source = payload.getDynamicObject();
    if (event != "liveStreamDone" || source == nullptr)
        return payload;

    // A copy, so the stream's own object is left as the manager built it.
    auto page = source->clone();
    auto* body = new juce::DynamicObject();
    // The body is stored inside an object under its own `body` key, so what is stored is an object
    // even when the body is plain text. It has to be read before the next line removes it from the
    // copy.
    body->setProperty("body", page->getProperty("body"));
    page->removeProperty("body");
    page->setProperty("bodyResource", store.storeValue(juce::var(body)));
    return juce::var(page.get());
}

juce::var noticeRecordingWarning(const juce::String& code, const juce::String& title, const juce::String& message)
{
    auto* warning = new juce::DynamicObject();
    // No track is passed in, so the id is a fixed 0.
    warning->setProperty("trackId", 0);
    warning->setProperty("code", code);
    warning->setProperty("title", title);
    warning->setProperty("message", message);
    return juce::var(warning);
}

juce::var midiInputRecordingWarning(const juce::String& trackIdText, const juce::String& code,
                                    const juce::String& message)
{
    auto* warning = new juce::DynamicObject();
    // The id arrives as text and goes out as a 64-bit number: "12" becomes 12, and text that does
    // not start with a number becomes 0. This warning carries no `title`.
    warning->setProperty("trackId", trackIdText.getLargeIntValue());
    warning->setProperty("code", code);
    warning->setProperty("message", message);
    return juce::var(warning);
}

juce::var droppedAudioRecordingWarning(const juce::String& trackIdText, const juce::String& trackName, double secondsLost)
{
    // Tenths, never "0.0": any loss at all is worth saying.
    const auto seconds = juce::String(juce::jmax(0.1, std::round(secondsLost * 10.0) / 10.0), 1);
    // Here the track opens the sentence, hence the capital in "A track". The rounding above turns
    // 1.26 into "1.3", while 0.04 rounds to 0.0 and is lifted to "0.1".
    const auto track = trackName.isNotEmpty() ? "\"" + trackName + "\"" : juce::String("A track");
    auto* warning = new juce::DynamicObject();
    warning->setProperty("trackId", trackIdText.getLargeIntValue());
    warning->setProperty("code", "recording-audio-dropped");
    warning->setProperty("title", "Recording fell behind");
    warning->setProperty("message", track + " lost " + seconds
                                        + " s of its take: the disk could not keep up, so that part of the recording "
                                          "is silent. Record it again, or free the disk of other work first.");
    // The exact loss goes along unrounded, so it can differ from the message: 0.04 here beside
    // "0.1 s" in the text.
    warning->setProperty("secondsLost", secondsLost);
    return juce::var(warning);
}

// Used when the end of a take could not be written, unlike droppedAudioRecordingWarning, whose
// message speaks of a silent part.
juce::var unwrittenAudioRecordingWarning(const juce::String& trackIdText, const juce::String& trackName, double secondsLost)
{
    const auto seconds = juce::String(juce::jmax(0.1, std::round(secondsLost * 10.0) / 10.0), 1);
    // Lower case, because the name falls in the middle of the sentence.
    const auto track = trackName.isNotEmpty() ? "\"" + trackName + "\"" : juce::String("a track");
    auto* warning = new juce::DynamicObject();
    warning->setProperty("trackId", trackIdText.getLargeIntValue());
    warning->setProperty("code", "recording-disk-full");
    warning->setProperty("title", "The disk is full");
    warning->setProperty("message", "The take on " + track + " stops where the disk filled up: its last " + seconds
                                        + " s could not be written. What was written is kept. Free some space on the "
                                          "disk that holds the session before recording again.");
    warning->setProperty("secondsLost", secondsLost);
    return juce::var(warning);
}

juce::var relocatedTakeRecordingWarning(const juce::String& trackIdText, const juce::String& trackName,
                                        const juce::File& recordedAs, const juce::File& keptAt, bool removed)
{
    const auto track = trackName.isNotEmpty() ? "\"" + trackName + "\"" : juce::String("a track");
    const auto folder = recordedAs.getParentDirectory();
    // Comparing the parent folders tells a move from a rename. A take recorded as /s/a.wav and
    // kept at /t/a.wav was moved; one kept at /s/b.wav was renamed. If both folder and name
    // differ, the folder message is used.
    const bool folderMoved = ! removed && keptAt.getParentDirectory() != folder;
    juce::String message;
    // Removal is tested first: the take was written anew, so where it now lies says nothing about
    // a move.
    if (removed)
        message = "The folder \"" + folder.getFullPathName() + "\" was removed while recording on " + track
                  + "; the take was written again at \"" + keptAt.getFullPathName() + "\".";
    else if (folderMoved)
        message = "The folder \"" + folder.getFullPathName() + "\" was moved while recording on " + track
                  + "; the take is at \"" + keptAt.getFullPathName() + "\".";
    else
        message = "The take file \"" + recordedAs.getFullPathName() + "\" was renamed while recording on " + track
                  + "; the take is at \"" + keptAt.getFullPathName() + "\".";

    auto* warning = new juce::DynamicObject();
    warning->setProperty("trackId", trackIdText.getLargeIntValue());
    // A moved folder and a renamed file share one code and title; the message alone tells them
    // apart.
    warning->setProperty("code", removed ? "recording-folder-removed" : "recording-file-moved");
    warning->setProperty("title", removed ? "The take's folder was removed" : "The take's file was moved");
    warning->setProperty("message", message);
    // The path where the take is now, not the one it was recorded under.
    warning->setProperty("filePath", keptAt.getFullPathName());
    return juce::var(warning);
}

juce::var droppedMidiRecordingWarning(const juce::String& trackIdText, const juce::String& trackName, int messagesLost)
{
    const auto track = trackName.isNotEmpty() ? "\"" + trackName + "\"" : juce::String("A track");
    // One message is singular; other counts, 0 included, take the plural, as in "3 MIDI messages".
    const auto count = messagesLost == 1 ? juce::String("1 MIDI message") : juce::String(messagesLost) + " MIDI messages";
    auto* warning = new juce::DynamicObject();
    warning->setProperty("trackId", trackIdText.getLargeIntValue());
    warning->setProperty("code", "recording-midi-dropped");
    warning->setProperty("title", "Recording missed MIDI");
    warning->setProperty("message", track + " missed " + count
                                        + " of its take: more arrived at once than could be recorded, so some notes or "
                                          "controller moves are missing. Check the take, and record the part again if "
                                          "something is lost.");
    warning->setProperty("messagesLost", messagesLost);
    return juce::var(warning);
}

// The counts are passed on as given, with no check that `current` stays within `total`.
juce::var pluginScanProgress(const juce::String& pluginName, int current, int total)
{
    auto* progress = new juce::DynamicObject();
    progress->setProperty("pluginName", pluginName);
    progress->setProperty("current", current);
    progress->setProperty("total", total);
    return juce::var(progress);
}
} // namespace tarnvelle::bridge
