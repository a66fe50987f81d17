// The clipboard rows through a real main window. The display's clipboard is
// shared by every test on it, so this binary runs under the clipboard lock.
#include "AppFixture.h"
#include "tests/support/JsonValues.h"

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
