#pragma once

#include <juce_core/juce_core.h>

#include <optional>

namespace tarnvelle::commands
{
// The "diagnostics." domain: the page drains and uploads the queued incident
// reports itself and reports failed uploads back, queues its own reports,
// adds breadcrumbs, drives performance profiles and prepares the files of a
// support case. The queue and case-upload rows run on bridge worker lanes;
// the others on the message thread.
class DiagnosticCommands
{
public:
    // Nothing when the method is not one of the domain's: the dispatcher's
    // final unknown-method reply answers it.
    static std::optional<juce::var> dispatch(const juce::String& method, const juce::var& params);

    // The case-upload project check: a ".tvs" file or one named
    // "session.json", never inside the application's configuration folder.
    static bool isCaseProjectFile(const juce::File& file);
};
} // namespace tarnvelle::commands
