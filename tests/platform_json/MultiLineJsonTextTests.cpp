// Texts written a bit at a time must be the framework writer's text to the byte:
// the page and the dedupe of the list pushes compare them as they stand.
#include "platform/MultiLineJsonText.h"
#include "tests/support/JsonValues.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using tarnvelle::MultiLineJsonText;

namespace
{
std::string written(const juce::var& value, int indent = 0)
{
    std::string out;
    MultiLineJsonText::appendValue(out, value, indent);
    return out;
}
} // namespace

TEST(MultiLineJsonText, EveryKindOfValueIsTheFrameworksText)
{
    using tarnvelle::test::jsonObject;
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // Numbers at the edges of the framework's formats, several of them twice
    // and some that share a slot of the kept texts, so a kept text is never
    // written for another value.
    const juce::Array<juce::var> numbers { 0.0, -0.0, 1.0, -3.0, 0.5, 0.1, 1.0e-5, 1.00001e-5, 1.0e-9, 999999.0, 1.0e6,
                                           -1.0e6, 123456.789, 1.0e300, 3.5, 3.5000000000000004, -4.25, 6.0, 0.0,
                                           -0.0, 3.5, 3.5000000000000004, 2147483647.0, -2147483649.0, nan, inf, -inf,
                                           (float) -4.3f, (double) (float) 0.3f };
    const juce::Array<juce::var> texts {
        "", "plain", "quote \" backslash \\ slash /", "\a\b\f\t\r\n", juce::String::charToString(1),
        juce::String::charToString(127), juce::String::fromUTF8("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb9"),
    };
    juce::Array<juce::var> nestedList { juce::var(juce::Array<juce::var> {}), juce::var(new juce::DynamicObject()),
                                        juce::var(juce::Array<juce::var> { 1, juce::var(juce::Array<juce::var> { 2 }) }) };
    const auto nested = jsonObject({ { "list", juce::var(nestedList) },
                                     { "inner", jsonObject({ { "x", 1 }, { "empty", jsonObject({}) } }) } });
    nested.getDynamicObject()->setProperty(juce::String::fromUTF8("n\xc3\xa4me \"q\""), true);
    const juce::var values[] = { juce::var(), juce::var::undefined(), true, false, 0, -7, (juce::int64) 1 << 40,
                                 -((juce::int64) 1 << 62), juce::var(numbers), juce::var(texts), nested,
                                 juce::var(juce::Array<juce::var> {}), jsonObject({}), juce::var(nestedList) };
    for (const auto& value : values)
        EXPECT_EQ(written(value), juce::JSON::toString(value).toStdString()) << juce::JSON::toString(value);
    for (const auto& number : numbers)
        EXPECT_EQ(written(number), juce::JSON::toString(number).toStdString()) << (double) number;
}

TEST(MultiLineJsonText, AValueWrittenAtAnIndentIsItsTextInsideTheWhole)
{
    // The third level of a list of lists: its lines carry six spaces.
    const auto inner = tarnvelle::test::jsonObject({ { "a", juce::var(juce::Array<juce::var> { 1, 2 }) }, { "b", "x" } });
    const juce::var whole(juce::Array<juce::var> { juce::var(juce::Array<juce::var> { juce::var(juce::Array<juce::var> { inner }) }) });
    const auto text = juce::JSON::toString(whole).toStdString();
    const auto written6 = written(inner, 6);
    EXPECT_NE(text.find("\r\n      " + written6 + "\r\n"), std::string::npos) << text << "\n" << written6;
}
