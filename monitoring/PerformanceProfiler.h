#pragma once

#include "monitoring/BackgroundCollection.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// Times one operation at a time ("app_boot", hydrations) as a profile with
// nested phases, items and context, and copies the process's output lines
// into the profile's journal while it runs. Process-wide.
class PerformanceProfiler
{
public:
    struct Thresholds
    {
        double totalMs, phaseMs, itemMs;
    };

    static constexpr Thresholds kAppBootThresholds { 8000.0, 3000.0, 5000.0 };

    static PerformanceProfiler& instance();

    // A profile of this type with this context object; a running profile
    // ends as "superseded". Installs the output line sink.
    void begin(const juce::String& type, const juce::var& context);

    // Ends the active profile, removes the line sink, tells the attached
    // collections and writes the journal file. Nothing without a profile.
    void end(const juce::String& outcome, const juce::String& detail);

    void phaseBegin(const juce::String& name, const juce::String& parent);
    void phaseEnd(const juce::String& name, const juce::var& details);
    void recordCompletedPhase(const juce::String& name, double durationMs, const juce::var& details);
    void addContext(const juce::String& key, const juce::var& value);
    void item(const juce::String& kind, const juce::String& name, double milliseconds, const juce::String& status);

    // "[profile] " + text to stdout and into the active profile's journal.
    void note(const juce::String& text);

    bool isActive() const;

    void attachBackgroundCollection(std::shared_ptr<tarnvelle::BackgroundCollection> collection, const juce::String& name);

    // The summary of the profile that ended last (void before any ended).
    juce::var lastSummary() const;

    // The summary of the running profile so far (void when none runs).
    juce::var activeSummary() const;

    // Where finished profiles are journalled: "<Diagnostics>/profiles".
    static juce::File journalFolder();

    // Test seam: the clock (milliseconds) and whether journals are written.
    void setClockForTests(std::function<double()> clock);
    void setWritesJournalFiles(bool shouldWrite);

private:
    PerformanceProfiler();

    struct Phase
    {
        juce::String name, parent;
        double startMs = 0, durationMs = -1;
        juce::var details;
    };

    struct Profile
    {
        juce::String type;
        juce::var context;
        double startMs = 0;
        std::vector<Phase> phases;
        juce::Array<juce::var> items;
        juce::StringArray journal;
        juce::StringArray notes;
        std::vector<std::pair<juce::String, std::shared_ptr<tarnvelle::BackgroundCollection>>> collections;
    };

    double now() const;
    juce::var summarise(const Profile&, const juce::String& outcome, const juce::String& detail, double endMs) const;
    void endLocked(std::unique_lock<std::mutex>&, const juce::String& outcome, const juce::String& detail);
    void writeJournal(const Profile&, const juce::var& summary);
    static void lineSink(const std::string& prefixedLine);

    mutable std::mutex lock;
    std::unique_ptr<Profile> active;
    juce::var last;
    std::function<double()> clock;
    bool writesJournalFiles = true;
};

// Reads "TARNVELLE_PROFILE_UPLOAD_THRESHOLD_MS": when it is set and not blank,
// stores its number in value and answers whether the number is at least 0.
bool thresholdOverride(double& value);
