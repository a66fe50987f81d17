#pragma once

#include "monitoring/BackgroundCollection.h"
#include "monitoring/ProcessCounters.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Times the long operations of the application ("app_boot", session
// hydrations, whatever the page names) as profiles: phases, items, context,
// process counters and a journal of every output line printed meanwhile.
// One profile at a time; process-wide; any thread. Ending a profile judges it
// against its limits and leaves the summary, the local journal file and (when
// slow) a report to the report-writer thread.
class PerformanceProfiler
{
public:
    using BackgroundCollection = tarnvelle::BackgroundCollection;
    using Counters = tarnvelle::launchprobe::Counters;

    struct Thresholds
    {
        double totalMs, phaseMs, itemMs;
    };

    static constexpr Thresholds kAppBootThresholds { 8000.0, 3000.0, 5000.0 };
    static constexpr Thresholds kSessionHydrationThresholds { 10000.0, 5000.0, 5000.0 };
    static constexpr double kSplashScanLimitMs = 30000.0;
    static constexpr int kMaxSlowReportsPerRun = 5;
    static constexpr std::uint64_t kJournalHeadBytes = 256000, kJournalTailBytes = 153600;

    struct Phase
    {
        juce::String name, parent;
        double startMs = 0, endMs = -1;
        double cpuAtBeginMs = -1, cpuAtEndMs = -1;
        juce::var details;
    };

    struct Item
    {
        juce::String kind, name;
        double durationMs = 0;
        juce::String status;
    };

    // Where the running profile stands between two phase boundaries.
    struct Stretch
    {
        bool active = false;
        juce::String profileType;
        std::uint64_t stretchId = 0;
        double nowMs = 0, stretchStartMs = 0;
        juce::String phase, parent, topLevelPhase;
    };

    // An ended profile, immutable once built.
    struct Snapshot
    {
        juce::String profileType, outcome, detail, startedAt;
        double totalMs = 0;
        juce::var context;
        std::vector<Phase> phases;
        std::vector<Item> items;
        juce::String journal;
        int journalLinesDropped = 0;
        // The journal lines as taken from the profile; the job joins them into
        // `journal` on the report writer, off the ending thread.
        std::vector<std::string> journalHead;
        std::deque<std::string> journalTail;
        std::shared_ptr<const Counters> countersAtBegin, countersAtEnd;
        std::vector<std::pair<juce::String, std::shared_ptr<BackgroundCollection>>> collections;
    };

    struct Judgement
    {
        Thresholds thresholds { kAppBootThresholds };
        double judgedTotalMs = 0;
        juce::StringArray trippedBy;
    };

    static PerformanceProfiler& instance();

    void begin(const juce::String& profileType, const juce::var& context);
    void phaseBegin(const juce::String& name, const juce::String& parent);
    void phaseEnd(const juce::String& name, const juce::var& details);
    void recordCompletedPhase(const juce::String& name, double durationMs, const juce::var& details);
    void item(const juce::String& kind, const juce::String& name, double durationMs, const juce::String& status);
    void addContext(const juce::String& key, const juce::var& value);
    // "[profile] " + text on standard output and a run event; no profile state.
    void note(const juce::String& text);
    bool isActive() const;
    void attachBackgroundCollection(std::shared_ptr<BackgroundCollection> collection, const juce::String& name);
    void end(const juce::String& outcome, const juce::String& detail);

    // The stack sampler's view of the running profile.
    Stretch currentStretch() const;

    static Judgement judge(const Snapshot&);
    static juce::var buildSummary(const Snapshot&, const Thresholds&, double judgedTotalMs, const juce::StringArray& trippedBy);
    static juce::File writeLocalJournal(const Snapshot&, const juce::var& summary);
    // "<Diagnostics>/profiles"; empty before diagnostics know their folder.
    static juce::File profilesFolder();
    // "<profiles>/slow-start-up-reported": the version whose slow start-up
    // was queued as a report; later slow start-ups of it are not queued.
    static juce::File slowStartUpMarker();
    static bool slowStartUpReported();
    static void noteSlowStartUpReported();
    // The version every run record names.
    static juce::String applicationVersion();
    // The file-name stem of a profile type: letters, digits, "_" and "-".
    static juce::String fileStemOfType(const juce::String& profileType);

    // The output line prefixer's sink while a profile runs.
    static void logSinkTrampoline(const std::string& line);

    // Test seam: the millisecond counter the profile times come from.
    void setClockForTesting(std::function<double()> clock);

    struct JournalState
    {
        size_t headLines = 0, tailLines = 0;
        std::uint64_t headBytes = 0, tailBytes = 0;
        int linesDropped = 0;
    };
    JournalState getJournalState() const;
    int getSlowReportsThisRun() const;

private:
    PerformanceProfiler() = default;

    double now() const;
    void appendJournalLine(const std::string& line);
    static juce::String joinJournal(const std::vector<std::string>& head, const std::deque<std::string>& tail, int linesDropped);

    mutable juce::CriticalSection lock;
    bool active = false;
    juce::String profileType;
    double startMs = 0;
    juce::String startedAt;
    juce::var context;
    std::vector<Phase> phases;
    std::vector<Item> items;
    std::shared_ptr<const Counters> countersAtBegin;
    std::vector<std::pair<juce::String, std::shared_ptr<BackgroundCollection>>> collections;
    std::uint64_t stretchId = 0;
    double stretchStartMs = 0;
    std::vector<std::string> journalHead;
    std::deque<std::string> journalTail;
    std::uint64_t headBytes = 0, tailBytes = 0;
    int linesDropped = 0;
    int slowReportsThisRun = 0;
    std::function<double()> clock;
};

// Reads "TARNVELLE_PROFILE_UPLOAD_THRESHOLD_MS": when it is set and not blank,
// stores its number in value and answers whether the number is at least 0.
bool thresholdOverride(double& value);

namespace tarnvelle::launchprobe
{
struct Interval
{
    juce::String name;
    double start = 0, end = 0;
};

struct UnattributedTime
{
    double totalMs = 0;
    double gapStartMs = 0, gapDurationMs = 0;
    juce::String afterPhase;
};

// Time of a profile covered by none of the intervals, and its longest gap.
UnattributedTime findUnattributedTime(std::vector<Interval> intervals, double totalMs);
} // namespace tarnvelle::launchprobe
