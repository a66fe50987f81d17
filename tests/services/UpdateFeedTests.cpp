/*
 * Tests the pieces of the update feed that need no network: the stored install id, the feed
 * address, the parser for latest.json and the version comparison. The install id cases work on a
 * real file in a temporary folder, while the others pass text in and compare what comes out. The
 * parser answers a result with a valid flag and an error sentence, and the tests hold both to
 * agree.
 */
#include "services/UpdateFeed.h"

#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

using namespace tarnvelle::update_feed;
using tarnvelle::test::TempFolder;

namespace
{
// The outer object counts as one level, so levels - 1 arrays go inside it: nested(64) is one
// object around 63 arrays, the deepest document accepted, and nested(65) is refused.
std::string nested(int levels)
{
    return R"({"version": "1.2.0", "zsyncUrl": "https://h/x.zsync", "deep": )" + std::string((size_t) levels - 1, '[') + "1"
           + std::string((size_t) levels - 1, ']') + "}";
}
} // namespace

TEST(UpdateFeedInstallId, CreatedReusedAndReplacedWhenInvalid)
{
    TempFolder folder;
    const auto file = folder / "Tarnvelle Pro/.install-id";

    // The folder "Tarnvelle Pro" does not exist yet, so this call has to make it along with the
    // file.
    const auto id = loadOrCreateInstallId(file);
    EXPECT_TRUE(isValidInstallId(id)) << id;
    EXPECT_EQ(file.loadFileAsString(), id + "\r\n");
    EXPECT_EQ(loadOrCreateInstallId(file), id);

    // Validity is strict about form: the same id in capitals, or with a space in front as further
    // down, is thrown away and a new one stored.
    file.replaceWithText(id.toUpperCase() + "\r\n");
    const auto replaced = loadOrCreateInstallId(file);
    EXPECT_NE(replaced, id.toUpperCase());
    EXPECT_TRUE(isValidInstallId(replaced));
    EXPECT_EQ(file.loadFileAsString(), replaced + "\r\n");

    file.replaceWithText(" " + replaced);
    EXPECT_NE(loadOrCreateInstallId(file), replaced);
}

TEST(UpdateFeedAddress, PathAndQueryInOrder)
{
    EXPECT_EQ(feedUrl("https://d.example/pro/linux/", "x86_64", "0f8fad5b-d9cb-469f-a165-70867728950e"),
              "https://d.example/pro/linux/x86_64/latest.json?v=1.1.3&os=linux&arch=x86_64"
              "&iid=0f8fad5b-d9cb-469f-a165-70867728950e");
    // A base without the final slash gives the same path, and an empty id drops the iid parameter
    // altogether. An architecture without a feed gives no address.
    EXPECT_EQ(feedUrl("https://d.example/pro/linux", "x86_64", ""),
              "https://d.example/pro/linux/x86_64/latest.json?v=1.1.3&os=linux&arch=x86_64");
    EXPECT_EQ(feedUrl("https://d.example/pro/linux", "riscv64", "x"), "");
    EXPECT_TRUE(feedBase().startsWith("https://"));
    EXPECT_TRUE(feedBase().endsWith("/pro/linux"));
}

TEST(UpdateFeedParse, DocumentsAndTheirErrors)
{
    const std::string zs = R"("zsyncUrl": "https://h/x.zsync")";
    struct Row
    {
        std::string text;
        const char* error; // "" when valid
    };
    const Row rows[] = {
        { " \r\n\t{ \"version\" : \"1.2.0\", " + zs + " } \n", "" },
        { R"({"version": 1.2, )" + zs + "}", "latest.json has no string version" },
        { R"({"version": "1.2", )" + zs + "}", "latest.json version '1.2' is not X.Y.Z" },
        { R"({"version": "1..2", )" + zs + "}", "latest.json version '1..2' is not X.Y.Z" },
        { R"({"version": "1.2.0", "zsyncUrl": "http://h/x.zsync"})", "latest.json has no https zsyncUrl" },
        { R"({"version": "1.2.0", )" + zs + "} x", "latest.json is not a JSON object" },
        { nested(65), "latest.json is not a JSON object" },
        { nested(64), "" },
        { R"({"version": "1.2.0", )" + zs + R"(, "notesMarkdown": "\ud83d"})", "latest.json is not a JSON object" },
        { R"({"version": "1.2.0", )" + zs + R"(, "notesMarkdown": "\ude00"})", "latest.json is not a JSON object" },
        { R"({"version": "1.2.0", )" + zs + ", \"notesMarkdown\": \"\xc3\x28\"}", "latest.json is not a JSON object" },
        { R"({"version": "1.2.0", )" + zs + R"(, "n": 01})", "latest.json is not a JSON object" },
        { R"({"version": "1.2.0", )" + zs + R"(, "n": [1, 2.5e-3, true, null, {"a": false}]})", "" },
        { std::string(R"({"version": "1.2.0", )") + zs + ", \"a\": \"x\x01\"}", "latest.json is not a JSON object" },
        { "[]", "latest.json is not a JSON object" },
        { "", "latest.json is not a JSON object" },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.text.substr(0, 80));
        const auto result = parseLinuxLatest(row.text);
        EXPECT_EQ(result.error, row.error);
        EXPECT_EQ(result.valid, std::string(row.error).empty());
    }

    const auto first = parseLinuxLatest(rows[0].text);
    EXPECT_EQ(first.version, "1.2.0");
    EXPECT_EQ(first.notesMarkdown, "");
    EXPECT_EQ(first.zsyncUrl, "https://h/x.zsync");
}

TEST(UpdateFeedParse, EscapesDecodeToUtf8AndTheLastValueWins)
{
    // Raw string literals hand the backslashes to the parser unchanged, so it is the parser that
    // decodes them.
    const auto result = parseLinuxLatest(R"({"version": "9.9.9", "version": "1.2.0", "zsyncUrl": "https:\/\/h", )"
                                         R"("notesMarkdown": "\u00e9|\ud83d\ude00|\n\"\\"})");
    ASSERT_TRUE(result.valid) << result.error;
    EXPECT_EQ(result.version, "1.2.0");
    EXPECT_EQ(result.zsyncUrl, "https://h");
    const auto notes = result.notesMarkdown;
    // The accented letter takes 2 bytes, the surrogate pair joins into one character of 4, the
    // line feed, quote and backslash take 3, and the two bars 1 each: 11 in all.
    EXPECT_EQ(notes.getNumBytesAsUTF8(), 2 + 1 + 4 + 1 + 3);
    EXPECT_EQ(notes, juce::String::fromUTF8("\xc3\xa9|\xf0\x9f\x98\x80|\n\"\\"));
}

TEST(UpdateFeedVersions, NumericComparison)
{
    EXPECT_EQ(compareVersions("1.1.3", "1.1.3"), 0);
    EXPECT_LT(compareVersions("1.0.9", "1.1.3"), 0);
    // Compared as text, "10" would sort before "3"; as numbers it is the later release.
    EXPECT_GT(compareVersions("1.1.10", "1.1.3"), 0);
    EXPECT_GT(compareVersions("1.2", "1.1.3"), 0);
    // A missing part counts as zero.
    EXPECT_EQ(compareVersions("1.1", "1.1.0"), 0);
    // Twenty digits neither overflow nor wrap around.
    EXPECT_GT(compareVersions("1.1.99999999999999999999", "1.1.3"), 0);
    // Both numbers exceed 64 bits and compare as equal although they differ by one, so order is
    // lost among parts that large.
    EXPECT_EQ(compareVersions("1.1.99999999999999999999", "1.1.99999999999999999998"), 0);
}
