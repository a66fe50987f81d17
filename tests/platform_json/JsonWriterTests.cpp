#include "platform/JsonWriter.h"
#include "tests/support/JsonValues.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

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

TEST(JsonWriter, NumbersAreWrittenAsTheFrameworkWritesThem)
{
    // Every magnitude band and its edges, whole numbers, floats widened to
    // double (what meters and peaks carry), signs, zeros and extremes.
    std::vector<double> values { 0.0, -0.0, 1.0, -1.0, 0.5, 0.1, 0.25, 1.0e-5, 1.0e6, 1.0e-3, 1.0e-1, 1.0e-2, 1.0e-4, 10.0, 100.0,
                                 1000.0, 1.0e4, 1.0e5, 999999.5, 2147483647.0, -2147483648.0, 123456.0, 1.0e300, -1.0e-300,
                                 4.9e-324, 1.7976931348623157e308, 0.30000000000000004, 1.0 / 3.0, 2.0 / 3.0, 9.999999999999999e-6 };
    for (double edge : { 1.0e-5, 1.0e-4, 1.0e-3, 1.0e-2, 1.0e-1, 1.0, 10.0, 100.0, 1.0e3, 1.0e4, 1.0e5, 1.0e6 })
        for (double v : { std::nextafter(edge, 0.0), std::nextafter(edge, 1.0e9) })
        {
            values.push_back(v);
            values.push_back(-v);
        }
    std::mt19937_64 random(11);
    for (int i = 0; i < 200000; ++i)
    {
        const auto bits = random();
        double d = 0;
        switch (i % 4)
        {
            case 0: std::memcpy(&d, &bits, sizeof d); break;                                   // any bit pattern
            case 1: d = (double) (float) std::ldexp((double) (bits >> 11), -53 - (int) (bits % 24)); break; // small floats
            case 2: d = std::ldexp((double) (bits >> 11), -53) * std::pow(10.0, (int) (bits % 16) - 8); break;
            default: d = (double) (std::int64_t) (bits >> 40) - (double) (1 << 23); break;      // whole numbers
        }
        if (std::isfinite(d))
            values.push_back(d);
    }
    for (const auto d : values)
        ASSERT_EQ(JsonWriter::toCompact(d), juce::var(d).toString()) << juce::String(d, 20);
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
