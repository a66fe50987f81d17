#include "monitoring/AudioDropoutMonitor.h"

AudioDropoutMonitor& AudioDropoutMonitor::instance()
{
    static AudioDropoutMonitor monitor;
    return monitor;
}

void AudioDropoutMonitor::setReportingEnabledTest(ReportingEnabledTest test)
{
    std::lock_guard<std::mutex> guard(lock);
    reportingEnabled = std::move(test);
}

void AudioDropoutMonitor::setReportSink(ReportSink sink)
{
    std::lock_guard<std::mutex> guard(lock);
    reportSink = std::move(sink);
}

void AudioDropoutMonitor::setDropoutNotice(DropoutNotice notice)
{
    std::lock_guard<std::mutex> guard(lock);
    dropoutNotice = std::move(notice);
}

void AudioDropoutMonitor::clearDropoutNotice()
{
    setDropoutNotice({});
}

void AudioDropoutMonitor::submitReport(const juce::var& report, std::function<void(bool)> completion)
{
    ReportingEnabledTest test;
    ReportSink sink;
    {
        std::lock_guard<std::mutex> guard(lock);
        test = reportingEnabled;
        sink = reportSink;
    }

    if (! test || ! test() || ! sink)
    {
        if (completion)
            completion(false);
        return;
    }
    sink(report, completion ? std::move(completion) : [](bool) {});
}

void AudioDropoutMonitor::noticeDropouts(Transport transport)
{
    DropoutNotice notice;
    {
        std::lock_guard<std::mutex> guard(lock);
        notice = dropoutNotice;
    }
    if (notice)
        notice(transport);
}
