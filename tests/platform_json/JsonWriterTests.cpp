#include "platform/JsonWriter.h"
#include "tests/support/JsonValues.h"

#include <gtest/gtest.h>

using tarnvelle::JsonWriter;

namespace
{
juce::var sample()
{
    juce::Array<juce::var> list { 1, 2.5, "x" };
    return tarnvelle::test::jsonObject({ { "b", 1 }, { "a", juce::var(list) }, { "c", tarnvelle::test::jsonObject({ { "d", true } }) }, { "e", juce::var() } });
}
} // namespace

TEST(JsonWriter, ThreeLayoutsKeepInsertionOrder)
{
    EXPECT_EQ(JsonWriter::toCompact(sample()), R"({"b":1,"a":[1,2.5,"x"],"c":{"d":true},"e":null})");
    EXPECT_EQ(JsonWriter::toOneLine(sample()), R"({"b": 1, "a": [1, 2.5, "x"], "c": {"d": true}, "e": null})");
    EXPECT_EQ(JsonWriter::toMultiLine(tarnvelle::test::jsonObject({ { "a", juce::var(juce::Array<juce::var> { 1 }) } })),
              "{\r\n  \"a\": [\r\n    1\r\n  ]\r\n}");
    EXPECT_EQ(JsonWriter::toCompact(juce::var(juce::Array<juce::var>())), "[]");
    EXPECT_EQ(JsonWriter::toMultiLine(juce::var(new juce::DynamicObject())), "{}");
}

TEST(JsonWriter, StringsAreRawUtf8WithValidEscapes)
{
    const auto text = juce::String::fromUTF8("h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5");
    EXPECT_EQ(JsonWriter::toCompact(text), "\"" + text + "\"");
    EXPECT_EQ(JsonWriter::utf8Size(JsonWriter::toCompact(text)), 2 + 1 + 2 + 1 + 3 + 1 + 4);

    EXPECT_EQ(JsonWriter::toCompact(juce::String("q\"b\\n\nr\rt\tb\bf\f") + juce::String::charToString(7)),
              R"("q\"b\\n\nr\rt\tb\bf\f\u0007")");
    EXPECT_EQ(JsonWriter::toCompact(juce::String::charToString(0x1f)), R"("\u001f")");
}

TEST(JsonWriter, ValuesJsonCannotHoldBecomeNull)
{
    EXPECT_EQ(JsonWriter::toCompact(juce::var()), "null");
    EXPECT_EQ(JsonWriter::toCompact(juce::var::undefined()), "null");
    EXPECT_EQ(JsonWriter::toCompact(std::numeric_limits<double>::infinity()), "null");
    EXPECT_EQ(JsonWriter::toCompact(std::nan("")), "null");
    EXPECT_EQ(JsonWriter::toCompact(juce::var(juce::MemoryBlock("ab", 2))), "null");
    EXPECT_EQ(JsonWriter::toCompact((juce::int64) 1 << 40), "1099511627776");
    EXPECT_EQ(JsonWriter::toCompact(-0.125), "-0.125");
}

TEST(JsonWriter, OutputParsesBackToTheSameValue)
{
    const auto value = tarnvelle::test::jsonObject({ { "text", juce::String::fromUTF8("\xe2\x82\xac\"\\\n") },
                                { "list", juce::var(juce::Array<juce::var> { 1, juce::var(), false }) },
                                { "n", 3.25 } });
    for (auto layout : { JsonWriter::Layout::compact, JsonWriter::Layout::oneLine, JsonWriter::Layout::multiLine })
    {
        const auto parsed = juce::JSON::parse(JsonWriter::toString(value, layout));
        EXPECT_EQ(JsonWriter::toCompact(parsed), JsonWriter::toCompact(value));
    }
}

TEST(JsonWriter, TextThatIsNotUtf8IsNeverWritten)
{
    // Bytes a juce::String can hold: surrogate halves as JUCE's own reader
    // stores them (three bytes each), and a stray byte.
    const std::pair<const char*, const char*> cases[] = {
        { "\xed\xa0\xbc\xed\xbe\xb5", "\xf0\x9f\x8e\xb5" }, // a pair in halves is its character
        { "a\xed\xa0\xbcz", "a\xef\xbf\xbdz" },              // a lone half
        { "\xed\xbe\xb5\xed\xa0\xbc", "\xef\xbf\xbd\xef\xbf\xbd" },
        { "\xe2\x82\xac", "\xe2\x82\xac" },
    };
    for (const auto& [held, written] : cases)
    {
        const auto text = juce::String(juce::CharPointer_UTF8(held));
        EXPECT_EQ(JsonWriter::toCompact(text), "\"" + juce::String::fromUTF8(written) + "\"") << held;
        auto* object = new juce::DynamicObject();
        object->setProperty(text, 1);
        EXPECT_EQ(JsonWriter::toCompact(juce::var(object)), "{\"" + juce::String::fromUTF8(written) + "\":1}") << held;
    }
}
