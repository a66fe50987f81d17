// The checked reading of request parameters: what each kind accepts, what
// it refuses and with which message, defaults for absent and null values,
// timeline positions and durations, and canonical ids.
#include "requests/RequestParameters.h"
#include "tests/support/JsonValues.h"

#include <gtest/gtest.h>

#include <limits>

using tarnvelle::requests::RequestParameters;
using tarnvelle::test::errorCode;
using tarnvelle::test::errorMessage;

namespace
{
// These tests wrap a parsed JSON request in a RequestParameters object, read values from it by
// name and then look at what it refused. A reader method returns the usable value or a fallback,
// and a refused value is recorded in the object instead of being thrown, so the read has to come
// before the check of refusal(). Because the first refusal is kept, the table tests build a new
// object for each row. The last test checks the id rule, a free function that needs no request.
juce::var parse(const char* json)
{
    return juce::JSON::parse(juce::String(json));
}

// These two stand for an open end. With one of them as a bound the message names only the other
// side, "at least" or "at most"; with two real bounds it says "between".
constexpr double lowest = std::numeric_limits<double>::lowest();
constexpr double highest = std::numeric_limits<double>::max();
} // namespace

TEST(RequestParameters, NumbersAcceptNumbersAndNumericTextAndRefuseEverythingElseByName)
{
    struct Case
    {
        const char* json;
        double min, max;
        double expected;  // the value read, or the default 7 when refused or absent
        const char* refusal;
    };
    // A value must first be a finite number and only then lie in range, so 1e400, which parses to
    // infinity, gets the "finite" message and not a range message. Text is read as a decimal
    // number with outer spaces ignored; hexadecimal, NaN and trailing letters are refused. Bounds
    // are inclusive: 10 passes in 0 to 10. Absent and null give the default without a refusal.
    const Case cases[] = {
        { R"({"v": 5})", lowest, highest, 5.0, "" },
        { R"({"v": -2.5})", lowest, highest, -2.5, "" },
        { R"({"v": "480"})", lowest, highest, 480.0, "" },
        { R"({"v": " 1.5e3 "})", lowest, highest, 1500.0, "" },
        { R"({})", lowest, highest, 7.0, "" },
        { R"({"v": null})", lowest, highest, 7.0, "" },
        { R"({"v": "12abc"})", lowest, highest, 7.0, "v must be a finite number" },
        { R"({"v": ""})", lowest, highest, 7.0, "v must be a finite number" },
        { R"({"v": "0x10"})", lowest, highest, 7.0, "v must be a finite number" },
        { R"({"v": "NaN"})", lowest, highest, 7.0, "v must be a finite number" },
        { R"({"v": "inf"})", lowest, highest, 7.0, "v must be a finite number" },
        { R"({"v": 1e400})", lowest, highest, 7.0, "v must be a finite number" },
        { R"({"v": "1e400"})", lowest, highest, 7.0, "v must be a finite number" },
        { R"({"v": true})", lowest, highest, 7.0, "v must be a finite number" },
        { R"({"v": {"a": 1}})", lowest, highest, 7.0, "v must be a finite number" },
        { R"({"v": [1]})", lowest, highest, 7.0, "v must be a finite number" },
        { R"({"v": -1})", 0.0, 10.0, 7.0, "v must be between 0 and 10" },
        { R"({"v": 10.5})", 0.0, 10.0, 7.0, "v must be between 0 and 10" },
        { R"({"v": 10})", 0.0, 10.0, 10.0, "" },
        { R"({"v": -1})", 0.0, highest, 7.0, "v must be at least 0" },
        { R"({"v": 1e308})", lowest, 1.0e9, 7.0, "v must be at most 1000000000" },
    };
    for (const auto& c : cases)
    {
        RequestParameters p(parse(c.json));
        EXPECT_EQ(p.number("v", 7.0, c.min, c.max), c.expected) << c.json;
        EXPECT_EQ(errorMessage(p.refusal()), juce::String(c.refusal)) << c.json;
        // An empty refusal text in the row means no error at all, so both the message and the code
        // must be empty.
        EXPECT_EQ(errorCode(p.refusal()), juce::String(*c.refusal != 0 ? "VALIDATION" : "")) << c.json;
    }
}

TEST(RequestParameters, IntegersDropTheFractionAndNeverConvertOutOfRange)
{
    struct Case
    {
        const char* json;
        int expected, clamped;
        const char* refusal;
    };
    // The fraction is cut towards zero, so -2.9 becomes -2 and not -3. The range has to be judged
    // while the value is still a double, since converting 1e12 to int is undefined in C++. The
    // strict read then returns its default -1, the clamped one the nearest bound, 100. Text that
    // is no number has no nearest bound, so both give -1.
    const Case cases[] = {
        { R"({"v": 2.9})", 2, 2, "" },
        { R"({"v": -2.9})", -2, -2, "" },
        { R"({"v": "7"})", 7, 7, "" },
        { R"({"v": 1e12})", -1, 100, "v must be between -100 and 100" },
        { R"({"v": -1e300})", -1, -100, "v must be between -100 and 100" },
        { R"({"v": "x"})", -1, -1, "v must be a finite number" },
    };
    for (const auto& c : cases)
    {
        RequestParameters strict(parse(c.json));
        EXPECT_EQ(strict.integer("v", -1, -100, 100), c.expected) << c.json;
        EXPECT_EQ(errorMessage(strict.refusal()), juce::String(c.refusal)) << c.json;
        // A second object, so that the refusal left by the strict read cannot influence this one.
        RequestParameters lenient(parse(c.json));
        EXPECT_EQ(lenient.clampedInteger("v", -1, -100, 100), c.clamped) << c.json;
    }

    RequestParameters full(parse(R"({"v": 1e12})"));
    // Without explicit bounds the limits of int apply and appear in the message.
    full.integer("v", 0);
    EXPECT_EQ(errorMessage(full.refusal()), "v must be between -2147483648 and 2147483647");
}

TEST(RequestParameters, TextsFlagsAndRawValues)
{
    RequestParameters p(parse(R"({"s": "abc", "n": 100, "d": 100.0, "o": {"a": 1}, "a": [1], "z": null})"));
    EXPECT_EQ(p.text("s"), "abc");
    EXPECT_EQ(p.text("n"), "100");
    // The number keeps its decimal form as text, so 100 and 100.0 give different strings.
    EXPECT_EQ(p.text("d"), "100.0");
    EXPECT_EQ(p.text("z", "fallback"), "fallback");
    EXPECT_EQ(p.text("missing", "fallback"), "fallback");
    // This must come before the object "o" is read, as that read leaves a refusal which stays for
    // the life of p.
    EXPECT_FALSE(p.refused());
    EXPECT_EQ(p.text("o", "fallback"), "fallback");
    EXPECT_EQ(errorMessage(p.refusal()), "o must be a string");
    p.text("a");
    EXPECT_EQ(errorMessage(p.refusal()), "o must be a string") << "the first refusal is kept";

    RequestParameters flags(parse(R"({"t": true, "one": 1, "word": "false", "yes": "yes", "map": {}})"));
    EXPECT_TRUE(flags.flag("t"));
    EXPECT_TRUE(flags.flag("one"));
    // The default is true here, so a false result shows that the word itself was read.
    EXPECT_FALSE(flags.flag("word", true));
    EXPECT_TRUE(flags.flag("missing", true));
    EXPECT_FALSE(flags.refused());
    // "yes" is refused and the default true comes back; the result alone would look like
    // acceptance, which is why the message is checked next.
    EXPECT_TRUE(flags.flag("yes", true));
    EXPECT_EQ(errorMessage(flags.refusal()), "yes must be true or false");

    RequestParameters anything(parse(R"({"o": {"a": 1}, "inf": 1e400, "text": "fast"})"));
    EXPECT_EQ(anything.value("o").getProperty("a", {}).toString(), "1");
    // anyNumber lets infinity through where number() refuses it, but text that is not numeric is
    // still refused.
    EXPECT_TRUE(std::isinf(anything.anyNumber("inf", 0.0)));
    EXPECT_FALSE(anything.refused());
    anything.anyNumber("text", 0.0);
    EXPECT_EQ(errorMessage(anything.refusal()), "text must be a finite number");

    // A request that is an array has no named members, so each name counts as absent: the default
    // is returned and nothing is refused.
    RequestParameters notAnObject(parse("[1, 2]"));
    EXPECT_EQ(notAnObject.number("v", 3.0), 3.0);
    EXPECT_FALSE(notAnObject.refused());
}

TEST(RequestParameters, NestedObjectsAreNamedByTheirPath)
{
    // The second argument is the place of this object in the request; it is joined to the member
    // name with a dot in messages.
    RequestParameters entry(parse(R"({"startTicks": "soon"})"), "moves[2]");
    entry.number("startTicks", 0.0);
    EXPECT_EQ(errorMessage(entry.refusal()), "moves[2].startTicks must be a finite number");
}

TEST(RequestParameters, PositionsComeFromTicksOrMillisAndStayOnTheTimeline)
{
    const auto secondsToTicks = [](double seconds) { return seconds * 1920.0; }; // 120 BPM
    struct Case
    {
        const char* json;
        double min, expected;
        const char* refusal;
    };
    // Ticks win when they are not zero; zero falls back to the milliseconds, so 500 ms gives 0.5 *
    // 1920 = 960. Negative milliseconds are raised to the minimum, while ticks below it are
    // refused. The last row shows that the milliseconds are checked even when the ticks would win.
    // 9e10 ms passes the limit for milliseconds, but becomes 1.728e11 ticks, past the limit of
    // 1e9.
    const Case cases[] = {
        { R"({"startTicks": 0, "startMillis": 500})", 0.0, 960.0, "" },
        { R"({"startTicks": 480, "startMillis": 500})", 0.0, 480.0, "" },
        { R"({"startMillis": -5})", 0.0, 0.0, "" },
        { R"({})", 0.0, 0.0, "" },
        { R"({"startTicks": -5})", -1.0e9, -5.0, "" },
        { R"({"startTicks": -5})", 0.0, 0.0, "startTicks must be between 0 and 1000000000" },
        { R"({"startTicks": 1e15})", 0.0, 0.0, "startTicks must be between 0 and 1000000000" },
        { R"({"startTicks": 1e400})", 0.0, 0.0, "startTicks must be a finite number" },
        { R"({"startMillis": 1e308})", 0.0, 0.0, "startMillis must be at most 100000000000" },
        { R"({"startMillis": 9e10})", 0.0, 0.0, "startMillis lies beyond the end of the timeline" },
        { R"({"startTicks": 480, "startMillis": "later"})", 0.0, 0.0, "startMillis must be a finite number" },
    };
    for (const auto& c : cases)
    {
        RequestParameters p(parse(c.json));
        EXPECT_DOUBLE_EQ(p.ticks("startTicks", "startMillis", secondsToTicks, c.min), c.expected) << c.json;
        EXPECT_EQ(errorMessage(p.refusal()), juce::String(c.refusal)) << c.json;
    }
}

TEST(RequestParameters, DurationsPreferPresentTicksAndKeepNegativeValues)
{
    const auto ticksToSeconds = [](double ticks) { return ticks / 1920.0; };
    struct Case
    {
        const char* json;
        double expected;
        const char* refusal;
    };
    // Here presence decides, not a non-zero value. Ticks are converted through seconds: 960 / 1920
    // = 0.5 s, so 500 ms. A negative tick value comes back as it is, -1 and not about -0.52 ms.
    // Ticks that cannot be read are refused, with no fallback to the 9 ms beside them.
    const Case cases[] = {
        { R"({"fadeInTicks": -1, "fadeInMs": 9})", -1.0, "" },
        { R"({"fadeInTicks": 960})", 500.0, "" },
        { R"({"fadeInMs": 250})", 250.0, "" },
        { R"({})", -1.0, "" },
        { R"({"fadeInMs": 1e308})", -1.0, "fadeInMs must be between -100000000000 and 100000000000" },
        { R"({"fadeInTicks": 1e308})", -1.0, "fadeInTicks must be between -1000000000 and 1000000000" },
        { R"({"fadeInTicks": "x", "fadeInMs": 9})", -1.0, "fadeInTicks must be a finite number" },
    };
    for (const auto& c : cases)
    {
        RequestParameters p(parse(c.json));
        EXPECT_DOUBLE_EQ(p.durationMillis("fadeInTicks", "fadeInMs", ticksToSeconds, -1.0), c.expected) << c.json;
        EXPECT_EQ(errorMessage(p.refusal()), juce::String(c.refusal)) << c.json;
    }
}

TEST(RequestParameters, CanonicalIdsArePositiveIntegersWrittenOneWay)
{
    // The last one is 2^63 - 1, the largest signed 64-bit integer. One more is in the refused list
    // below.
    for (auto id : { "1", "100", "999", "9223372036854775807" })
        EXPECT_TRUE(tarnvelle::requests::isCanonicalId(id)) << id;
    // Refusing signs, spaces, leading zeros and exponents leaves one spelling for each number, so
    // two ids can be compared as plain text.
    for (auto id : { "", "0", "007", " 100", "100 ", "-1", "+1", "1e3", "100.0", "t1", "999abc", "0x10", "NaN",
                     "9223372036854775808", "99999999999999999999" })
        EXPECT_FALSE(tarnvelle::requests::isCanonicalId(id)) << id;
}
