#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <mutex>

// Counts audio dropouts of the session's device (fed by the engine manager's
// poller) and reports them. Process-wide; the start-up installs whether
// reporting is enabled and where reports go.
class AudioDropoutMonitor
{
public:
    enum class Transport
    {
        stopped = 0,
        playing = 1,
        recording = 2
    };

    using ReportingEnabledTest = std::function<bool()>;
    using ReportSink = std::function<void(const juce::var& report, std::function<void(bool queued)> completion)>;
    using DropoutNotice = std::function<void(Transport)>;

    static AudioDropoutMonitor& instance();

    void setReportingEnabledTest(ReportingEnabledTest test);
    void setReportSink(ReportSink sink);

    // Installed by the engine manager, cleared by its shutdown preparation.
    void setDropoutNotice(DropoutNotice notice);
    void clearDropoutNotice();

    // Sends a report through the sink when reporting is enabled; the
    // completion (if any) learns whether it was queued.
    void submitReport(const juce::var& report, std::function<void(bool)> completion = {});

    // Called by the poller on the message thread when more than 4 dropouts of
    // one kind were counted recently.
    void noticeDropouts(Transport transport);

    // Dropouts counted before this no longer count: the next poll clears the
    // flag and takes its own time as the new baseline.
    void requestBaselineRestart() { baselineRestart.store(true); }
    bool takeBaselineRestart() { return baselineRestart.exchange(false); }

private:
    AudioDropoutMonitor() = default;

    std::mutex lock;
    ReportingEnabledTest reportingEnabled;
    ReportSink reportSink;
    DropoutNotice dropoutNotice;
    std::atomic<bool> baselineRestart { false };
};
