/*
 * Checks how payloads for the page are built from values the manager hands over. The live stream
 * test follows a finished stream's body out of the payload into a SnapshotStore and back through
 * the reference left in its place. The second test compares warnings and scan progress as compact
 * JSON text, which pins member order, number types and wording together.
 */
#include "bridge/ManagerCallbackPayloads.h"
#include "bridge/SnapshotStore.h"
#include "platform/JsonWriter.h"

#include <gtest/gtest.h>

using namespace tarnvelle::bridge;
using tarnvelle::JsonWriter;

TEST(ManagerCallbackPayloads, LiveStreamDoneBodyMovesIntoASnapshot)
{
    SnapshotStore store;
    // 3000 copies of 11 characters make a body of 33,000. Its quotes must be escaped when it is
    // stored as JSON, so the round trip below also covers the escaping.
    const auto body = juce::String::repeatedString("{\"audio\":1}", 3000);
    auto* done = new juce::DynamicObject();
    done->setProperty("streamId", "s1");
    done->setProperty("ok", true);
    done->setProperty("status", 200);
    done->setProperty("body", body);
    const juce::var payload(done);

    // The result is a separate object: the body is taken out of what the page gets, while the
    // payload passed in keeps it.
    const auto page = liveStreamPayloadForPage("liveStreamDone", payload, store);
    EXPECT_FALSE(page.getDynamicObject()->hasProperty("body"));
    // Index 3 is the place the body had after streamId, ok and status, so the reference stands
    // where the text stood.
    EXPECT_EQ(page.getDynamicObject()->getProperties().getName(3).toString(), "bodyResource");
    const auto text = store.lookup(page["bodyResource"]["resourcePath"].toString());
    ASSERT_TRUE(text.has_value());
    // The snapshot holds an object with a "body" member, not the bare text, so it is parsed before
    // the comparison.
    EXPECT_EQ(juce::JSON::parse(*text)["body"].toString(), body);
    EXPECT_TRUE(payload.getDynamicObject()->hasProperty("body")); // the manager's object is untouched

    // Moved even when there is none; other events and non-objects pass unchanged.
    auto* noBody = new juce::DynamicObject();
    noBody->setProperty("streamId", "s2");
    const auto empty = liveStreamPayloadForPage("liveStreamDone", juce::var(noBody), store);
    // A missing body is stored as null, so the page can follow bodyResource for each finished
    // stream without first asking whether there was a body.
    EXPECT_EQ(store.lookup(empty["bodyResource"]["resourcePath"].toString()), juce::String(R"({"body":null})"));
    EXPECT_EQ(JsonWriter::toCompact(liveStreamPayloadForPage("liveStream", payload, store)), JsonWriter::toCompact(payload));
    EXPECT_EQ(liveStreamPayloadForPage("liveStreamDone", "text", store).toString(), "text");
}

TEST(ManagerCallbackPayloads, RecordingWarningsAndScanProgress)
{
    // A notice belongs to no track and carries trackId 0.
    EXPECT_EQ(JsonWriter::toCompact(noticeRecordingWarning("audio-dropouts", "Dropouts", "m")),
              R"({"trackId":0,"code":"audio-dropouts","title":"Dropouts","message":"m"})");
    // The id goes in as text and comes out as a JSON number. Without a title the member is left
    // out, not written empty.
    EXPECT_EQ(JsonWriter::toCompact(midiInputRecordingWarning("17", "midi-input", "m")),
              R"({"trackId":17,"code":"midi-input","message":"m"})");
    // Only the message is rounded, 1.26 to 1.3; secondsLost keeps the full value. The quotes round
    // the track name appear escaped in the expected text.
    EXPECT_EQ(JsonWriter::toCompact(droppedAudioRecordingWarning("4", "Vox", 1.26)),
              R"({"trackId":4,"code":"recording-audio-dropped","title":"Recording fell behind","message":"\"Vox\" lost 1.3 s )"
              R"(of its take: the disk could not keep up, so that part of the recording is silent. Record it again, or )"
              R"(free the disk of other work first.","secondsLost":1.26})");
    // A sliver still reads as a loss; a deleted track is named generically.
    EXPECT_TRUE(droppedAudioRecordingWarning("4", "", 0.001)["message"].toString().startsWith("A track lost 0.1 s"));
    // 952 takes the plural "messages"; the count of 1 further down takes the singular.
    EXPECT_EQ(JsonWriter::toCompact(droppedMidiRecordingWarning("9", "Keys", 952)),
              R"({"trackId":9,"code":"recording-midi-dropped","title":"Recording missed MIDI","message":"\"Keys\" missed )"
              R"(952 MIDI messages of its take: more arrived at once than could be recorded, so some notes or controller )"
              R"(moves are missing. Check the take, and record the part again if something is lost.","messagesLost":952})");
    EXPECT_TRUE(droppedMidiRecordingWarning("9", "", 1)["message"].toString().startsWith("A track missed 1 MIDI message of"));
    EXPECT_EQ(JsonWriter::toCompact(pluginScanProgress("Gain", 3, 10)), R"({"pluginName":"Gain","current":3,"total":10})");

    // Track ids are millisecond times: cut to 32 bits they named no track.
    for (const auto& warning : { midiInputRecordingWarning("1797453361431", "midi-input", "m"),
                                 droppedAudioRecordingWarning("1797453361431", "Vox", 1.0),
                                 droppedMidiRecordingWarning("1797453361431", "Keys", 1),
                                 unwrittenAudioRecordingWarning("1797453361431", "Vox", 1.0) })
        EXPECT_EQ((juce::int64) warning["trackId"], 1797453361431) << JsonWriter::toCompact(warning);
    // 2.06 must read as 2.1: cutting off the digits instead of rounding would give 2.0.
    EXPECT_EQ(unwrittenAudioRecordingWarning("4", "Vox", 2.06)["message"].toString(),
              "The take on \"Vox\" stops where the disk filled up: its last 2.1 s could not be written. What was written is kept. "
              "Free some space on the disk that holds the session before recording again.");
}
