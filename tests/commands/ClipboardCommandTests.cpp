// The clipboard rows through a real main window. The display's clipboard is
// shared by every test on it, so this binary runs under the clipboard lock.
#include "AppFixture.h"
#include "tests/support/JsonValues.h"
#include "tests/support/MessageLoop.h"

#include <juce_cryptography/juce_cryptography.h>

using namespace tarnvelle::test;

TEST_F(AppFixture, TheClipboardKeepsTheTextAndAMissingTextEmptiesIt)
{
    EXPECT_EQ(call("clipboard.setText", jsonObject({ { "text", juce::String::fromUTF8("h\xc3\xa9llo") } })), juce::var(true));
    EXPECT_EQ(call("clipboard.getText")["text"].toString(), juce::String::fromUTF8("h\xc3\xa9llo"));

    for (const auto& params : { juce::var(), jsonObject({ { "text", 5 } }) })
    {
        call("clipboard.setText", jsonObject({ { "text", "x" } }));
        EXPECT_EQ(call("clipboard.setText", params), juce::var(true));
        EXPECT_EQ(call("clipboard.getText")["text"].toString(), "");
    }
    EXPECT_EQ(call("clipboard.clear").toString(), "error: unknown method: clipboard.clear");
}

// A copied selection of any size: past the inline budget the text comes as a
// request file, and goes back as a snapshot.
TEST_F(AppFixture, AClipboardTextPastTheInlineBudgetComesAsARequestFileAndGoesBackWhole)
{
    const auto text = juce::String::repeatedString(juce::String::fromUTF8("r\xc3\xa9gion "), 40000);
    const auto contents = juce::JSON::toString(jsonObject({ { "method", "clipboard.setText" }, { "params", jsonObject({ { "text", text } }) } }), true);
    const auto sha = juce::SHA256(contents.toRawUTF8(), contents.getNumBytesAsUTF8()).toHexString();
    const auto written = call("bridge.writeRequestResource", jsonObject({ { "contents", contents }, { "sha256", sha } }));
    ASSERT_TRUE((bool) written["success"]) << juce::JSON::toString(written);
    std::optional<juce::var> answer;
    ASSERT_TRUE(window->tryDispatchAsync("bridge.dispatchResource", jsonObject({ { "resourceFile", written["resourceFile"] } }),
                                         [&answer](const juce::var& r) { answer = r; }, {}));
    runMessageLoopUntil([&] { return answer.has_value(); }, 10000);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, juce::var(true));

    const auto reply = window->prepareBridgeResult("clipboard.getText", call("clipboard.getText"));
    ASSERT_TRUE(reply.hasProperty("resourcePath")) << "a large text goes back as a snapshot";
    EXPECT_EQ(juce::JSON::parse(*window->findBridgeSnapshot(reply["resourcePath"].toString()))["text"].toString(), text);
}
