#pragma once

#include <juce_core/juce_core.h>

#include <functional>

// The files of a support case: a gzip copy of the session document and the
// breadcrumb document, prepared in one folder for the page to upload itself,
// then discarded. Nothing here talks to the network.
namespace tarnvelle::caseupload
{
// Not empty, at most 128 characters of letters, digits, "_" and "-".
bool isSafeId(const juce::String& id);

// {status: "ready", tvsPath, breadcrumbsPath, tvsBytes, breadcrumbsBytes},
// {status: "too_large", tvsBytes} or {status: "error", error}. Refuses the
// message thread: compressing a large session must never block the page.
juce::var prepare(const juce::File& projectFile, const juce::File& outDir, const juce::String& stem, juce::int64 maxBytes,
                  const juce::var& breadcrumbs);

// Deletes the listed files that lie directly inside outDir; answers how many.
int discard(const juce::File& outDir, const juce::StringArray& paths);

juce::var errorResult(const juce::String& code);

// Called after every piece read from the session; tests change the file there.
void setPieceHookForTesting(std::function<void(juce::int64 bytesRead)> hook);
} // namespace tarnvelle::caseupload
