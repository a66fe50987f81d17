/*
 * Turns the device's running totals into differences per poll, keeps them in a ring and decides
 * which of them count as dropouts. noteWake and noteDeviceStart only store an event and its time,
 * so an event has to be noted before the recordSample call that should see it. recordSample then
 * writes one record, lets go of those that are too old, and compares the counted sums with the
 * limit, first for problemCallback and then for a report. The sums read the ring through
 * getRecord, which hides where it wraps.
 */
#include "monitoring/AudioDropoutMonitor.h"
#include <algorithm>

AudioDropoutMonitor& AudioDropoutMonitor::instance()
{
    static AudioDropoutMonitor monitor;
    return monitor;
}

const AudioDropoutMonitor::PollRecord& AudioDropoutMonitor::getRecord(int indexFromOldest) const
{
    // head is the next slot to write, so the oldest record lies count slots behind it; adding
    // kRingSize keeps the value from going negative. With head 3 and count 10 the start is slot
    // 249.
    const auto start = (head - count + kRingSize) % kRingSize;
    return ring[(size_t) ((start + juce::jlimit(0, juce::jmax(0, count - 1), indexFromOldest)) % kRingSize)];
}

void AudioDropoutMonitor::noteWake(const juce::String& reason, double nowMs)
{
    // A gap right after a system wake notice is that same wake, not another.
    if (reason != "notification" && woke && wakeReason == "notification" && nowMs - wakeMs < 15000)
        return;
    woke = true;
    wakeMs = nowMs;
    wakeReason = reason;
}

void AudioDropoutMonitor::noteDeviceStart(double nowMs)
{
    deviceStarted = true;
    deviceStartCount += 1;
    deviceStartMs = nowMs;
}

const char* AudioDropoutMonitor::transportName(int transport)
{
    return transport == (int) Transport::recording ? "recording" : transport == (int) Transport::playing ? "playing" : "stopped";
}

juce::String AudioDropoutMonitor::deviceKeyOf(const Sample& s)
{
    return s.backend + "|" + s.inputDeviceName + "|" + s.outputDeviceName + "|" + juce::String(juce::roundToInt(s.sampleRate)) + "|"
           + juce::String(s.inputBufferSize) + "|" + juce::String(s.outputBufferSize);
}

bool AudioDropoutMonitor::freshSinceLastPoll(bool flag, double atMs, double nowMs) const
{
    // Before the first poll there is no earlier time to compare with, so an event from the last
    // 1500 ms counts as new.
    return flag && (hasLastPoll ? atMs > lastPollMs : nowMs - atMs <= 1500);
}

AudioDropoutMonitor::Counted AudioDropoutMonitor::countedInWindow() const
{
    Counted c;
    for (int i = 0; i < count; ++i)
    {
        const auto& r = getRecord(i);
        if (r.counted)
        {
            c.underruns += r.underruns;
            c.overruns += r.overruns;
            c.xruns += r.xruns;
        }
    }
    return c;
}

void AudioDropoutMonitor::recordSample(const Sample& sample, double nowMs)
{
    const auto key = deviceKeyOf(sample);
    if (key != deviceKey)
    {
        if (deviceKey.isNotEmpty())
        {
            // Earlier problems do not count against the new configuration.
            for (auto& record : ring)
                record.counted = false;
            // A start already noted since the last poll is this same change; noting it again would
            // raise deviceStartCount twice.
            if (! freshSinceLastPoll(deviceStarted, deviceStartMs, nowMs))
                noteDeviceStart(nowMs);
        }
        deviceKey = key;
    }

    // Both flags compare with lastPollMs, so they must be taken before it moves to nowMs further
    // down.
    const bool startedSinceLastPoll = freshSinceLastPoll(deviceStarted, deviceStartMs, nowMs);
    const bool wokeSinceLastPoll = freshSinceLastPoll(woke, wakeMs, nowMs);

    auto delta = [startedSinceLastPoll](juce::int64 current, juce::int64& previous) {
        // A total that went down means the counter began again: from 120 to 3 gives 3 if the
        // device started since the last poll, otherwise 0.
        juce::int64 d = current >= previous ? current - previous : (startedSinceLastPoll ? current : 0);
        previous = current;
        return juce::jmax((juce::int64) 0, d);
    };
    PollRecord record;
    record.timeMs = nowMs;
    record.underruns = delta(sample.telemetryValid ? sample.underrunEvents : 0, lastUnderrunCount);
    record.overflowFrames = delta(sample.telemetryValid ? sample.overflowFrames : 0, lastOverflowCount);
    record.overruns = delta(sample.callbackOverruns, lastOverrunCount);
    record.xruns = delta(sample.deviceCountsXruns ? juce::jmax((juce::int64) 0, sample.deviceXruns) : 0, lastXrunCount);
    record.fill = -1;
    record.load = sample.load;
    record.callbackMaxMs = sample.callbackMaxMs;
    record.callbackMeanMs = sample.callbackMeanMs;
    record.transport = (int) sample.transport;
    record.deviceStart = startedSinceLastPoll;
    record.wake = wokeSinceLastPoll;

    // The transport must run at both ends of the interval, so the poll that first sees it start or
    // stop is not counted, nor is the very first poll.
    bool counted = hasLastPoll && lastTransport != (int) Transport::stopped && sample.transport != Transport::stopped;
    const bool grace = (deviceStarted && nowMs - deviceStartMs >= 0 && nowMs - deviceStartMs <= kGraceMs)
                       || (woke && nowMs - wakeMs >= 0 && nowMs - wakeMs <= kGraceMs);
    if (grace)
        counted = false;
    record.grace = grace;
    record.counted = counted;
    lastTransport = (int) sample.transport;

    ring[(size_t) head] = record;
    head = (head + 1) % kRingSize;
    count = juce::jmin(kRingSize, count + 1);
    hasLastPoll = true;
    lastPollMs = nowMs;
    // Only count shrinks, head stays. The record just written carries nowMs itself, so the loop
    // stops there at the latest.
    while (count > 0 && getRecord(0).timeMs <= nowMs - kWindowMs)
        count -= 1;

    const auto inWindow = countedInWindow();

    if (restartProblemCount)
    {
        restartProblemCount = false;
        // The comparison below is strict, so the record just written is left out as well.
        problemCountSince = nowMs;
    }
    if (problemCallback)
    {
        Counted recent;
        for (int i = 0; i < count; ++i)
        {
            const auto& r = getRecord(i);
            if (r.counted && r.timeMs > problemCountSince)
            {
                recent.underruns += r.underruns;
                recent.overruns += r.overruns;
                recent.xruns += r.xruns;
            }
        }
        // The kinds are compared, not added: 3 underruns and 3 xruns give 3 and stay quiet, 5
        // underruns call back. The call repeats on each poll while the largest sum stays above 4.
        if (juce::jmax(recent.underruns, recent.overruns, recent.xruns) > 4)
            problemCallback(sample.transport);
    }

    if (juce::jmax(inWindow.underruns, inWindow.overruns, inWindow.xruns) > 4 && reportSink && ! reportedKeys.contains(key)
        && std::none_of(pendingReports.begin(), pendingReports.end(), [&key](const PendingReport& p) { return p.key == key; })
        && (! reportingEnabled || reportingEnabled()))
        queueReport(key, buildDetails(sample, nowMs, inWindow, false, 0, 0), nowMs);
}
