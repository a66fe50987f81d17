// The Audio Unit parameter probe: its refusals, and the helper protocol
// against fake helpers (answering, failing, sleeping past the deadline),
// each leaving no temporary file behind.
#include "bridge/commands/AuParameterProbe.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

using namespace tarnvelle::auprobe;

namespace
{
// Holds the integers 0 to count - 1, so itemsOf(25) is the largest list the tests expect to be
// accepted, itemsOf(26) is one too many and itemsOf(0) is the empty list.
juce::var itemsOf(int count)
{
    juce::Array<juce::var> items;
    for (int i = 0; i < count; ++i)
        items.add(i);
    return items;
}

// Joins the names of request and response files lying directly in the system temporary folder, so
// a failed comparison with the empty text prints which ones stayed. The folder is shared, so files
// of another process running the probe would show up too.
juce::String leftovers()
{
    juce::StringArray names;
    for (const auto& file : juce::File::getSpecialLocation(juce::File::tempDirectory).findChildFiles(juce::File::findFiles, false))
        if (file.getFileName().endsWith(requestSuffix) || file.getFileName().endsWith(responseSuffix))
            names.add(file.getFileName());
    return names.joinIntoString(", ");
}

class FakeHelper
{
public:
    // The body runs under /bin/sh and gets the probe's arguments: $1 is the mode flag, $2 the
    // request file and $3 the response file to write.
    explicit FakeHelper(const juce::String& body)
    {
        file = folder / "helper.sh";
        // Plain text with bare line feeds: a byte order mark or a carriage return would spoil the
        // #! line and the script could not be started.
        file.replaceWithText("#!/bin/sh\n" + body + "\n", false, false, "\n");
        file.setExecutePermission(true);
    }
    juce::var run() const { return runHelper(file, requestText("<PLUGIN/>", "format", itemsOf(1)), shuttingDown); }

    tarnvelle::test::TempFolder folder;
    juce::File file;
    std::atomic<bool> shuttingDown { false };
};
} // namespace

TEST(AuParameterProbe, RefusesModesAndItemCountsItCannotConvert)
{
    EXPECT_FALSE(refusal("format", itemsOf(25)).has_value());
    EXPECT_FALSE(refusal("parse", itemsOf(1)).has_value());
    for (const auto& [mode, items] : { std::pair<juce::String, juce::var> { "format", itemsOf(26) }, { "format", itemsOf(0) },
                                       { "Format", itemsOf(1) }, { "", itemsOf(1) }, { "parse", juce::var("1") } })
    {
        const auto refused = refusal(mode, items);
        ASSERT_TRUE(refused.has_value()) << mode;
        EXPECT_EQ(juce::JSON::toString(*refused, true),
                  R"({"error": {"code": "INVALID_ARGUMENT", "message": "Invalid AU parameter conversion request"}})");
    }
    EXPECT_TRUE(helperFor(juce::File("/opt/tv/bin/TarnvellePro")).getFullPathName()
                    == "/opt/tv/Helpers/Tarnvelle Plugin Scanner.app/Contents/MacOS/Tarnvelle Plugin Scanner");
}

TEST(AuParameterProbe, TheHelperProtocol)
{
    std::atomic<bool> no { false };
    EXPECT_EQ(runHelper(juce::File("/nonexistent/helper"), "{}", no)["error"].toString(), "AU parameter helper is unavailable");

    // The helper reads its request and answers in the response file.
    FakeHelper answering(R"([ "$1" = --tarnvelle-au-parameter-probe ] && grep -q '"mode": "format"' "$2" && printf '[{"text":"-6 dB"}]' > "$3")");
    EXPECT_EQ(juce::JSON::toString(answering.run(), true), R"([{"text": "-6 dB"}])");

    FakeHelper failing("echo boom; exit 3");
    EXPECT_EQ(failing.run()["error"].toString(),
              "AU parameter helper exited while converting plug-in text (exitCode=3, responseExists=false, output=boom)");

    FakeHelper garbled(R"(printf 'not json' > "$3")");
    EXPECT_EQ(garbled.run()["error"].toString(), "AU parameter helper returned invalid data");

    // The deadline outlives this test, so it is put back to 10000 ms below; 300 ms keeps the wait
    // short.
    setDeadlineForTesting(300);
    // With exec the sleep takes over the shell's own process, so killing the helper ends the sleep
    // as well instead of leaving it orphaned.
    FakeHelper sleeping("exec sleep 30");
    const auto started = juce::Time::getMillisecondCounterHiRes();
    EXPECT_EQ(sleeping.run()["error"].toString(), "AU parameter helper timed out");
    EXPECT_LT(juce::Time::getMillisecondCounterHiRes() - started, 20000.0); // killed, not waited for
    setDeadlineForTesting(10000);

    EXPECT_EQ(leftovers(), "");
}
