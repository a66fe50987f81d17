/*
 * Swaps two external programs for fakes by linking them into a temporary folder and changing the
 * environment of the whole test process. The paths of the fakes' logs are handed over in
 * variables, and the log readers load the file afresh on each call, so waitForStep can poll it
 * while the message loop runs.
 */
#include "tests/services/AccountTestSupport.h"

#include "tests/support/MessageLoop.h"

#include <cstdlib>

namespace tarnvelle::test
{
namespace
{
juce::File fakesFolder()
{
    return juce::File(TARNVELLE_TEST_FAKES_DIR);
}
} // namespace

void FakePrograms::setEnv(const char* name, const juce::String& value)
{
    ::setenv(name, value.toRawUTF8(), 1);
}

FakePrograms::FakePrograms() : oldPath(juce::SystemStats::getEnvironmentVariable("PATH", "/usr/bin:/bin"))
{
    const auto bin = temp / "bin";
    bin.createDirectory();
    fakesFolder().getChildFile("xdg-open").createSymbolicLink(bin.getChildFile("xdg-open"), true);
    const auto toolFolder = appDir().getChildFile("usr/bin");
    toolFolder.createDirectory();
    fakesFolder().getChildFile("appimageupdatetool").createSymbolicLink(toolFolder.getChildFile("appimageupdatetool"), true);

    // The old path stays behind the new folder, so programs without a fake are still found.
    setEnv("PATH", bin.getFullPathName() + ":" + oldPath);
    setEnv("FAKE_XDG_OPEN_LOG", (temp / "xdg-open.log").getFullPathName());
    setEnv("FAKE_TOOL_LOG", (temp / "tool.log").getFullPathName());
    ::unsetenv("FAKE_OAUTH_STEPS");
    ::unsetenv("FAKE_OAUTH_CODE");
    ::unsetenv("FAKE_TOOL_MODE");
}

FakePrograms::~FakePrograms()
{
    setEnv("PATH", oldPath);
}

juce::Array<juce::var> FakePrograms::xdgOpenLog() const
{
    // A log that does not exist yet loads as empty text and gives an empty array.
    juce::Array<juce::var> lines;
    juce::StringArray text;
    text.addLines((temp / "xdg-open.log").loadFileAsString());
    for (const auto& line : text)
        if (line.isNotEmpty())
            lines.add(juce::JSON::parse(line));
    return lines;
}

juce::StringArray FakePrograms::toolRuns() const
{
    juce::StringArray lines;
    lines.addLines((temp / "tool.log").loadFileAsString());
    lines.removeEmptyStrings();
    return lines;
}

juce::var waitForStep(const FakePrograms& fakes, const juce::String& step, int timeoutMs)
{
    juce::var found;
    runMessageLoopUntil(
        [&] {
            // There is no early exit, so of several lines with this step the last one logged wins.
            for (const auto& line : fakes.xdgOpenLog())
                if (line["step"].toString() == step)
                    found = line;
            return ! found.isVoid();
        },
        timeoutMs);
    // Still void if the time ran out.
    return found;
}
} // namespace tarnvelle::test
