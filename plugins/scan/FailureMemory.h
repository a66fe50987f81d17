#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <map>
#include <optional>
#include <vector>

namespace tarnvelle::pluginscan
{
enum class FailureReason
{
    timeout = 0,
    crashed = 1,
    no_types = 2
};

juce::String failureReasonName(FailureReason);
std::optional<FailureReason> failureReasonFromName(const juce::String&);

// One remembered scan failure of a plug-in file.
struct FailedFile
{
    juce::String format;
    juce::String file;
    FailureReason reason = FailureReason::crashed;
    juce::PluginDescription description; // fingerprint at the last failure
    juce::String stamp;
    juce::String failedAt;
    int failedRuns = 1;
    juce::String lastFailedRunId;
    juce::String reasonCode;
    juce::String name;
    // The system loader's reason when the file's library did not load.
    juce::String loadError;
};

// True when the file is still the build that failed (same fingerprint and
// content stamp).
bool unchangedSinceFailure(const FailedFile&);

// Plug-in files that hung or crashed a scan worker, or held no usable
// plug-in, across runs ("plugin-scan-failures.xml"). A file counts as
// blocking only once it failed in two runs unchanged; a new build starts
// counting again. Shared with background saves, so every member locks.
class FailureMemory
{
public:
    explicit FailureMemory(juce::File fileToSaveTo);

    void remember(const juce::String& format, const juce::String& file, FailureReason, const juce::String& name,
                  const juce::String& loadError = {});
    bool forget(const juce::String& file);
    std::optional<FailedFile> find(const juce::String& file) const;
    std::vector<FailedFile> entries() const;

    // True when the file is up to date afterwards.
    bool saveIfChanged();

    // Reads the file; records of another host identity are dropped (and the
    // memory marked changed so that a save rewrites the file). A missing or
    // unparsable file loads nothing.
    void load();

    juce::File getFile() const { return file; }
    bool isChanged() const;

private:
    void reindexLocked();

    const juce::File file;
    mutable juce::CriticalSection dataLock;
    juce::CriticalSection saveLock;
    std::vector<FailedFile> records;
    std::map<juce::String, size_t> index;
    bool changed = false;
};
} // namespace tarnvelle::pluginscan
