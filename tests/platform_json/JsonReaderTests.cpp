/*
 * Feeds literal JSON texts to the reader and checks the resulting value, the error text with its
 * line and column, and the list of top-level members. Accepted values are mostly compared through
 * JsonWriter's compact form, which shows type, member order and content in one string, so a change
 * in the writer can fail these tests too. Raw values are cut from the source text by rawValueText,
 * so the text has to be kept beside the members read from it. The lenient read, the read that
 * refuses lone surrogates and the scan of broken text are held to different results for similar
 * input, and the last test checks the UTF-8 measure that the string test relies on.
 */
#include "platform/JsonReader.h"
#include "platform/JsonWriter.h"
#include "platform/Utf8Sequence.h"

#include <gtest/gtest.h>

using tarnvelle::JsonReader;
using tarnvelle::JsonWriter;

namespace
{
// Needed wherever a literal holds bytes above 0x7f: juce::String's plain char constructor expects
// ASCII, while fromUTF8 decodes the bytes.
juce::String utf8(const char* bytes)
{
    return juce::String::fromUTF8(bytes);
}

// Arrays nested `depth` deep around a single 0.
juce::String nested(int depth)
{
    // The n-th opening bracket stands at column n, which is what the depth test's expected columns
    // rest on: nested(3) is "[[[0]]]" and its third level opens at column 3.
    return juce::String::repeatedString("[", depth) + "0" + juce::String::repeatedString("]", depth);
}

// Names the exact type held, since a var converts so freely that comparing values would not tell
// an int from an int64 or a double. Arrays are asked for before objects, so the answer for an
// array does not depend on what isObject says of it.
const char* typeOf(const juce::var& v)
{
    if (v.isInt())
        return "int";
    if (v.isInt64())
        return "int64";
    if (v.isDouble())
        return "double";
    if (v.isBool())
        return "bool";
    if (v.isVoid())
        return "void";
    if (v.isString())
        return "string";
    if (v.isArray())
        return "array";
    return v.isObject() ? "object" : "other";
}

// Steps from sequence to sequence by the length each one reports; an empty string passes.
bool isWellFormedUtf8(const juce::String& text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.toRawUTF8());
    const auto* end = p + text.getNumBytesAsUTF8();
    while (p < end)
    {
        const auto length = tarnvelle::Utf8Sequence::wellFormedLength(p, end);
        // Zero means no well-formed sequence starts here. It has to end the walk, because adding
        // it to p would never move on.
        if (length == 0)
            return false;
        p += length;
    }
    return true;
}
} // namespace

TEST(JsonReader, ValuesKeepTheTypesJuceCallersExpect)
{
    struct Case
    {
        const char* text;
        const char* type;
        const char* compact;
    };
    // The int range is symmetric here: -2147483647 is still an int, but -2147483648 is already an
    // int64, although it would fit in 32 bits. A fraction or an exponent makes a double even of a
    // whole number, so 1e2 is written back as 100.0. A number too small for a double is read as
    // 0.0, whereas one too large is an error, as the refusal test below shows.
    const Case cases[] = {
        { R"({"b":1,"a":[1,2.5,"x"],"c":{"d":true},"e":null})", "object",
          R"({"b":1,"a":[1,2.5,"x"],"c":{"d":true},"e":null})" },
        { " \t\r\n[ 1 , {} , [] ]\n", "array", "[1,{},[]]" },
        { "2147483647", "int", "2147483647" },
        { "-2147483647", "int", "-2147483647" },
        { "2147483648", "int64", "2147483648" },
        { "-2147483648", "int64", "-2147483648" },
        { "9223372036854775807", "int64", "9223372036854775807" },
        { "-9223372036854775808", "int64", "-9223372036854775808" },
        { "-0", "int", "0" },
        { "1.0", "double", "1.0" },
        { "1e2", "double", "100.0" },
        { "-2.5E-1", "double", "-0.25" },
        { "1e-400", "double", "0.0" },
        { "\"x\"", "string", "\"x\"" },
        { "true", "bool", "true" },
        { "null", "void", "null" },
    };
    for (const auto& c : cases)
    {
        const auto read = JsonReader::read(c.text);
        ASSERT_FALSE(read.failed()) << c.text << ": " << read.error;
        EXPECT_STREQ(typeOf(read.value), c.type) << c.text;
        EXPECT_EQ(JsonWriter::toCompact(read.value), c.compact) << c.text;
    }

    // Beyond int64 an integer is the nearest double, never a wrapped one.
    const auto huge = JsonReader::parse("12345678901234567890");
    ASSERT_TRUE(huge.isDouble());
    EXPECT_DOUBLE_EQ(static_cast<double>(huge), 12345678901234567890.0);
    // 5e-324 rounds to the smallest positive double, so a reader that flushed such tiny values to
    // zero would fail here.
    EXPECT_GT(static_cast<double>(JsonReader::parse("5e-324")), 0.0);
}

TEST(JsonReader, RepeatedNamesKeepTheFirstPlaceAndTheLastValueAndAreReported)
{
    // The name "a" is written four times, but only two of them are at the top level. The members
    // are listed as a, b, a, in the order written and with the repeat kept, so index 1 is "b" and
    // the last "a" is the one holding [3].
    const juce::String text = R"({"a":1, "b" : {"a":0,"a":2} ,"a":[3]})";
    const auto read = JsonReader::read(text);
    ASSERT_FALSE(read.failed());
    EXPECT_EQ(JsonWriter::toCompact(read.value), R"({"a":[3],"b":{"a":2}})");

    // Only the top level is listed, with each value as written.
    ASSERT_EQ(read.topLevelMembers.size(), 3u);
    EXPECT_EQ(read.occurrencesOf("a"), 2);
    EXPECT_EQ(read.occurrencesOf("b"), 1);
    EXPECT_EQ(read.occurrencesOf("c"), 0);
    EXPECT_EQ(JsonReader::rawValueText(text, read.topLevelMembers[1]), R"({"a":0,"a":2})");
    EXPECT_EQ(JsonReader::rawValueText(text, *read.lastMember("a")), "[3]");

    // This id is beyond int64, so the value read from it is a double that can't hold all twenty
    // digits. The raw text keeps them exactly, and leaves out the spaces on both sides.
    const juce::String request = R"({"method":"x","id":  12345678901234567890 })";
    const auto withId = JsonReader::read(request);
    EXPECT_EQ(JsonReader::rawValueText(request, *withId.lastMember("id")), "12345678901234567890");
    EXPECT_TRUE(JsonReader::read("[1,2]").topLevelMembers.empty());
}

// Members past the first few are found through the reader's index, where a
// wrong place or a lost repeat would show only in larger objects.
TEST(JsonReader, RepeatedNamesInLargeObjectsKeepTheFirstPlaceAndTheLastValue)
{
    // `count` members "m0".."m<count-1>", then the given tail.
    const auto members = [](int count, const juce::String& tail) {
        juce::StringArray parts;
        for (int i = 0; i < count; ++i)
            parts.add("\"m" + juce::String(i) + "\":" + juce::String(i));
        // The tail is joined as ready-made JSON, so one tail may bring several members, repeats or
        // a nested object.
        if (tail.isNotEmpty())
            parts.add(tail);
        return "{" + parts.joinIntoString(",") + "}";
    };
    struct Case
    {
        juce::String text;
        int size;            // distinct members
        const char* name;    // one member to look at
        int place;           // its index
        juce::String value;  // its value as compact JSON
    };
    // In the third case m0 to m14 are followed by m2 again, then n as the sixteenth distinct name,
    // then m2 once more: the size is 16, m2 stays at index 2 and the last value "y" wins. In the
    // last case the escaped and the raw é are one name, so 20 members become 21 and é sits at
    // index 20.
    const Case cases[] = {
        { members(40, R"("m3":"last")"), 40, "m3", 3, R"("last")" },
        { members(40, R"("m39":1,"m0":2,"m39":3)"), 40, "m39", 39, "3" },
        { members(15, R"("m2":"x","n":1,"m2":"y")"), 16, "m2", 2, R"("y")" },     // the index built on the 17th
        { members(20, R"("\u006d5":"escaped")"), 20, "m5", 5, R"("escaped")" },   // a decoded name is the same name
        { members(20, R"("n":{"m1":"inner","m1":"inner2"},"m1":"outer")"), 21, "m1", 1, R"("outer")" },
        { members(20, utf8(R"("\u00e9":1,"é":2)")), 21, "é", 20, "2" },
    };
    for (const auto& c : cases)
    {
        const auto read = JsonReader::read(c.text);
        ASSERT_FALSE(read.failed()) << read.error;
        auto* object = read.value.getDynamicObject();
        ASSERT_NE(object, nullptr);
        const auto& properties = object->getProperties();
        // The texts begin alike and differ in their tails, so a failure prints the end of the
        // text.
        EXPECT_EQ(properties.size(), c.size) << c.text.getLastCharacters(60);
        EXPECT_EQ(properties.indexOf(juce::String::fromUTF8(c.name)), c.place) << c.text.getLastCharacters(60);
        EXPECT_EQ(JsonWriter::toCompact(properties[juce::String::fromUTF8(c.name)]), c.value) << c.text.getLastCharacters(60);
    }

    // A nested object keeps its own members, whatever names its parent uses.
    const auto nestedRead = JsonReader::parse(R"({"a":1,"b":{"a":2,"b":{"a":3}},"a":4})");
    EXPECT_EQ(JsonWriter::toCompact(nestedRead), R"({"a":4,"b":{"a":2,"b":{"a":3}}})");
}

TEST(JsonReader, TooManyMembersOrNamesAreRefusedWhereTheFirstOneTooManyBegins)
{
    // `count` members named "k<prefix><i>" with the value 0, as one line.
    const auto object = [](int count, const char* prefix = "") {
        juce::MemoryOutputStream text;
        text << "{";
        for (int i = 0; i < count; ++i)
            text << (i > 0 ? "," : "") << "\"k" << prefix << i << "\":0";
        text << "}";
        return text.toString();
    };
    // The first error below spells this limit out as 65536, so changing the default means changing
    // that text as well.
    const auto limit = JsonReader::defaultMaximumMembers;
    // The column where member `index` (from 0) begins in object(count).
    const auto columnOf = [&](int index) { return object(index).length() + (index > 0 ? 1 : 0); };

    struct Case
    {
        juce::String text;
        int maximumMembers;
        juce::String error;
    };
    // In the fifth case six members share three names, so neither limit is passed. In the last one
    // kb0 is the fourth distinct name: the first object is 25 characters long, and the bracket
    // before it, the comma and brace after it put that name at column 29.
    const Case cases[] = {
        { object(limit), limit, "" },
        { object(limit + 1), limit, "object with more than 65536 members at line 1, column " + juce::String(columnOf(limit)) },
        { object(4), 3, "object with more than 3 members at line 1, column " + juce::String(columnOf(3)) },
        // Repeats count as they are written.
        { R"({"a":1,"a":2,"a":3})", 2, "object with more than 2 members at line 1, column 14" },
        // The limit is per object: many objects may hold more members together.
        { "[" + object(3, "a") + "," + object(3, "a") + "]", 3, "" },
        { R"({"a":{"a":1,"b":2,"a":3}})", 2, "object with more than 2 members at line 1, column 19" },
        // It also limits the distinct names of the whole text.
        { "[" + object(3, "a") + "," + object(3, "b") + "]", 3,
          "more than 3 distinct member names at line 1, column " + juce::String(object(3, "a").length() + 4) },
    };
    for (const auto& c : cases)
    {
        const auto read = JsonReader::read(c.text, JsonReader::defaultMaximumDepth, c.maximumMembers);
        EXPECT_EQ(read.error, c.error) << c.text.substring(0, 60);
        // A refused text must give no partial value, and an accepted one must give a value; no
        // case here is a bare null, which would be void as well.
        EXPECT_EQ(read.value.isVoid(), c.error.isNotEmpty()) << c.text.substring(0, 60);
    }
    // The default is the limit every caller gets.
    EXPECT_TRUE(JsonReader::read(object(limit + 1)).failed());
}

TEST(JsonReader, StringsAreWellFormedUtf8)
{
    // The expected text "\xef\xbf\xbd" "A" is split because a hex escape takes every hex digit
    // that follows, and A is one. In the case with two high halves, only the first is alone: the
    // second pairs with the low half after it.
    const std::pair<const char*, const char*> cases[] = {
        { R"("\ud83c\udfb5")", "\xf0\x9f\x8e\xb5" },             // a pair is its character
        { R"("\uD83C\uDFB5")", "\xf0\x9f\x8e\xb5" },
        { R"("\ud83c")", "\xef\xbf\xbd" },                       // lone halves become U+FFFD
        { R"("\udfb5\ud83c")", "\xef\xbf\xbd\xef\xbf\xbd" },
        { R"("\ud83cx")", "\xef\xbf\xbdx" },
        { R"("\ud83c\u0041")", "\xef\xbf\xbd" "A" },
        { R"("\ud83c\ud83c\udfb5")", "\xef\xbf\xbd\xf0\x9f\x8e\xb5" },
        { R"("\u00e9\u20ac")", "\xc3\xa9\xe2\x82\xac" },
        { "\"h\xc3\xa9 \xf0\x9f\x8e\xb5\"", "h\xc3\xa9 \xf0\x9f\x8e\xb5" }, // raw UTF-8 as it is
        { R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t" },
        { "\"\"", "" },
    };
    for (const auto& [text, expected] : cases)
    {
        const auto read = JsonReader::read(utf8(text));
        ASSERT_FALSE(read.failed()) << text << ": " << read.error;
        EXPECT_EQ(read.value.toString(), utf8(expected)) << text;
        EXPECT_TRUE(isWellFormedUtf8(read.value.toString())) << text;

        // Requests refuse a half where the lenient reading makes U+FFFD of it.
        const auto strict = JsonReader::readRefusingLoneSurrogates(utf8(text));
        const bool lone = juce::String(text).contains("\\u") && utf8(expected).contains(utf8("\xef\xbf\xbd"));
        EXPECT_EQ(strict.failed(), lone) << text << ": " << strict.error;
        if (! lone)
            EXPECT_EQ(strict.value.toString(), utf8(expected)) << text;
    }
    // The column is that of the escape's backslash, not of the string's opening quote. In the
    // second text the complete pair is passed over and only the half at column 19 is reported.
    EXPECT_EQ(JsonReader::readRefusingLoneSurrogates(R"({"name": "a\ud83cx"})").error,
              "a lone surrogate (\\ud83c) in a string at line 1, column 12");
    EXPECT_EQ(JsonReader::readRefusingLoneSurrogates(R"(["\ud83c\udfb5", "\udfb5"])").error,
              "a lone surrogate (\\udfb5) in a string at line 1, column 19");

    // Surrogates JUCE's own reader stored as three bytes each, arriving raw
    // (the web view layer parses the page's argument list with it).
    const auto halves = juce::String(juce::CharPointer_UTF8("\"\xed\xa0\xbc\xed\xbe\xb5 \xed\xa0\xbc\""));
    EXPECT_EQ(JsonReader::parse(halves).toString(), utf8("\xf0\x9f\x8e\xb5 \xef\xbf\xbd"));
}

TEST(JsonReader, AnythingButJsonIsRefusedWithItsPlace)
{
    // The place depends on the kind of error. An unterminated string and a bad number are reported
    // where they begin, a bad escape at its backslash, an unexpected character where it stands,
    // and a text that ends too early one column past its last character, so "[1" gives column 3.
    const std::pair<juce::String, const char*> cases[] = {
        { "", "no JSON value at line 1, column 1" },
        { "  \n ", "no JSON value at line 2, column 2" },
        { R"(['"', [[0]], '"'])", "expected a JSON value at line 1, column 2" },
        { "{'a':1}", "expected a member name in double quotes at line 1, column 2" },
        { R"({"a":"x\u0000y"})", "\\u0000 is not allowed in a string at line 1, column 8" },
        { "{\n  \"a\": x}", "expected a JSON value at line 2, column 8" },
        { R"({"a":1} x)", "unexpected text after the JSON value at line 1, column 9" },
        { R"({"":1})", "empty member name at line 1, column 2" },
        { R"({"a" 1})", "expected ':' at line 1, column 6" },
        { R"({"a":1,})", "expected a member name in double quotes at line 1, column 8" },
        { "[1,]", "expected a JSON value at line 1, column 4" },
        { "[1 2]", "expected ',' or ']' at line 1, column 4" },
        { R"({"a":1 "b":2})", "expected ',' or '}' at line 1, column 8" },
        { "[1", "unexpected end of text at line 1, column 3" },
        { R"("abc)", "unterminated string at line 1, column 1" },
        { R"("a\qb")", "invalid escape in a string at line 1, column 3" },
        { R"("\u12")", "invalid \\u escape at line 1, column 2" },
        { "\"a\tb\"", "control character in a string at line 1, column 3" },
        { "01", "invalid number (leading zero) at line 1, column 1" },
        { "1.", "invalid number at line 1, column 1" },
        { "-", "invalid number at line 1, column 1" },
        { "1e+", "invalid number at line 1, column 1" },
        { ".5", "expected a JSON value at line 1, column 1" },
        { "+1", "expected a JSON value at line 1, column 1" },
        { "NaN", "expected a JSON value at line 1, column 1" },
        { "1e400", "number out of range at line 1, column 1" },
        { "[-1e400]", "number out of range at line 1, column 2" },
        { "/* c */ {}", "expected a JSON value at line 1, column 1" },
        { "\v{}", "expected a JSON value at line 1, column 1" },
        { "tru", "expected a JSON value at line 1, column 1" },
        { utf8("[\"\xc3\xa9\", x]"), "expected a JSON value at line 1, column 7" }, // columns count characters
    };
    for (const auto& [text, error] : cases)
    {
        const auto read = JsonReader::read(text);
        EXPECT_EQ(read.error, error) << text;
        EXPECT_TRUE(read.value.isVoid()) << text;
        // Members completed before the error are dropped too, as "a" is in {"a":1} x. Only the
        // scan tested further down returns members from a text that fails to parse.
        EXPECT_TRUE(read.topLevelMembers.empty()) << text;
    }
}

TEST(JsonReader, DepthIsLimitedWithoutUsingTheStack)
{
    // 512 is the deepest nesting the default accepts, and the error points at the bracket that
    // opens the level too many. An object counts as a level like an array: after the five
    // characters of {"a": the 512th bracket opens level 513, at column 517.
    EXPECT_FALSE(JsonReader::read(nested(512)).failed());
    EXPECT_EQ(JsonReader::read(nested(513)).error, "nesting deeper than 512 levels at line 1, column 513");
    EXPECT_EQ(JsonReader::read(nested(3), 2).error, "nesting deeper than 2 levels at line 1, column 3");
    EXPECT_EQ(JsonReader::read("{\"a\":" + nested(512) + "}").error,
              "nesting deeper than 512 levels at line 1, column 517");

    // Brackets hidden in single quotes are still brackets here: the text is
    // refused at the first quote, long before any depth is reached.
    const auto hidden = "['\"', " + nested(50000) + ", '\"']";
    EXPECT_EQ(JsonReader::read(hidden).error, "expected a JSON value at line 1, column 2");

    // A limit as deep as the text reads it all on the heap. The framework's
    // value frees nested arrays recursively, so the result is taken apart
    // level by level here (the reader's own limit keeps real values shallow).
    auto deep = JsonReader::read(nested(200000), 1 << 30);
    EXPECT_FALSE(deep.failed());
    // The var copied into level shares its array with deep.value. The inner array is therefore
    // taken first, which keeps it alive, and then the outer one is emptied, so that deep.value no
    // longer holds the chain. Each array is freed with nothing inside it, and the loop ends at the
    // innermost 0, which is not an array.
    for (auto level = deep.value; level.isArray() && level.size() == 1;)
    {
        const auto inner = level[0];
        level.getArray()->clear();
        level = inner;
    }
}

TEST(JsonReader, ScanFindsTopLevelMembersOfTextThatIsNotJson)
{
    struct Case
    {
        juce::String text;
        const char* names;    // the members found, space-separated
        const char* idValue;  // the raw text of "id", if found
    };
    // A member counts once its value has begun, even if that value is malformed like 'a, but not
    // if the text ends before the value or inside its string. Nesting far beyond the reader's
    // default depth doesn't hide the members after it, and brackets or an escaped quote inside a
    // string don't end the value early.
    const Case cases[] = {
        { R"({"method":"x","id":"r1","params":['"', )" + nested(50000) + R"(, '"']})", "method id params", R"("r1")" },
        { R"({"method":"x","params":)" + nested(50000) + R"(,"id" : 7 })", "method params id", "7" },
        { R"({"params":"]\"}{[","id":12345678901234567890,"x":'a})", "params id x", "12345678901234567890" },
        { R"({"id":"a\u0000"})", "id", R"("a\u0000")" },
        { R"({"method":"x", "id":)", "method", "" },
        { R"({"id":"unterminated)", "", "" },
        { "not json", "", "" },
        { R"(["id","x"])", "", "" },
        { R"({'id':1})", "", "" },
    };
    for (const auto& c : cases)
    {
        const auto members = JsonReader::scanTopLevelMembers(c.text);
        juce::StringArray names;
        juce::String idValue;
        for (const auto& m : members)
        {
            names.add(m.name);
            if (m.name == "id")
                idValue = JsonReader::rawValueText(c.text, m);
        }
        // Joining the names checks their number and order at once. Where no id is found, idValue
        // stays empty, as the table expects.
        EXPECT_EQ(names.joinIntoString(" "), c.names) << c.text.substring(0, 60);
        EXPECT_EQ(idValue, c.idValue) << c.text.substring(0, 60);
    }
}

TEST(Utf8Sequence, OnlyWellFormedSequencesPass)
{
    // F4 8F BF BF is U+10FFFF, the last code point, and must still pass. The final case is split
    // so that its "a" is a letter and not a digit of the escape before it; a letter can't continue
    // a sequence.
    const std::pair<const char*, int> cases[] = {
        { "a", 1 }, { "\xc3\xa9", 2 }, { "\xe2\x82\xac", 3 }, { "\xf0\x9f\x8e\xb5", 4 }, { "\xf4\x8f\xbf\xbf", 4 },
        { "\xc0\x80", 0 },         // overlong NUL
        { "\xe0\x80\x80", 0 },     // overlong
        { "\xed\xa0\xbc", 0 },     // an encoded surrogate
        { "\xf4\x90\x80\x80", 0 }, // above U+10FFFF
        { "\xf5\x80\x80\x80", 0 },
        { "\x80", 0 },             // stray continuation byte
        { "\xe2\x82", 0 },         // cut short
        { "\xe2\x82" "a", 0 },
    };
    for (const auto& [bytes, length] : cases)
    {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes);
        // The end passed in is the literal's terminator, so a sequence cut short has to be
        // recognised by that bound. Because strlen sets it, a case can't contain a zero byte.
        EXPECT_EQ(tarnvelle::Utf8Sequence::wellFormedLength(p, p + std::strlen(bytes)), length) << bytes;
    }
}
