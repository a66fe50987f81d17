// The preview and live-stream domains over real players and a real stream
// manager (no device): the file checks, the address check, the header
// lines, and the forced preview-state push after every command.
#include "bridge/commands/PreviewCommands.h"

#include "engine/LiveStreamManager.h"
#include "engine/PreviewPlayer.h"
#include "engine/StreamingPreviewPlayer.h"
#include "tests/engine_previews/PreviewFixture.h"

#include <gtest/gtest.h>

using tarnvelle::commands::PreviewCommands;

namespace
{
// JSON::parse gives a void var for malformed text instead of throwing, so a slip in a test literal
// shows up as missing parameters.
juce::var parse(const char* json)
{
    return juce::JSON::parse(juce::String(json));
}

// Each test gets its own fixture, so push counts and stream ids start afresh. Members are
// destroyed in reverse order of declaration, and streams is built on streamPlayer, so streamPlayer
// has to stay declared before it.
struct PreviewCommandsFixture : tarnvelle::test::PreviewFixture
{
    PreviewCommandsFixture()
    {
        PreviewCommands::Hooks hooks;
        // The hook captures this, so it must not be called once the fixture is gone.
        hooks.pushPreviewState = [this] { ++pushes; };
        commands = std::make_unique<PreviewCommands>(files, streamPlayer, streams, hooks);
    }
    ~PreviewCommandsFixture() override
    {
        // The dispatcher goes first because it was built over the players and the stream manager.
        // The streams are then closed and the file player stopped while the base fixture's
        // manager, which both players use, still exists.
        commands.reset();
        streams.closeAll();
        files.stop();
    }

    juce::var run(const char* method, const juce::var& params = {}) { return commands->dispatch(method, params); }

    PreviewPlayer files { manager };
    StreamingPreviewPlayer streamPlayer { manager.getAudioDeviceManager() };
    LiveStreamManager streams { streamPlayer, [](const juce::String&, const juce::var&) {} };
    std::unique_ptr<PreviewCommands> commands;
    int pushes = 0;
};

TEST_F(PreviewCommandsFixture, PlayRefusesUnusablePathsAndStillPushesTheState)
{
    const auto notAudio = temp / "notes.txt";
    ASSERT_TRUE(notAudio.replaceWithText("not audio"));
    const auto missing = (temp / "gone.wav").getFullPathName();

    // The rows go from the cheapest check to the dearest: empty, not absolute, not on disk, not
    // decodable. "../x.wav" counts as relative like a bare name, and each message after the first
    // repeats the path as it was given.
    const std::pair<juce::String, juce::String> cases[] = {
        { "", "Preview file path is empty" },
        { "x.wav", "Preview file path must be absolute: x.wav" },
        { "../x.wav", "Preview file path must be absolute: ../x.wav" },
        { missing, "Preview file does not exist: " + missing },
        { notAudio.getFullPathName(), "Preview audio decoder could not open: " + notAudio.getFullPathName() },
    };
    for (const auto& [path, error] : cases)
    {
        // The count restarts for each row, so the check below means one push per refused command
        // and not a running total.
        pushes = 0;
        // The parameters are built as an object rather than as JSON text, so a path needs no
        // escaping. release() hands the raw pointer to a var, which takes over its lifetime by
        // reference counting.
        auto params = std::make_unique<juce::DynamicObject>();
        params->setProperty("filePath", path);
        const auto reply = run("preview.play", juce::var(params.release()));
        EXPECT_FALSE((bool) reply["started"]) << path;
        EXPECT_EQ(reply["error"].toString(), error) << path;
        EXPECT_EQ(pushes, 1) << path;
        EXPECT_FALSE(files.isLoaded());
    }

    // A wrongly typed path is refused as such and plays nothing.
    pushes = 0;
    // A path of the wrong type is answered with an error object carrying a code, whereas the
    // unusable paths above give a plain text in "error".
    const auto refused = run("preview.play", parse(R"({"filePath": {"a": 1}})"));
    EXPECT_EQ(refused["error"]["code"].toString(), "VALIDATION");
    EXPECT_FALSE(files.isLoaded());
}

TEST_F(PreviewCommandsFixture, FilePreviewPlaysPausesResumesAndStops)
{
    // At 48000 samples per second, 48000 samples last one second, so the start at 0.25 and the
    // seek to 0.5 both fall inside the file.
    const auto wav = writeWav("tone", 48000.0, 2, 48000, [](int, int i) { return (float) (i % 100) / 100.0f; });
    auto params = std::make_unique<juce::DynamicObject>();
    params->setProperty("filePath", wav.getFullPathName());
    params->setProperty("startSec", 0.25);
    const auto reply = run("preview.play", juce::var(params.release()));
    EXPECT_TRUE((bool) reply["started"]);
    EXPECT_FALSE(reply.hasProperty("error"));
    EXPECT_TRUE(files.isPlaying());

    EXPECT_EQ(run("preview.pause"), juce::var(true));
    EXPECT_FALSE(files.isPlaying());
    // Pausing keeps the file loaded, which resume relies on; stop below unloads it.
    EXPECT_TRUE(files.isLoaded());
    EXPECT_EQ(run("preview.seek", parse(R"({"sec": 0.5})")), juce::var(true));
    EXPECT_EQ(run("preview.resume"), juce::var(true));
    EXPECT_TRUE(files.isPlaying());
    EXPECT_EQ(run("preview.stop"), juce::var(true));
    EXPECT_FALSE(files.isLoaded());
    // The five are play, pause, seek, resume and stop, with one push each.
    EXPECT_EQ(pushes, 5);

    // Playing a stream that does not exist still stops the file preview.
    ASSERT_TRUE((bool) run("preview.play", parse(("{\"filePath\": \"" + wav.getFullPathName() + "\"}").toRawUTF8()))["started"]);
    // No stream was opened in this test, so "ls-99" is unknown, and an unknown id gets the same
    // answer as an ended stream. The file preview is stopped even though nothing takes its place.
    const auto streamReply = run("liveStream.play", parse(R"({"streamId": "ls-99"})"));
    EXPECT_FALSE((bool) streamReply["started"]);
    EXPECT_EQ(streamReply["error"].toString(), "The live stream has already ended.");
    EXPECT_FALSE(files.isLoaded());
}

TEST_F(PreviewCommandsFixture, OpenRefusesUnknownKindsAndAddressesOutsideTheRule)
{
    struct Case
    {
        const char* params;
        const char* reply;
    };
    const Case cases[] = {
        { R"({"kind": "other"})", R"({"error": "Unknown live stream kind: other"})" },
        { R"({})", R"({"error": "Unknown live stream kind: "})" },
        { R"({"kind": "pellis"})", R"({"error": "This build cannot play the live stream."})" },
        { R"({"kind": "pellis", "pcmUrl": "http://remote.example/a"})",
          R"({"decoder": "relay", "error": "Live streams must use https."})" },
        { R"({"kind": "morwen", "url": "http://localhost.example.com/"})", R"({"error": "Live streams must use https."})" },
        { R"({"kind": "morwen", "url": "http://127.0.0.1@remote.example/"})", R"({"error": "Live streams must use https."})" },
        { R"({"kind": "morwen", "url": "ftp://x/"})", R"({"error": "Live streams must use https."})" },
        { R"({"kind": "morwen"})", R"({"error": "Live streams must use https."})" },
    };
    for (const auto& c : cases)
    {
        pushes = 0;
        const auto reply = run("liveStream.open", parse(c.params));
        // Comparing the one-line JSON text covers the whole reply, so an extra member such as an
        // unexpected "decoder" fails too.
        EXPECT_EQ(juce::JSON::toString(reply, true), juce::JSON::toString(parse(c.reply), true)) << c.params;
        // A refused open pushes no state, unlike a refused "preview.play".
        EXPECT_EQ(pushes, 0) << c.params;
    }
    EXPECT_EQ(streams.getNumStreams(), 0);

    // The address itself is acceptable here, so the refusal comes from the headers, and it must
    // come before a stream is registered.
    const auto badHeaders = run("liveStream.open", parse(R"({"kind": "morwen", "url": "https://h/", "headers": [1]})"));
    EXPECT_EQ(badHeaders["error"]["code"].toString(), "VALIDATION");
    EXPECT_EQ(streams.getNumStreams(), 0);
}

TEST_F(PreviewCommandsFixture, OpenAcceptsLoopbackAndCapitalisedSchemesThenCloses)
{
    // Port 1 on the loopback refuses at once: the stream opens and ends without traffic.
    const auto framed = run("liveStream.open", parse(R"({"kind": "morwen", "url": "HTTP://LOCALHOST:1/a"})"));
    // Ids are numbered in the order of opening, whatever the kind: this one is "ls-1" and the
    // relay stream below is "ls-2".
    EXPECT_EQ(framed["streamId"].toString(), "ls-1");
    EXPECT_FALSE(framed.hasProperty("decoder"));
    const auto relay = run("liveStream.open", parse(R"({"kind": "pellis", "pcmUrl": "http://127.0.0.1:1/pcm"})"));
    EXPECT_EQ(juce::JSON::toString(relay, true), R"({"streamId": "ls-2", "decoder": "relay"})");
    EXPECT_EQ(pushes, 2);
    EXPECT_EQ(streams.getNumStreams(), 2);

    EXPECT_EQ(run("liveStream.close", parse(R"({"streamId": "ls-1"})")), juce::var(true));
    EXPECT_FALSE(streams.hasStream("ls-1"));
    EXPECT_EQ(pushes, 3);
}

// The result has three forms: header lines, an empty string when no headers are given, and no
// value when the input is not an object or holds a nested value.
TEST(PreviewCommandHeaders, LineBreaksAndNameColonsAreRemoved)
{
    // Inside the raw string, \r\n is a JSON escape that the parser turns into real line breaks.
    // The name "X-A:b" plus a break becomes "X-Ab". The value loses its break but keeps its colon,
    // so "Injected: 1" stays part of the X-A line instead of starting a header of its own. The
    // number 5 is written as text.
    const auto lines = PreviewCommands::headerLines(parse(R"({"X-A:b\r\n": "v\r\nInjected: 1", "N": 5})"));
    ASSERT_TRUE(lines.has_value());
    EXPECT_EQ(*lines, "X-Ab: vInjected: 1\r\nN: 5\r\n");
    EXPECT_EQ(PreviewCommands::headerLines({}), juce::String());
    EXPECT_FALSE(PreviewCommands::headerLines(parse(R"({"a": {"b": 1}})")).has_value());
    EXPECT_FALSE(PreviewCommands::headerLines(parse(R"(["a"])")).has_value());
    EXPECT_FALSE(PreviewCommands::headerLines(juce::var("text")).has_value());
}

// An unknown method is answered with a bare string, not an object with an "error" member, and the
// text names the domain taken from the part before the dot.
TEST_F(PreviewCommandsFixture, OtherMethodsAnswerTheirDomainsUnknownText)
{
    EXPECT_EQ(run("preview.rewind").toString(), "error: unknown preview method: preview.rewind");
    EXPECT_EQ(run("liveStream.pause").toString(), "error: unknown liveStream method: liveStream.pause");
}
} // namespace
