#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace tarnvelle::bridge
{
enum class Platform
{
    macOS = 0,
    windows = 1,
    linuxDesktop = 2
};

// A protected folder named by a request path (only meaningful on macOS,
// where the system may ask the user for access before the request can end).
struct ProtectedFolder
{
    juce::String place;  // "documents", "desktop", "downloads", "icloud", "volume"
    juce::String volume; // the volume name for "volume"
    juce::String key() const { return place + "/" + volume; }
};

// The non-empty path parameters of a request, in key order, then `paths`.
juce::StringArray pathsOf(const juce::var& params);

// The protected folder a path lies in, if any.
std::optional<ProtectedFolder> protectedFolderOf(const juce::String& path, const juce::String& home);

// Remembers every main-page request that has not been answered yet and which
// of them run on, or wait for, a worker lane, and turns that into
// "bridgePending" reports for the page. Message thread only; the only state
// shared with lanes is a lane job's JobState.
class InFlightRegistry
{
public:
    using Clock = std::function<double()>;
    using Completion = std::function<void(const juce::var&)>;
    using Access = std::function<void(std::function<void(InFlightRegistry&)>)>;

    struct JobState
    {
        std::atomic<double> startedAt { -1.0 };
        std::atomic<bool> finished { false };
    };

    struct Entry
    {
        juce::String method;
        juce::String lane;
        std::shared_ptr<JobState> jobState;
        double receivedAt = 0.0;
        juce::int64 sequence = 0;
        juce::int64 generation = 0;
        std::vector<ProtectedFolder> folders;
    };

    static constexpr double reportIntervalMs = 5000.0;
    static constexpr int reportEstimateLimit = 12000;

    // The monotonic clock in milliseconds (the high-resolution counter's clock).
    static double monotonicMillis();

    InFlightRegistry(juce::String home, Platform platform, Clock clock = monotonicMillis);

    void receivedRequest(const juce::String& id, const juce::String& method, const juce::var& params, double now);

    // Registers the request and answers the completion to use instead: it
    // removes the entry (through `access`, on the message thread) and then
    // calls `completion`. A reply of an earlier page generation leaves the
    // registry alone.
    Completion track(const juce::String& id, const juce::String& method, const juce::var& params, double now,
                     Completion completion, Access access);

    // The job to queue on a lane: wrapped so that the pending reports see it
    // start and finish when the id is registered in this generation.
    std::function<void()> laneJob(const juce::String& id, const juce::String& laneName, std::function<void()> job);

    juce::var waitingOn(double now, bool microphonePending);
    juce::Array<juce::var> pendingPushes(double now, bool microphonePending);
    std::vector<std::pair<juce::String, const Entry*>> ordered() const;

    // One tick of the pending-report timer: pushes what is due through
    // `push`; answers whether the timer should keep running.
    bool runPendingReport(double now, bool microphonePending,
                          const std::function<void(const juce::var& report)>& push);

    // A new page: forgets every entry of the old one.
    void reset();

    bool isEmpty() const noexcept { return entries.empty(); }
    int size() const noexcept { return (int) entries.size(); }
    const Entry* find(const juce::String& id) const;
    juce::int64 getGeneration() const noexcept { return generation; }
    const std::set<juce::String>& getGrantedFolders() const noexcept { return grantedFolders; }

private:
    void answered(const juce::String& id, juce::int64 requestGeneration, const juce::var& reply);

    const juce::String home;
    const Platform platform;
    Clock clock;
    std::map<juce::String, Entry> entries;
    juce::int64 nextSequence = 0;
    juce::int64 generation = 0;
    std::set<juce::String> grantedFolders;
    double lastWaitingSeenAt = -1.0;
    double lastReportAt = 0.0;
    juce::String lastWaitingText;

    JUCE_DECLARE_NON_COPYABLE(InFlightRegistry)
};
} // namespace tarnvelle::bridge
