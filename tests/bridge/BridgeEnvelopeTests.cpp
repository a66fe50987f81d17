/*
 * Drives a BridgeEnvelope through handleBridgeMessage and checks the JSON replies it hands to the
 * completion. A request text passes the size and JSON checks and the gates for its source window,
 * then ends in the fake asynchronous dispatcher, on a lane or in the synchronous dispatcher; its
 * result is shaped with the real SnapshotStore before the reply is written. Lane jobs, posted
 * messages, held-back calls and asynchronous completions wait in the fixture until a test runs
 * them. A test can therefore start teardown, close a window or destroy the envelope between a
 * request and its result. The registry and currentId are shared with the envelope, so tests read
 * them to see what a request left behind.
 */
#include "bridge/BridgeEnvelope.h"
#include "bridge/BridgeMethodSets.h"
#include "bridge/BridgeReplies.h"
#include "bridge/SnapshotStore.h"
#include "errors/BridgeErrors.h"
#include "platform/JsonReader.h"
#include "platform/JsonWriter.h"
#include "platform/Utf8Sequence.h"

#include <gtest/gtest.h>

using namespace tarnvelle;
using namespace tarnvelle::bridge;

namespace
{
// The envelope with every main-window service replaced by a recording fake:
// lanes and posted messages are queues the test runs by hand.
struct EnvelopeFixture : ::testing::Test
{
    // Declared ahead of the registry, whose clock callback reads it, so the value is set before
    // the registry is constructed.
    double clock = 1000.0;
    InFlightRegistry registry { "/home/u", Platform::linuxDesktop, [this] { return clock; } };
    SnapshotStore store;
    juce::String currentId;
    bool teardown = false;
    bool editorCallActive = false;
    int timerStarts = 0;
    std::vector<std::function<void()>> heldBack, posted;
    // Lane number and job, in the order queued. The tests tie 0 to "localIo", 1 to "network" and 2
    // to "longJobs".
    std::vector<std::pair<int, std::function<void()>>> laneJobs;
    juce::StringArray syncCalls;       // method|source|currentId
    juce::StringArray asyncMethods;    // methods the fake async dispatcher takes
    std::vector<BridgeEnvelope::Completion> asyncCompletions;
    juce::StringArray replies;
    // Declared last so that it is destroyed first: the envelope works on the registry, store and
    // currentId above and must not outlive them.
    std::unique_ptr<BridgeEnvelope> envelope;

    void SetUp() override
    {
        BridgeEnvelope::Hooks hooks;
        hooks.teardownStarted = [this] { return teardown; };
        // Returning false leaves the request to the lanes or to dispatchCommand. Returning true
        // means the fake has taken it, and no reply comes until the test calls the stored
        // completion.
        hooks.tryDispatchAsync = [this](const juce::String& method, const juce::var&, BridgeEnvelope::Completion c,
                                        const juce::String&) {
            if (! asyncMethods.contains(method))
                return false;
            asyncCompletions.push_back(std::move(c));
            return true;
        };
        // Methods other than the two test ones answer with the unknown-method text. In the tests
        // below that text is therefore proof that a request got through the checks and reached the
        // dispatcher, not a failure.
        hooks.dispatchCommand = [this](const juce::String& method, const juce::var& params, const juce::String& source) {
            syncCalls.add(method + "|" + source + "|" + currentId);
            if (method == "test.echo")
                return params;
            // The two quotes around the JSON string count towards n, hence n - 2 letters: n =
            // 15360 gives 15358 letters.
            if (method == "test.bytes") // a text result of params.n bytes of JSON
                return juce::var(juce::String::repeatedString("a", (int) params["n"] - 2));
            return juce::var(unknownMethodText(method));
        };
        hooks.prepareResult = [this](const juce::String& method, const juce::var& result) {
            return prepareBridgeResult(method, result, store);
        };
        // The return value says who owns the call: true means f was kept and will be run later,
        // false means the envelope must carry on with it now.
        hooks.deferWhileExternalEditorCallIsActive = [this](std::function<void()> f) {
            if (! editorCallActive)
                return false;
            heldBack.push_back(std::move(f));
            return true;
        };
        // Track "7" is the one the MIDI editor window has open; the window gate tests use "8" as a
        // foreign track.
        hooks.midiEditorTrackIds = [] { return juce::Array<juce::var> { "7" }; };
        hooks.postToMessageThread = [this](std::function<void()> f) { posted.push_back(std::move(f)); };
        hooks.queueOnLane = [this](int lane, std::function<void()> job) { laneJobs.emplace_back(lane, std::move(job)); };
        hooks.now = [this] { return clock; };
        hooks.startPendingReportTimer = [this] { ++timerStarts; };
        // Runs the callback at once on the calling thread, so registry changes are visible as soon
        // as the job or message that made them returns.
        hooks.registryAccess = [this](std::function<void(InFlightRegistry&)> f) { f(registry); };
        envelope = std::make_unique<BridgeEnvelope>(std::move(hooks), registry, currentId);
    }

    BridgeEnvelope::Completion collect()
    {
        return [this](const juce::var& reply) { replies.add(reply.toString()); };
    }

    // Sends the text untouched, which the tests for malformed, oversized and oddly spelled
    // requests need. The default empty source stands for the main page, which has no liveness
    // check.
    void sendText(const juce::String& text, const juce::String& source = {}, BridgeEnvelope::SourceAlive alive = {})
    {
        envelope->handleBridgeMessage(juce::Array<juce::var> { text }, collect(), source, std::move(alive));
    }

    // Builds a well-formed request with "method" written ahead of "id". Void params are left out
    // altogether rather than sent as null. The var made from the raw pointer takes ownership of
    // the reference-counted object.
    void send(const juce::String& method, const juce::String& id, const juce::var& params = {},
              const juce::String& source = {}, BridgeEnvelope::SourceAlive alive = {})
    {
        auto* request = new juce::DynamicObject();
        request->setProperty("method", method);
        request->setProperty("id", id);
        if (! params.isVoid())
            request->setProperty("params", params);
        sendText(JsonWriter::toCompact(juce::var(request)), source, std::move(alive));
    }

    // Runs the lane jobs first, then the messages, including those the jobs have just posted. Both
    // queues are moved out before the loops, because a job or message may queue more and growing a
    // vector while iterating over it would invalidate the loop. Whatever the messages themselves
    // queue waits for the next call.
    void runLanesAndPosts()
    {
        auto jobs = std::move(laneJobs);
        for (auto& [lane, job] : jobs)
            job();
        auto messages = std::move(posted);
        for (auto& m : messages)
            m();
    }

    // Works for replies that are JSON. The plain "error: no message" reply is not, so the test for
    // it compares the raw strings.
    juce::var reply(int index) const { return JsonReader::parse(replies[index]); }
    juce::var lastReply() const { return reply(replies.size() - 1); }
};

// A missing property reads as a void var in JUCE, so a reply that is no error yields an empty
// string here and the comparison fails cleanly.
juce::String errorCode(const juce::var& reply) { return reply["result"]["error"]["code"].toString(); }
juce::String errorMessage(const juce::var& reply) { return reply["result"]["error"]["message"].toString(); }

// A request text of exactly `bytes` UTF-8 bytes for a method.
juce::String requestOfSize(const juce::String& prefix, int bytes)
{
    // The prefix must be an object left open after at least one member, since a comma follows it.
    // The 2 is the closing quote and brace: for a 29-byte prefix and 16384 bytes, head is 37 bytes
    // and the pad 16384 - 37 - 2 = 16345. The size asked for must be at least that of head plus 2.
    const auto head = prefix + ",\"pad\":\"";
    return head + juce::String::repeatedString("x", bytes - (int) JsonWriter::utf8Size(head) - 2) + "\"}";
}
} // namespace

TEST_F(EnvelopeFixture, RequestBudgetIs16384Bytes)
{
    // Exactly 16384 bytes still passes; one byte more is refused, and the refusal keeps the id.
    const auto exact = requestOfSize(R"({"method":"app.log","id":"r1")", 16384);
    ASSERT_EQ(JsonWriter::utf8Size(exact), 16384);
    sendText(exact);
    EXPECT_EQ(lastReply()["id"].toString(), "r1");
    EXPECT_EQ(lastReply()["result"].toString(), "error: unknown method: app.log");

    sendText(requestOfSize(R"({"method":"app.log","id":"r2")", 16385));
    EXPECT_EQ(lastReply()["id"].toString(), "r2");
    EXPECT_EQ(errorCode(lastReply()), "PAYLOAD_TOO_LARGE");
    EXPECT_EQ(errorMessage(lastReply()),
              "Inline bridge request exceeded 16 KiB. Use a resource-provider read or native sidecar write.");
    // One call in total: r1 was dispatched and the refused r2 was not.
    EXPECT_EQ(syncCalls.size(), 1);

    // Bytes, not characters: 16,385 bytes of mostly two-byte characters are refused.
    const juce::String head = R"({"method":"app.log","id":"r3","pad":")";
    const auto twoByte = juce::String::fromUTF8("\xc3\xa9");
    // With a 37-byte head the pad is 16385 - 37 - 2 = 16346 bytes, that is 8173 two-byte
    // characters and no filler x. The text is then 8212 characters long, well under 16384, so a
    // check that counted characters would let it through.
    const auto padBytes = 16385 - (int) JsonWriter::utf8Size(head) - 2;
    const auto text = head + juce::String::repeatedString(twoByte, padBytes / 2)
                    + juce::String::repeatedString("x", padBytes % 2) + "\"}";
    ASSERT_EQ(JsonWriter::utf8Size(text), 16385);
    ASSERT_LT(text.length(), 16384);
    sendText(text);
    EXPECT_EQ(errorCode(lastReply()), "PAYLOAD_TOO_LARGE");
}

// The refusal of a text too large to read carries the id its head names,
// so the page can match it; an id it cannot be sure of is left out.
TEST_F(EnvelopeFixture, ATooLargeRequestIsRefusedUnderTheIdItsHeadNames)
{
    const auto pad = juce::String::repeatedString("x", 5000);
    // Several of these texts are never closed, so the id has to be found without a full parse. An
    // "id" inside params or as an array element does not count as the request's id, and a number
    // keeps its digits. In the cut-off case 27 characters and 4060 of pad put the opening quote of
    // the id at character 4095 and its end beyond 4125, so the head holds just a part of it, and a
    // partial id could match another request.
    const std::pair<juce::String, const char*> cases[] = {
        { R"({"method":"app.log","id":"r1","params":{"text":")" + pad, "r1" },
        { R"({"id":12345678901234567890,"method":"app.log","pad":")" + pad, "12345678901234567890" },
        { R"({"method":"app.log","params":{"id":"inner"},"id":"outer","pad":")" + pad, "outer" },
        // Not in the head, given twice, cut off at its end, or not there at all.
        { R"({"method":"app.log","pad":")" + pad + R"(","id":"late"})", "" },
        { R"({"id":"a","id":"b","pad":")" + pad, "" },
        { R"({"method":"app.log","pad":")" + pad.substring(0, 4060) + R"(","id":"cut-off-at-the-end-of-the-head"})", "" },
        { R"(["id","x",")" + pad, "" },
    };
    for (const auto& [head, id] : cases)
    {
        // The 16384 added bytes alone fill the budget, so each text is over it whatever its head
        // holds.
        const auto text = head + juce::String::repeatedString("y", 16384);
        sendText(text);
        EXPECT_EQ(errorCode(lastReply()), "PAYLOAD_TOO_LARGE") << head.substring(0, 60);
        EXPECT_EQ(lastReply()["id"].toString(), id) << head.substring(0, 60);
    }
    EXPECT_TRUE(syncCalls.isEmpty());
}

TEST_F(EnvelopeFixture, LargePrefixAllowsBigWritesOnlyWhenWrittenExactly)
{
    // 1 << 20 is 1048576 bytes, 64 times the ordinary budget. The text qualifies because it starts
    // with exactly {"method":"fs.writeFileAtomic"; below, putting the id first or adding one space
    // after the brace loses the allowance.
    sendText(requestOfSize(R"({"method":"fs.writeFileAtomic","id":"big")", 1 << 20));
    EXPECT_TRUE(replies.isEmpty()); // offloaded
    ASSERT_EQ(laneJobs.size(), 1u);
    runLanesAndPosts();
    EXPECT_EQ(lastReply()["id"].toString(), "big");

    sendText(requestOfSize(R"({"id":"big2","method":"fs.writeFileAtomic")", 1 << 20));
    EXPECT_EQ(errorCode(lastReply()), "PAYLOAD_TOO_LARGE");
    sendText(requestOfSize(R"({ "method":"fs.writeFileAtomic","id":"big3")", 1 << 20));
    EXPECT_EQ(errorCode(lastReply()), "PAYLOAD_TOO_LARGE");
    EXPECT_TRUE(laneJobs.empty());

    // The budget follows the method that runs: a second "method" never gets
    // the large budget for another method.
    const auto dispatched = syncCalls.size();
    // The opening earns the large budget, so this text is read in full and then refused for its
    // second "method", not for its size.
    sendText(requestOfSize(R"({"method":"fs.writeFileAtomic","id":"big4","method":"fs.writeFile")", 1 << 20));
    EXPECT_EQ(errorMessage(lastReply()), R"(Bridge request gives "method" more than once.)");
    EXPECT_TRUE(laneJobs.empty());
    EXPECT_EQ(syncCalls.size(), dispatched);
}

TEST_F(EnvelopeFixture, BadInputIsReadLeniently)
{
    // No argument at all and an argument that is not a string get the same bare text, without an
    // envelope, as there is no id to answer under.
    envelope->handleBridgeMessage({}, collect(), {}, {});
    envelope->handleBridgeMessage(juce::Array<juce::var> { 42 }, collect(), {}, {});
    EXPECT_EQ(replies, (juce::StringArray { "error: no message", "error: no message" }));

    // Valid JSON that is no proper request still gets an ordinary reply: non-text methods and ids
    // are turned into text, and null or missing ones into an empty string. Just the start of each
    // reply is compared, because the tracks.nope result is a snapshot reference whose path the
    // test does not fix.
    const std::pair<const char*, const char*> cases[] = {
        { "[1,2]", R"({"id":"","result":"error: unknown method: "})" },
        { "5", R"({"id":"","result":"error: unknown method: "})" },
        { R"({"method":5,"id":6})", R"({"id":"6","result":"error: unknown method: 5"})" },
        { R"({"method":"tracks.nope","id":null})", R"({"id":"","result":{"resourcePath":)" },
        { R"({"method":["a"],"id":{"x":1}})", R"({"id":"{\"x\":1}","result":"error: unknown method: [\"a\"]"})" },
    };
    for (const auto& [text, expected] : cases)
    {
        sendText(text);
        EXPECT_TRUE(replies[replies.size() - 1].startsWith(expected)) << text << " -> " << replies[replies.size() - 1];
    }
}

TEST_F(EnvelopeFixture, TextThatIsNotARequestIsRefusedWithItsIdAndChangesNothing)
{
    // At 100000 characters this is far over the ordinary budget, so the cases using it open with
    // the fs.writeFileAtomic prefix; otherwise they would stop at the size check and not reach the
    // JSON reader.
    const auto deep = juce::String::repeatedString("[", 50000) + juce::String::repeatedString("]", 50000);
    const auto large = requestOfSize(R"({"method":"fs.writeFileAtomic","id":"big","method":"tracks.create")", 20000);
    const juce::String notJson = "Bridge request is not valid JSON: ";
    struct Case
    {
        juce::String text;
        juce::String id;
        juce::String message;
    };
    // The id is recovered even where the JSON is broken, also when it stands after the fault, as
    // "late" does; if it is given twice it is left empty. Columns count from 1 and point at the
    // offending character: in the second case the first bracket is at column 41, so column 552 is
    // the 512th bracket, which with the enclosing object would open level 513.
    const Case cases[] = {
        // Brackets hidden in single quotes, too deep for any recursive reader.
        { R"({"method":"fs.writeFileAtomic","id":"q","params":['"', )" + deep + R"(, '"']})", "q",
          notJson + "expected a JSON value at line 1, column 51" },
        { R"({"method":"fs.writeFileAtomic","params":)" + deep + R"(,"id":"late"})", "late",
          notJson + "nesting deeper than 512 levels at line 1, column 552" },
        { R"({"method":"app.log","id":"nul","params":{"message":"a\u0000b"}})", "nul",
          notJson + "\\u0000 is not allowed in a string at line 1, column 54" },
        { R"({"id":12345678901234567890,"method":'app.log'})", "12345678901234567890",
          notJson + "expected a JSON value at line 1, column 37" },
        { "not json", "", notJson + "expected a JSON value at line 1, column 1" },
        { "", "", notJson + "no JSON value at line 1, column 1" },
        { R"({"id":"a","id":"b","params":'x'})", "", notJson + "expected a JSON value at line 1, column 29" },
        // A repeated "method" or "id" would be read one way here and another way elsewhere.
        { R"({"method":"app.log","id":"m","method":"tracks.create"})", "m",
          R"(Bridge request gives "method" more than once.)" },
        { R"({"method":"app.log","id":"a","id":"b"})", "", R"(Bridge request gives "id" more than once.)" },
        { large, "big", R"(Bridge request gives "method" more than once.)" },
    };
    for (const auto& c : cases)
    {
        const auto label = c.text.substring(0, 80);
        sendText(c.text);
        // The list is emptied after each case, so this proves exactly one reply per text.
        ASSERT_EQ(replies.size(), 1) << label;
        EXPECT_EQ(lastReply()["id"].toString(), c.id) << label;
        EXPECT_EQ(errorCode(lastReply()), "VALIDATION") << label;
        EXPECT_EQ(errorMessage(lastReply()), c.message) << label;
        replies.clear();
    }

    // Refused before anything else: nothing dispatched, queued or registered.
    EXPECT_TRUE(syncCalls.isEmpty());
    EXPECT_TRUE(laneJobs.empty());
    EXPECT_TRUE(registry.isEmpty());
    EXPECT_EQ(timerStarts, 0);
    EXPECT_EQ(currentId, "");

    // A plug-in window is refused the same way, and a closed one gets nothing.
    const BridgeEnvelope::SourceAlive open = [] { return true; };
    sendText(R"({"id":"w","method":'x'})", "insert-1", open);
    EXPECT_EQ(lastReply()["id"].toString(), "w");
    sendText(R"({"id":"w","method":'x'})", "insert-1", [] { return false; });
    EXPECT_EQ(replies.size(), 1);

    // Within the nesting limit a deep request is served.
    send("test.echo", "s", JsonReader::parse(juce::String::repeatedString("[", 511) + juce::String::repeatedString("]", 511)));
    // The request object is level 1 and the 511 arrays take levels 2 to 512, the deepest the
    // reader accepts.
    EXPECT_EQ(lastReply()["id"].toString(), "s");
}

TEST_F(EnvelopeFixture, IdsComeBackAsTheCallerWroteThem)
{
    // The id is the token as written, not a value read and printed again: 1.50 keeps its zero, 20
    // digits survive where a double would round them, and the object keeps the space after its
    // colon. Strings are the exception, as their escapes are decoded, and null becomes an empty
    // id.
    const std::pair<const char*, const char*> cases[] = {
        { R"("r-1")", "r-1" },
        { "12345678901234567890", "12345678901234567890" },
        { "1.50", "1.50" },
        { "-0", "-0" },
        { "1e400", nullptr }, // not a number a double holds: refused as not JSON, without an id
        { "true", "true" },
        { "null", "" },
        { R"({"x": 1})", R"({"x": 1})" },
        { R"("\ud83c\udfb5")", "\xf0\x9f\x8e\xb5" },
    };
    for (const auto& [token, id] : cases)
    {
        sendText(juce::String(R"({"method":"app.log","id":)") + token + "}");
        const auto reply = lastReply();
        if (id == nullptr)
        {
            EXPECT_EQ(errorCode(reply), "VALIDATION") << token;
            EXPECT_EQ(reply["id"].toString(), "") << token;
            continue;
        }
        EXPECT_EQ(reply["id"].toString(), juce::String::fromUTF8(id)) << token;
        EXPECT_EQ(reply["result"].toString(), "error: unknown method: app.log") << token;
    }

    // Registered under the same text, so the pending report names it as sent.
    asyncMethods = { "test.later" };
    sendText(R"({"method":"test.later","id":12345678901234567890})");
    // The entry is still there to be found because the test never calls the completion the fake
    // has stored.
    EXPECT_NE(registry.find("12345678901234567890"), nullptr);
}

TEST_F(EnvelopeFixture, RepliesAreWellFormedUtf8)
{
    // An escaped surrogate pair becomes one four-byte character, while each lone half becomes
    // U+FFFD, the bytes EF BF BD.
    send("test.echo", "s", JsonReader::parse(R"(["\ud83c\udfb5", "\ud83c", "\udfb5x"])"));
    EXPECT_EQ(JsonWriter::toCompact(lastReply()["result"]),
              juce::String::fromUTF8("[\"\xf0\x9f\x8e\xb5\",\"\xef\xbf\xbd\",\"\xef\xbf\xbdx\"]"));

    // Texts that reach a result with halves of surrogates in them (JUCE's own
    // reader makes such) are served as characters and U+FFFD.
    send("test.echo", "h", juce::String(juce::CharPointer_UTF8("\xed\xa0\xbc\xed\xbe\xb5|\xed\xa0\xbc")));
    // The input held each surrogate half as three bytes of its own, which UTF-8 forbids. The raw
    // reply is checked here because parsing it first could hide bad bytes.
    const auto& text = replies[replies.size() - 1];
    const auto* p = reinterpret_cast<const unsigned char*>(text.toRawUTF8());
    const auto* end = p + text.getNumBytesAsUTF8();
    // wellFormedLength gives the length of the sequence at p, and the loop steps by it. The
    // assertion must end the test on a result of 0, since p would otherwise stay where it is and
    // the loop would not finish.
    for (int length = 0; p < end; p += length)
        ASSERT_GT(length = Utf8Sequence::wellFormedLength(p, end), 0) << text;
    EXPECT_EQ(lastReply()["result"].toString(), juce::String::fromUTF8("\xf0\x9f\x8e\xb5|\xef\xbf\xbd"));
}

TEST_F(EnvelopeFixture, ResultsAreShapedBeforeSerialising)
{
    // A result of 15360 bytes of JSON, quotes included, stays inline. One byte more is replaced by
    // an object that reports the size.
    send("test.bytes", "a", juce::JSON::parse(R"({"n":15360})"));
    EXPECT_TRUE(lastReply()["result"].isString());
    send("test.bytes", "b", juce::JSON::parse(R"({"n":15361})"));
    EXPECT_EQ((int) lastReply()["result"]["byteSize"], 15361);
    // This result is tiny but still goes to the store: for some methods the name decides, not the
    // size. The stored text is JSON, so the string keeps its quotes.
    send("tracks.getAll", "c");
    ASSERT_TRUE(SnapshotStore::isReference(lastReply()["result"]));
    EXPECT_EQ(store.lookup(lastReply()["result"]["resourcePath"].toString()),
              juce::String(R"("error: unknown tracks method: tracks.getAll")"));
}

TEST_F(EnvelopeFixture, WindowGatesRefuseWhatTheWindowMayNotCall)
{
    const BridgeEnvelope::SourceAlive open = [] { return true; };
    // A source without a known # key is treated as a plug-in window, here that of insert-42.
    send("tracks.create", "p1", {}, "insert-42", open);
    EXPECT_EQ(errorCode(lastReply()), "UNSUPPORTED");
    EXPECT_EQ(errorMessage(lastReply()), "This command is not available from a plugin window.");
    EXPECT_EQ(lastReply()["id"].toString(), "p1");

    // Reads and changes that reach beyond the window's own insert never get to a dispatcher.
    for (const auto* method : { "inserts.getById", "inserts.getNoteNames", "inserts.setKeyInput", "instruments.installContent" })
    {
        send(method, "r", juce::JSON::parse(R"({"insertId":"insert-42","id":"x"})"), "insert-42", open);
        EXPECT_EQ(errorMessage(lastReply()), "This command is not available from a plugin window.") << method;
    }
    EXPECT_TRUE(syncCalls.isEmpty());

    send("tracks.getAll", "p2", {}, "insert-42", open);
    EXPECT_TRUE(SnapshotStore::isReference(lastReply()["result"]));
    // The last field is empty because currentId is not set for requests from secondary windows.
    EXPECT_TRUE(syncCalls.contains("tracks.getAll|insert-42|"));

    // A MIDI tool key naming another tool is a plug-in window key.
    send("midiToolWindow.getState", "t1", {}, "#midi-tool-window:other", open);
    EXPECT_EQ(errorMessage(lastReply()), "This command is not available from a plugin window.");
    send("midiToolWindow.getState", "t2", {}, "#midi-tool-window:eventList", open);
    EXPECT_EQ(lastReply()["result"].toString(), "error: unknown method: midiToolWindow.getState");
    // The method itself is allowed for this window; it is the params that fail, since the fixture
    // reports "7" as the editor's track.
    send("midiToolWindow.request", "t3", juce::JSON::parse(R"({"trackId":"8"})"), "#midi-tool-window:eventList", open);
    EXPECT_EQ(errorMessage(lastReply()), "trackId must name the MIDI editor window's own track");

    send("midiEditorWindow.ready", "e1", juce::JSON::parse(R"({"trackId":"7"})"), "#midi-editor-window", open);
    EXPECT_EQ(lastReply()["result"].toString(), "error: unknown method: midiEditorWindow.ready");
    send("tracks.create", "e2", {}, "#midi-editor-window", open);
    EXPECT_EQ(errorMessage(lastReply()), "This command is not available from the MIDI editor window.");

    send("app.log", "a1", {}, "#automation-window", open);
    EXPECT_EQ(lastReply()["result"].toString(), "error: unknown method: app.log");
    send("tracks.getAll", "a2", {}, "#automation-window", open);
    EXPECT_EQ(errorMessage(lastReply()), "This command is not available from the Automation window.");

    // Secondary requests are never registered.
    EXPECT_TRUE(registry.isEmpty());
    EXPECT_EQ(timerStarts, 0);
}

TEST_F(EnvelopeFixture, ClosedSecondaryWindowsGetNothing)
{
    // Captured by reference below, so changing it later changes what the envelope sees when it
    // asks again.
    bool windowOpen = false;
    const BridgeEnvelope::SourceAlive alive = [&] { return windowOpen; };
    send("tracks.getAll", "x", {}, "insert-1", alive);
    // Even the plain "no message" answer is withheld from a closed window.
    envelope->handleBridgeMessage({}, collect(), "insert-1", alive);
    EXPECT_TRUE(replies.isEmpty());
    EXPECT_TRUE(syncCalls.isEmpty());

    // The window closes while its offloaded request runs.
    windowOpen = true;
    // The request is accepted while the window is open and waits in laneJobs. The liveness check
    // has to be repeated when the result arrives, not just on receipt.
    send("auth.getStoredState", "y", {}, "insert-1", alive);
    windowOpen = false;
    runLanesAndPosts();
    EXPECT_TRUE(replies.isEmpty());
}

TEST_F(EnvelopeFixture, MainPageRequestsAreRegisteredUntilAnswered)
{
    // An offloaded method stays unanswered until the queues are run, which leaves time to inspect
    // its registry entry.
    send("fs.writeFile", "w1");
    EXPECT_EQ(timerStarts, 1);
    ASSERT_NE(registry.find("w1"), nullptr);
    EXPECT_EQ(registry.find("w1")->lane, "localIo");
    EXPECT_NE(registry.find("w1")->jobState, nullptr);
    runLanesAndPosts();
    EXPECT_EQ(replies.size(), 1);
    EXPECT_TRUE(registry.isEmpty());

    // An empty id is answered but not registered.
    send("app.log", "");
    EXPECT_EQ(replies.size(), 2);
    EXPECT_TRUE(registry.isEmpty());
    // The timer start belongs to registration, so the request without an id adds none to the one
    // made for w1.
    EXPECT_EQ(timerStarts, 1);
}

TEST_F(EnvelopeFixture, CurrentRequestIdIsSetDuringSynchronousDispatchOnly)
{
    // Stands for a request already being dispatched, so the test can tell restoring the old value
    // from merely clearing it.
    currentId = "outer";
    send("app.log", "m1");
    send("app.log", "m2", {}, "#midi-editor-window", [] { return true; });
    // The main-page call sees its own id. The secondary-window call sees an empty one rather than
    // "outer", so its work cannot be put down to the main page's request.
    EXPECT_EQ(syncCalls, (juce::StringArray { "app.log||m1", "app.log|#midi-editor-window|" }));
    EXPECT_EQ(currentId, "outer");

    // Offloaded work runs after the call returned: the id is not set there.
    send("fs.readFile", "f1");
    runLanesAndPosts();
    EXPECT_EQ(syncCalls[2], "fs.readFile||outer");
}

TEST_F(EnvelopeFixture, AsynchronousResultsAreShapedAndDroppedAfterTeardown)
{
    asyncMethods = { "regions.timeStretch", "session.hydrate" };
    send("regions.timeStretch", "j1");
    send("session.hydrate", "j2");
    EXPECT_TRUE(replies.isEmpty());
    ASSERT_EQ(asyncCompletions.size(), 2u);

    // An error text from an asynchronous method takes the same shaping path as a success.
    asyncCompletions[0](juce::var("error: stretch failed"));
    ASSERT_EQ(replies.size(), 1);
    EXPECT_TRUE(SnapshotStore::isReference(lastReply()["result"])); // every regions. result is a snapshot
    EXPECT_EQ(registry.find("j1"), nullptr);

    teardown = true;
    asyncCompletions[1](juce::var(true));
    EXPECT_EQ(replies.size(), 1);
    // After teardown the completion returns without touching the registry, so the entry for j2
    // stays.
    EXPECT_NE(registry.find("j2"), nullptr);
}

TEST_F(EnvelopeFixture, HeldBackCallsRunAfterTheEditorCall)
{
    // The same flag holds back inserts.create but not tracks.getAll, so a later request can be
    // answered before an earlier one.
    editorCallActive = true;
    send("inserts.create", "i1");
    send("tracks.getAll", "t1");
    ASSERT_EQ(heldBack.size(), 1u);
    EXPECT_EQ(replies.size(), 1); // tracks.getAll answered at once
    EXPECT_EQ(lastReply()["id"].toString(), "t1");

    // Still inside an editor call when it first runs: held back again.
    auto first = std::move(heldBack);
    // The call pushes itself onto heldBack again. It runs from a moved-out vector because growing
    // the vector that holds it could destroy the function while it is running.
    first[0]();
    ASSERT_EQ(heldBack.size(), 1u);
    EXPECT_EQ(replies.size(), 1);

    editorCallActive = false;
    currentId = "outer";
    auto second = std::move(heldBack);
    second[0]();
    EXPECT_EQ(lastReply()["id"].toString(), "i1");
    // When it finally runs, a held-back call gets its own id as currentId, as if it had just
    // arrived, and "outer" is put back afterwards.
    EXPECT_EQ(syncCalls[syncCalls.size() - 1], "inserts.create||i1");
    EXPECT_EQ(currentId, "outer");
}

TEST_F(EnvelopeFixture, TeardownRefusesRequestsAndSilencesHeldBackOnes)
{
    // Leaves one request held back and one on a lane before teardown begins, so both kinds of
    // waiting work are covered.
    editorCallActive = true;
    send("session.reset", "held");
    editorCallActive = false;

    send("fs.readFile", "queued");
    teardown = true;

    send("tracks.getAll", "late");
    EXPECT_EQ(errorCode(lastReply()), "SHUTTING_DOWN");
    EXPECT_EQ(errorMessage(lastReply()), "The application is shutting down.");
    EXPECT_EQ(lastReply()["id"].toString(), "late");

    const auto answered = replies.size();
    // Iterating in place works here because editorCallActive is false again: the deferring hook
    // returns false and heldBack cannot grow during the loop.
    for (auto& f : heldBack)
        f();
    runLanesAndPosts(); // the queued lane job finds the flag set and does nothing
    EXPECT_EQ(replies.size(), answered);
    EXPECT_FALSE(syncCalls.contains("session.reset||held"));
    EXPECT_FALSE(syncCalls.contains("fs.readFile||"));
}

TEST_F(EnvelopeFixture, OffloadedMethodsGoToTheirLane)
{
    send("fs.uploadFile", "u");
    send("audio.writePeaksFile", "p");
    send("fs.writeFile", "w");
    ASSERT_EQ(laneJobs.size(), 3u);
    EXPECT_EQ(laneJobs[0].first, 1);
    EXPECT_EQ(laneJobs[1].first, 2);
    EXPECT_EQ(laneJobs[2].first, 0);
    // The entries exist because the jobs have not run; after an answer find would return null and
    // these lines would dereference it.
    EXPECT_EQ(registry.find("u")->lane, "network");
    EXPECT_EQ(registry.find("p")->lane, "longJobs");
}

TEST_F(EnvelopeFixture, LateResultsAfterTheWindowWentAreDropped)
{
    asyncMethods = { "bounce.mix" };
    // Leaves two results outstanding: one in the stored completion, the other in the message the
    // fs.readFile job is to post.
    send("bounce.mix", "b");
    send("fs.readFile", "f");
    auto jobs = std::move(laneJobs);
    for (auto& [lane, job] : jobs)
        job(); // the window destroys its lanes (waiting for their jobs) before the envelope
    envelope.reset();
    // Both late paths now run without an envelope: the completion here and the posted message in
    // the next line. Each must notice that the envelope is gone before using any of its members.
    asyncCompletions[0](juce::var(true));
    runLanesAndPosts();
    EXPECT_TRUE(replies.isEmpty());
}
