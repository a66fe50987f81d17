/*
 * Builds the report for a run of dropouts and carries it to the diagnostics queue. buildDetails
 * walks the monitor's ring once and changes nothing; queueReport stores the result as JSON text
 * under a new id and offers it at once. A report stays in pendingReports until the sink's
 * completion accepts it, which moves its key to reportedKeys; a refusal makes it wait kRetryMs
 * before offerPendingReports may send it again. installAudioDropoutReporting supplies the sink, so
 * it has to run before the monitor can report.
 */
#include "monitoring/AudioDropoutMonitor.h"

#include "diagnostics/DiagnosticManager.h"
#include "monitoring/ProcessCounters.h"

#include <cmath>

namespace
{
juce::String twoDecimals(double value)
{
    return juce::String(value, 2);
}

juce::String plus(juce::int64 value)
{
    return "+" + juce::String(value);
}
} // namespace

juce::var AudioDropoutMonitor::buildDetails(const Sample& sample, double nowMs, const Counted& counted, bool captureTrigger,
                                            juce::int64 captureLost, int captureSeconds) const
{
    juce::ignoreUnused(captureTrigger, captureLost, captureSeconds);
    const auto u = counted.underruns, o = counted.overruns, x = counted.xruns;
    juce::String kind;
    juce::int64 triggerCount = 0;
    // Picks the kind with the largest counted sum. On a tie underruns win over both others, and
    // device xruns win over callback overruns: 5, 5 and 5 give fifo_underrun with 5, while 2
    // underruns, 6 overruns and 6 xruns give device_xrun with 6.
    if (o > u)
    {
        kind = o > x ? "callback_overrun" : "device_xrun";
        triggerCount = o > x ? o : x;
    }
    else
    {
        kind = x > u ? "device_xrun" : "fifo_underrun";
        triggerCount = x > u ? x : u;
    }

    // The Seen sums take in every record in the window, also those from a grace period or a
    // stopped transport, so they can be higher than the counted sums passed in.
    juce::int64 underrunsSeen = 0, overflowSeen = 0, overrunsSeen = 0, xrunsSeen = 0;
    double loadSum = 0, loadMax = 0, meanSum = 0, cbMax = 0;
    double fillMin = -1, fillMax = -1, fillStart = -1, fillEnd = -1;
    int bursts = 0;
    double longestBurst = 0, firstProblem = -1, lastProblem = -1;
    double burstStart = 0, previousTime = 0;
    bool inBurst = false;
    juce::StringArray journal;
    for (int i = 0; i < count; ++i)
    {
        const auto& r = getRecord(i);
        underrunsSeen += r.underruns;
        overflowSeen += r.overflowFrames;
        overrunsSeen += r.overruns;
        xrunsSeen += r.xruns;
        loadSum += r.load;
        loadMax = juce::jmax(loadMax, r.load);
        meanSum += r.callbackMeanMs;
        cbMax = juce::jmax(cbMax, r.callbackMaxMs);
        // A negative fill stands for no reading. Without a single reading all four fill values
        // stay at -1 and the journal shows a dash.
        if (r.fill >= 0)
        {
            fillMin = fillMin < 0 ? r.fill : juce::jmin(fillMin, r.fill);
            fillMax = juce::jmax(fillMax, r.fill);
            if (fillStart < 0)
                fillStart = r.fill;
            fillEnd = r.fill;
        }

        const bool problem = r.underruns > 0 || r.overruns > 0 || r.xruns > 0;
        if (problem)
        {
            if (firstProblem < 0)
                firstProblem = r.timeMs;
            lastProblem = r.timeMs;
            // A record without problems ends a burst, and so does a gap of more than 1500 ms
            // between two records, because nothing is known about the time between them.
            if (! inBurst || r.timeMs - previousTime > 1500)
            {
                bursts += 1;
                burstStart = r.timeMs;
            }
            inBurst = true;
            // Each record stands for about one second, so 1000 ms are added for the first one.
            // Problems at 1000, 2000 and 3000 ms make a burst of 3000 ms, and a lone problem makes
            // one of 1000 ms.
            longestBurst = juce::jmax(longestBurst, r.timeMs - burstStart + 1000);
        }
        else
        {
            inBurst = false;
        }
        // Set for clean records too, since the gap test above measures from the previous record
        // and not from the previous problem.
        previousTime = r.timeMs;

        juce::String line;
        // Times are whole seconds relative to the report, so a record from 12 s ago reads t=-12
        // and the newest one t=0.
        line << "t=" << (juce::int64) std::llround((r.timeMs - nowMs) / 1000.0) << " underruns=" << plus(r.underruns)
             << " overflow=" << plus(r.overflowFrames) << " fill=" << (r.fill < 0 ? juce::String("-") : twoDecimals(r.fill))
             << " load=" << twoDecimals(r.load) << " cb_max_ms=" << twoDecimals(r.callbackMaxMs)
             << " cb_mean_ms=" << twoDecimals(r.callbackMeanMs) << " overruns=" << plus(r.overruns) << " xruns=" << plus(r.xruns);
        if (r.ioStats)
            line << " cap_lost=" << plus(r.captureLost);
        line << " transport=" << transportName(r.transport);
        if (r.grace)
            line << " grace";
        if (r.deviceStart)
            line << " device_start";
        if (r.wake)
            line << " wake";
        journal.add(line);
    }
    // At least 1, so that the means below do not divide by zero when the ring is empty.
    const auto records = (double) juce::jmax(1, count);

    // Without a provider the defaults go out: sessionKnown is false and the unknown readings are
    // -1.
    const auto context = contextProvider ? contextProvider() : ReportContext {};

    auto* d = new juce::DynamicObject();
    // The var takes a counted reference to the object. d is only a shortcut for filling it in and
    // stays valid as long as device does.
    juce::var device(d);
    d->setProperty("schema", 2);
    d->setProperty("triggerKind", kind);
    d->setProperty("triggerCount", triggerCount);
    d->setProperty("underrunEvents", sample.telemetryValid ? sample.underrunEvents : (juce::int64) 0);
    d->setProperty("underrunsInWindow", u);
    d->setProperty("underrunsSeenInWindow", underrunsSeen);
    d->setProperty("windowMs", kWindowMs);
    d->setProperty("graceMs", kGraceMs);
    // The 1 is the report being built: recordSample calls this before queueReport adds it to
    // pendingReports.
    d->setProperty("reportsThisRun", reportedKeys.size() + (int) pendingReports.size() + 1);
    d->setProperty("overflowFrames", sample.telemetryValid ? sample.overflowFrames : (juce::int64) 0);
    d->setProperty("overflowFramesInWindow", overflowSeen);
    d->setProperty("fifoFillEma", (double) sample.fifoFillEma);
    d->setProperty("callbackOverruns", sample.callbackOverruns);
    d->setProperty("callbackOverrunsInWindow", overrunsSeen);
    d->setProperty("callbackOverrunsCountedInWindow", o);
    d->setProperty("deviceXruns", sample.deviceCountsXruns ? sample.deviceXruns : (juce::int64) 0);
    d->setProperty("deviceXrunsInWindow", xrunsSeen);
    d->setProperty("deviceXrunsCountedInWindow", x);
    d->setProperty("deviceCountsXruns", sample.deviceCountsXruns);
    d->setProperty("sampleRate", sample.sampleRate);
    d->setProperty("inputBufferSize", sample.inputBufferSize);
    d->setProperty("outputBufferSize", sample.outputBufferSize);
    // The callback's own block size is preferred, with the input buffer as fallback. 512 samples
    // at 48000 Hz give about 10.67 ms; an unknown rate gives 0 instead of a division by zero.
    const auto periodSamples = sample.callbackBufferSize > 0 ? sample.callbackBufferSize : sample.inputBufferSize;
    d->setProperty("bufferPeriodMs", sample.sampleRate > 0 ? periodSamples * 1000.0 / sample.sampleRate : 0.0);
    d->setProperty("lowLatencyMonitoring", lowLatencyMonitoring);
    d->setProperty("backend", sample.backend);
    d->setProperty("path", sample.path);
    d->setProperty("inputTransport", sample.inputTransport);
    d->setProperty("inputManufacturer", sample.inputManufacturer);
    d->setProperty("inputModel", sample.inputModel);
    d->setProperty("outputTransport", sample.outputTransport);
    d->setProperty("outputManufacturer", sample.outputManufacturer);
    d->setProperty("outputModel", sample.outputModel);
    d->setProperty("inputNominalRate", context.inputNominalRate);
    d->setProperty("outputNominalRate", context.outputNominalRate);
    d->setProperty("loadMax", loadMax);
    d->setProperty("loadMean", loadSum / records);
    d->setProperty("callbackMaxMs", cbMax);
    d->setProperty("callbackMeanMs", meanSum / records);
    d->setProperty("fillMin", fillMin);
    d->setProperty("fillMax", fillMax);
    d->setProperty("fillStart", fillStart);
    d->setProperty("fillEnd", fillEnd);
    d->setProperty("burstCount", bursts);
    d->setProperty("longestBurstMs", longestBurst);
    d->setProperty("firstToLastMs", firstProblem >= 0 ? lastProblem - firstProblem : 0.0);
    // This is the number of records, which equals seconds only while the monitor is fed once a
    // second.
    d->setProperty("journalSeconds", count);
    d->setProperty("deviceUptimeS", deviceStarted ? (nowMs - deviceStartMs) / 1000.0 : -1.0);
    d->setProperty("deviceStartsThisRun", deviceStartCount);
    d->setProperty("secondsSinceWake", woke ? (nowMs - wakeMs) / 1000.0 : -1.0);
    d->setProperty("wakeSource", wakeReason);
    d->setProperty("transportState", transportName((int) sample.transport));
    d->setProperty("sessionKnown", context.sessionKnown);
    d->setProperty("audioTrackCount", context.audioTrackCount);
    d->setProperty("instrumentTrackCount", context.instrumentTrackCount);
    d->setProperty("auxTrackCount", context.auxTrackCount);
    d->setProperty("busTrackCount", context.busTrackCount);
    d->setProperty("trackCount", context.audioTrackCount + context.instrumentTrackCount + context.auxTrackCount + context.busTrackCount);
    d->setProperty("insertCount", context.insertCount);
    d->setProperty("thirdPartyPluginCount", context.thirdPartyPluginCount);
    juce::Array<juce::var> labels;
    // Lists at most ten names; thirdPartyPluginCount above comes from the context by itself and is
    // not cut.
    for (int i = 0; i < juce::jmin(10, context.thirdPartyPlugins.size()); ++i)
        labels.add(context.thirdPartyPlugins[i]);
    d->setProperty("thirdPartyPlugins", labels);
    d->setProperty("lastRssMb", context.lastRssMb);
    d->setProperty("threadCount", context.threadCount);
    d->setProperty("thermalState", context.thermalState);
    d->setProperty("lowPowerMode", context.lowPowerMode > 0 ? "on" : context.lowPowerMode == 0 ? "off" : "unknown");

    // These texts depend on the kind strings chosen at the top; a kind not named here would be
    // described as device xruns.
    const auto what = kind == "fifo_underrun"      ? " output underruns within "
                      : kind == "callback_overrun" ? " callback overruns within "
                                                   : " device xruns within ";
    auto* details = new juce::DynamicObject();
    juce::var result(details);
    details->setProperty("profileType", "audio_device");
    details->setProperty("outcome", "dropouts");
    // Reads for example "7 output underruns within 60 s". The 60 is plain text, so a change of
    // kWindowMs has to be made here too.
    details->setProperty("outcomeDetail", juce::String(triggerCount) + what + "60" + " s");
    details->setProperty("startedAt", juce::Time::getCurrentTime().toISO8601(true));
    details->setProperty("totalMs", kWindowMs);
    details->setProperty("context", device);
    auto* summary = new juce::DynamicObject();
    // This is the same object as under context, not a copy, so a later change through one would
    // show in the other.
    summary->setProperty("audioDevice", device);
    summary->setProperty("profileJournal", journal.joinIntoString("\n"));
    details->setProperty("summary", juce::var(summary));
    return result;
}

void AudioDropoutMonitor::queueReport(const juce::String& key, const juce::var& details, double nowMs)
{
    PendingReport report;
    report.id = nextReportId++;
    report.key = key;
    report.json = juce::JSON::toString(details, true);
    // The report must be in the list before it is offered: offer finds it by id, and the sink may
    // call the completion before it returns.
    pendingReports.push_back(report);
    offer(report.id, details, nowMs);
}

void AudioDropoutMonitor::offer(int reportId, const juce::var& details, double nowMs)
{
    // Marked before the sink is called, because a refusal that comes back at once clears the mark
    // again. While it is set, offerPendingReports passes over the report.
    for (auto& pending : pendingReports)
        if (pending.id == reportId)
            pending.offered = true;
    if (! reportSink)
        return;
    // The completion may come later, after this monitor has moved on; it finds
    // its report again by id.
    reportSink(details, [this, reportId, nowMs](bool accepted) {
        // The completion uses this monitor directly, so the monitor has to outlive every
        // completion still open; the one from instance() lives until the program exits.
        for (auto it = pendingReports.begin(); it != pendingReports.end(); ++it)
        {
            if (it->id != reportId)
                continue;
            if (accepted)
            {
                // The key is copied before the erase destroys the report that holds it.
                reportedKeys.add(it->key);
                pendingReports.erase(it);
            }
            else
            {
                it->offered = false;
                // Counted from the time of the offer, not of the refusal, so a refusal that
                // arrives late shortens the wait.
                it->notBeforeMs = nowMs + kRetryMs;
            }
            // Must leave the loop here, as the erase above has made the iterator invalid.
            return;
        }
    });
}

void AudioDropoutMonitor::offerPendingReports(double nowMs)
{
    if (! reportSink)
        return;
    for (size_t i = 0; i < pendingReports.size();)
    {
        // A copy, because offer can erase this element while its id is still needed for the check
        // below.
        const auto report = pendingReports[i];
        if (report.offered || report.notBeforeMs > nowMs)
        {
            ++i;
            continue;
        }
        offer(report.id, juce::JSON::parse(report.json), nowMs);
        // The completion may have removed it: look at this position again then.
        if (i < pendingReports.size() && pendingReports[i].id == report.id)
            ++i;
    }
}

namespace tarnvelle
{
void installAudioDropoutReporting()
{
    auto& monitor = AudioDropoutMonitor::instance();
    monitor.reportingEnabled = [] {
        juce::ignoreUnused(DiagnosticManager::instance());
        return true;
    };
    monitor.reportSink = [](const juce::var& details, std::function<void(bool)> completion) {
        // A var shares its object by reference. Passing text gives the queued job a tree of its
        // own, which it can extend without touching the monitor's details.
        const auto text = juce::JSON::toString(details, true);
        DiagnosticManager::instance().enqueueLiveReport(
            "slow_audio_device",
            [text] {
                auto value = juce::JSON::parse(text);
                // The environment is added when the job runs, not when the dropout is seen. If the
                // text has no summary object, the report goes out without it.
                if (auto* summary = value["summary"].getDynamicObject())
                    summary->setProperty("environment", tarnvelle::machineEnvironment());
                return value;
            },
            std::move(completion), false);
    };
}
} // namespace tarnvelle
