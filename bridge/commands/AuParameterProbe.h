#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <optional>

// "inserts.probeAuParameterText": converts Audio Unit parameter values to and
// from the plug-in's display text through a separate helper program, which
// gets a request file and writes a response file. The helper ships only with
// the macOS application, so here the probe validates and reports it missing.
namespace tarnvelle::auprobe
{
inline constexpr const char* requestSuffix = "tarnvelle-au-parameter-request.json";
inline constexpr const char* responseSuffix = "tarnvelle-au-parameter-response.json";

// An INVALID_ARGUMENT error when the mode or items cannot be converted; nothing otherwise.
std::optional<juce::var> refusal(const juce::String& mode, const juce::var& items);
// The request the helper reads.
juce::String requestText(const juce::String& pluginDescriptionXml, const juce::String& mode, const juce::var& items);
// Two folders up from the executable, inside the helper application bundle.
juce::File helperFor(const juce::File& executable);

// Runs the helper (on a worker lane): its JSON answer, or {"error": message}.
// Stops waiting once `shuttingDown` is set; both temporary files are gone afterwards.
juce::var runHelper(const juce::File& helper, const juce::String& request, const std::atomic<bool>& shuttingDown);

// Lowers the 10,000 ms deadline for tests.
void setDeadlineForTesting(int milliseconds);
} // namespace tarnvelle::auprobe
