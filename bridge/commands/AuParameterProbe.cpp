/*
 * Converts plug-in parameter values and text by running a separate helper program once per
 * request. requestText builds the JSON that goes into a temporary file; runHelper starts the
 * helper with the paths of that file and of a response file, waits for it and parses what it
 * wrote. refusal is a separate check that runHelper does not repeat, so it has to come first.
 * Failures inside runHelper come back as an object with an error property.
 */
#include "bridge/commands/AuParameterProbe.h"

#include "errors/BridgeErrors.h"
#include "platform/FileWrite.h"

namespace tarnvelle::auprobe
{
namespace
{
// Atomic, so it can be set on one thread while runHelper reads it on another. A run reads it once,
// so a change affects later runs only.
std::atomic<int> deadlineMs { 10000 };

juce::var failure(const juce::String& message)
{
    auto object = std::make_unique<juce::DynamicObject>();
    object->setProperty("error", message);
    return juce::var(object.release());
}
} // namespace

void setDeadlineForTesting(int milliseconds)
{
    deadlineMs = milliseconds;
}

std::optional<juce::var> refusal(const juce::String& mode, const juce::var& items)
{
    const bool modeOk = mode == "format" || mode == "parse";
    // A batch holds 1 to 25 items; a non-array, an empty array or 26 items is refused. The items
    // themselves are not looked at.
    const bool itemsOk = items.isArray() && items.size() > 0 && items.size() <= 25;
    if (modeOk && itemsOk)
        return std::nullopt;
    return makeEngineError("INVALID_ARGUMENT", "Invalid AU parameter conversion request");
}

juce::String requestText(const juce::String& pluginDescriptionXml, const juce::String& mode, const juce::var& items)
{
    auto request = std::make_unique<juce::DynamicObject>();
    request->setProperty("pluginDescriptionXml", pluginDescriptionXml);
    request->setProperty("mode", mode);
    request->setProperty("items", items);
    return juce::JSON::toString(juce::var(request.release()), false); // indented, CR LF line ends
}

juce::File helperFor(const juce::File& executable)
{
    // From Contents/MacOS/App this climbs to Contents and then goes down into Contents/Helpers.
    return executable.getParentDirectory()
        .getParentDirectory()
        .getChildFile("Helpers")
        .getChildFile("Tarnvelle Plugin Scanner.app")
        .getChildFile("Contents")
        .getChildFile("MacOS")
        .getChildFile("Tarnvelle Plugin Scanner");
}

juce::var runHelper(const juce::File& helper, const juce::String& request, const std::atomic<bool>& shuttingDown)
{
    if (! helper.existsAsFile())
        return failure("AU parameter helper is unavailable");

    const auto temp = juce::File::getSpecialLocation(juce::File::tempDirectory);
    // A fresh id per run keeps parallel runs from sharing files.
    const auto stem = juce::Uuid().toString() + "-";
    const auto requestFile = temp.getChildFile(stem + requestSuffix);
    const auto responseFile = temp.getChildFile(stem + responseSuffix);
    responseFile.deleteFile(); // only the helper may create it
    if (tarnvelle::filewrite::replaceFileWithText(requestFile, request, "\r\n", tarnvelle::filewrite::Replacement::stateFile()).isNotEmpty())
    {
        requestFile.deleteFile();
        return failure("Could not write AU parameter helper request");
    }

    juce::ChildProcess process;
    if (! process.start(juce::StringArray { helper.getFullPathName(), "--tarnvelle-au-parameter-probe", requestFile.getFullPathName(),
                                            responseFile.getFullPathName() },
                        juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
    {
        requestFile.deleteFile();
        return failure("Could not launch AU parameter helper");
    }

    const auto deadline = juce::Time::getMillisecondCounterHiRes() + deadlineMs.load();
    bool finished = false;
    // Waiting in slices of 100 ms lets a shutdown end the wait soon after it begins, instead of
    // after the full deadline.
    while (! (finished = process.waitForProcessToFinish(100)))
        if (shuttingDown.load() || juce::Time::getMillisecondCounterHiRes() >= deadline)
            break;
    requestFile.deleteFile();

    if (! finished)
    {
        process.kill();
        responseFile.deleteFile();
        return failure("AU parameter helper timed out"); // dropped by the caller when shutting down
    }

    const auto exitCode = process.getExitCode();
    // A zero exit code alone is not enough: the response file must exist too. The message carries
    // both facts and at most 2,000 characters of output.
    if (exitCode != 0 || ! responseFile.existsAsFile())
    {
        const bool responseExists = responseFile.existsAsFile();
        const auto output = process.readAllProcessOutput().substring(0, 2000).trim();
        responseFile.deleteFile();
        return failure("AU parameter helper exited while converting plug-in text (exitCode=" + juce::String((juce::uint32) exitCode)
                       + ", responseExists=" + (responseExists ? "true" : "false") + (output.isNotEmpty() ? ", output=" + output : juce::String())
                       + ")");
    }
    const auto parsed = juce::JSON::parse(responseFile.loadFileAsString());
    responseFile.deleteFile();
    // parse gives void for malformed text, so an empty response file ends here too.
    if (parsed.isVoid() || parsed.isUndefined())
        return failure("AU parameter helper returned invalid data");
    return parsed;
}
} // namespace tarnvelle::auprobe
