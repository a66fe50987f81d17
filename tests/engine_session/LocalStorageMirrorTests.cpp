// The local storage mirror: validated before any change, and its entries
// reach a new page's storage byte for byte.
#include "tests/webview/WebViewTestSupport.h"

#include "app/webview/FrontendWebView.h"
#include "engine/LocalStorageMirror.h"

#include <gtest/gtest.h>

namespace
{
// Text that says null parses to a void value, which is how the last row of the case table hands
// apply something that is not an object.
juce::var json(const char* text)
{
    return juce::JSON::parse(juce::String::fromUTF8(text));
}

// Joins the entries in the order getEntries yields them, so a comparison covers order as well as
// content. An empty mirror gives an empty string.
juce::String contents(const LocalStorageMirror& mirror)
{
    juce::StringArray items;
    for (const auto& [key, value] : mirror.getEntries())
        items.add(key + "=" + value);
    return items.joinIntoString(",");
}
} // namespace

TEST(LocalStorageMirror, ReplaceComesBeforeSetAndBadValuesChangeNothing)
{
    struct Case
    {
        const char* params;
        bool accepted;
        const char* after; // starting from a=1,b=2
    };
    // In the first row replace stores k=v and the null in set then removes it; the other order
    // would leave k=v behind. In the sixth row the replace part is valid, but the number 5 in set
    // rejects the whole call, so x=y must not appear. An empty replace clears the mirror, while an
    // object with neither key is refused.
    const Case cases[] = {
        { R"({"replace":{"k":"v"},"set":{"k":null}})", true, "" },
        { R"({"replace":{}})", true, "" },
        { R"({"set":{"absent":null}})", true, "a=1,b=2" },
        { R"({"set":{"b":"3","c":"4","a":null}})", true, "b=3,c=4" },
        { R"({"replace":{"K":"upper","k":"lower"}})", true, "K=upper,k=lower" },
        { R"({"replace":{"x":"y"},"set":{"a":5}})", false, "a=1,b=2" },
        { R"({"set":{"a":"ok","b":true}})", false, "a=1,b=2" },
        { R"({"replace":{"a":null}})", false, "a=1,b=2" },
        { R"({"replace":{"a":{"nested":"x"}}})", false, "a=1,b=2" },
        { R"({"set":"a"})", false, "a=1,b=2" },
        { R"({"set":["a"]})", false, "a=1,b=2" },
        { R"({"replace":{"x":"y"},"set":"a"})", false, "a=1,b=2" },
        { R"({})", false, "a=1,b=2" },
        { R"(null)", false, "a=1,b=2" },
    };

    for (const auto& c : cases)
    {
        // A new mirror for every row, so that no row depends on what an earlier one stored.
        LocalStorageMirror mirror;
        ASSERT_TRUE(mirror.apply(json(R"({"replace":{"a":"1","b":"2"}})")));
        EXPECT_EQ(mirror.apply(json(c.params)), c.accepted) << c.params;
        EXPECT_EQ(contents(mirror), juce::String(c.after)) << c.params;
    }
}

TEST(LocalStorageMirror, ANewPageReadsTheEntriesBackByteForByte)
{
    // Quotes, a backslash, a line separator, a closing script tag and a
    // non-ASCII key: none may break the seed or change on the way.
    const auto tricky = juce::String::fromUTF8("say \"hi\" \\ then\xe2\x80\xa8next </script><b>x");
    auto params = juce::JSON::parse(R"({"replace":{}})");
    // The values are set on the parsed object rather than written into JSON text, so no escaping
    // by hand can alter them. getDynamicObject returns the shared object, so the changes land in
    // params.
    params["replace"].getDynamicObject()->setProperty("tricky", tricky);
    params["replace"].getDynamicObject()->setProperty(juce::String::fromUTF8("sch\xc3\xbcssel"), "1");
    params["replace"].getDynamicObject()->setProperty("Case", "upper");
    params["replace"].getDynamicObject()->setProperty("case", "lower");
    LocalStorageMirror mirror;
    ASSERT_TRUE(mirror.apply(params));

    tarnvelle::test::useWebViewTestHost();
    // The seed script is generated from the mirror here, so apply has to come first.
    tarnvelle::test::RecordingWebView view(tarnvelle::createWebBrowserOptions()
                                               .withEphemeralWebsiteData(true)
                                               .withUserScript(tarnvelle::localStorageSeedScript(mirror.toStringPairs()))
                                               .withNativeIntegrationEnabled()
                                               .withResourceProvider(tarnvelle::test::testPageProvider()));
    view.goToURL(tarnvelle::webview::WebView::getResourceProviderRoot());
    ASSERT_TRUE(tarnvelle::test::pumpUntil([&] { return view.finished == 1; }, 60000));

    const auto read = [&view](const juce::String& key) {
        // Writing the key as JSON gives a quoted and escaped JavaScript string literal, which
        // keeps a non-ASCII key intact inside the script.
        return tarnvelle::test::evaluateAndWait(view, "localStorage.getItem(" + juce::JSON::toString(key) + ")");
    };
    auto value = read("tricky");
    // Stops the test before an empty result is dereferenced.
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->toString(), tricky);
    EXPECT_EQ(value->toString().toUTF8().sizeInBytes(), tricky.toUTF8().sizeInBytes());
    EXPECT_EQ(read(juce::String::fromUTF8("sch\xc3\xbcssel"))->toString(), "1");
    EXPECT_EQ(read("Case")->toString(), "upper");
    EXPECT_EQ(read("case")->toString(), "lower");
    // Four entries: tricky, the non-ASCII key, Case and case. This also fails if the page's
    // storage held anything else.
    EXPECT_EQ((int) *tarnvelle::test::evaluateAndWait(view, "localStorage.length"), 4);
}
