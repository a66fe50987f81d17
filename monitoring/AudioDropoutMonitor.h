#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <functional>
#include <vector>

// Watches the session's audio device for dropouts while the transport plays
// or records: one record per poll over the last 60 s, a grace period after a
// device start or a wake, and at least 5 problems of one kind within the
// window make one "slow_audio_device" report per device configuration and
// run, and call the engine manager's larger-buffer suggestion. Message thread
// only, no lock; fed once a second by the engine manager's poller.
class AudioDropoutMonitor
{
public:
    enum class Transport
    {
        stopped = 0,
        playing = 1,
        recording = 2
    };

    // One poll's reading of the device.
    struct Sample
    {
        juce::String backend, path { "stock" };
        juce::String inputDeviceName, outputDeviceName;
        double sampleRate = 0;
        int inputBufferSize = 0, outputBufferSize = 0, callbackBufferSize = 0;
        juce::String inputTransport, inputManufacturer, inputModel, outputTransport, outputManufacturer, outputModel;
        bool telemetryValid = false;
        juce::int64 underrunEvents = 0, overflowFrames = 0;
        float fifoFillEma = 0;
        double fifoFill = -1;
        juce::int64 callbackOverruns = 0, deviceXruns = 0;
        bool deviceCountsXruns = false;
        double load = 0, callbackMaxMs = 0, callbackMeanMs = 0;
        Transport transport = Transport::stopped;
        bool ioStatsPresent = false;
    };

    struct PollRecord
    {
        double timeMs = 0;
        juce::int64 underruns = 0, overflowFrames = 0, overruns = 0, xruns = 0;
        double fill = -1, load = 0, callbackMaxMs = 0, callbackMeanMs = 0;
        int transport = 0;
        bool ioStats = false;
        juce::int64 captureLost = 0;
        bool captureCounted = false, deviceStart = false, wake = false, grace = false, counted = false;
    };

    struct Counted
    {
        juce::int64 underruns = 0, overruns = 0, xruns = 0;
    };

    struct ReportContext
    {
        bool sessionKnown = false;
        int audioTrackCount = 0, instrumentTrackCount = 0, auxTrackCount = 0, busTrackCount = 0;
        int insertCount = 0, thirdPartyPluginCount = 0;
        juce::StringArray thirdPartyPlugins;
        double inputNominalRate = 0, outputNominalRate = 0;
        juce::String thermalState;
        int lowPowerMode = -1;
        double lastRssMb = -1;
        int threadCount = -1;
    };

    struct PendingReport
    {
        int id = 0;
        juce::String key, json;
        bool offered = false;
        double notBeforeMs = 0;
    };

    static constexpr int kRingSize = 256;
    static constexpr double kWindowMs = 60000, kGraceMs = 5000, kRetryMs = 60000;

    AudioDropoutMonitor() = default;
    static AudioDropoutMonitor& instance();

    void noteWake(const juce::String& reason, double nowMs);
    // A playing device that the previous poll did not see.
    void noteDeviceStart(double nowMs);
    // Steps 7 to 14 of a poll: key, flags, deltas, the record, the window,
    // the problem callback and the report.
    void recordSample(const Sample& sample, double nowMs);

    Counted countedInWindow() const;
    juce::var buildDetails(const Sample& sample, double nowMs, const Counted& counted, bool captureTrigger, juce::int64 captureLost,
                           int captureSeconds) const;
    void queueReport(const juce::String& key, const juce::var& details, double nowMs);
    void offerPendingReports(double nowMs);

    static juce::String deviceKeyOf(const Sample& sample);
    static const char* transportName(int transport);

    // ---- set by other parts (message thread) --------------------------------
    std::function<void(Transport)> problemCallback;
    bool restartProblemCount = false;
    bool lowLatencyMonitoring = false;
    std::function<bool()> reportingEnabled;
    std::function<void(const juce::var& details, std::function<void(bool)> completion)> reportSink;
    std::function<ReportContext()> contextProvider;

    // ---- read by tests and the report ---------------------------------------
    int getRecordCount() const { return count; }
    const PollRecord& getRecord(int indexFromOldest) const;
    const juce::StringArray& getReportedKeys() const { return reportedKeys; }
    const std::vector<PendingReport>& getPendingReports() const { return pendingReports; }

private:
    void offer(int reportId, const juce::var& details, double nowMs);
    bool freshSinceLastPoll(bool flag, double atMs, double nowMs) const;

    double problemCountSince = -1e300;
    std::array<PollRecord, kRingSize> ring {};
    int head = 0, count = 0;
    juce::int64 lastUnderrunCount = 0, lastOverflowCount = 0, lastOverrunCount = 0, lastXrunCount = 0;
    bool hasLastPoll = false;
    double lastPollMs = 0;
    bool deviceStarted = false;
    double deviceStartMs = 0;
    int deviceStartCount = 0;
    bool woke = false;
    double wakeMs = 0;
    juce::String wakeReason;
    int lastTransport = 0;
    juce::String deviceKey;

    juce::StringArray reportedKeys;
    std::vector<PendingReport> pendingReports;
    int nextReportId = 1;
};

namespace tarnvelle
{
// Connects the process's dropout monitor to diagnostics (boot, once).
void installAudioDropoutReporting();
} // namespace tarnvelle
