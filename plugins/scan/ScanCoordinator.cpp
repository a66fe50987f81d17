/*
 * Runs the application's half of a plug-in scan against one worker process. A launch clears the
 * per-worker flags, then each file is one request and one polling wait that ends in a reply, a
 * crash, a cancel or a time-out. Incoming messages are put in a locked queue and matched to a wait
 * by request id, while atomic flags carry the state of the connection. The flags stay readable
 * after a failed wait, because the scanner derives its outcome code from them. Launch must come
 * before a request, and a request before its wait.
 */
#include "plugins/scan/ScanCoordinator.h"

#include "plugins/scan/ScanCustomScanner.h"
#include "plugins/scan/ScanWorkerProtocol.h"

#include <cmath>

namespace tarnvelle::pluginscan
{
namespace
{
const char* const errorPrefix = "*** ERROR: ";

juce::String describeElapsed(juce::int64 ms)
{
    return ms == 0 ? juce::String("0") : juce::RelativeTime::milliseconds(ms).getDescription();
}
} // namespace

ScanClocks ScanClocks::system()
{
    return { [] { return juce::Time::getMillisecondCounterHiRes(); },
             [] { return juce::Time::currentTimeMillis(); },
             [](int ms) { juce::Thread::sleep(ms); } };
}

ScanClocks& ScanClocks::current()
{
    static ScanClocks clocks = system();
    return clocks;
}

ScanCoordinator::~ScanCoordinator()
{
    // The callbacks touch this object's members.
    killWorkerProcess();
}

bool ScanCoordinator::ensureChildProcessLaunched(const juce::File& executable, const std::function<void()>& showLaunchWarning)
{
    // A lost connection sets crashed but leaves launched true, so a caller must discard a crashed
    // coordinator before asking again, or it gets true for a dead worker. After a time-out
    // launched is false, and the same coordinator starts a new worker here.
    if (launched.load())
        return true;

    // These flags describe one worker. Left over from the last one, they would give the next file
    // a wrong outcome code.
    crashed = false;
    timedOut = false;
    workerReplied = false;
    killWorkerProcess();

    if (executable.existsAsFile() && launchWorkerProcess(executable))
        launched = true;

    if (launched.load())
    {
        juce::Logger::writeToLog("----- Launched Plugin Scan Process");
    }
    else
    {
        juce::Logger::writeToLog(juce::String(errorPrefix) + "Failed to launch child process");
        if (! hasShownLaunchWarning)
        {
            hasShownLaunchWarning = true;
            if (showLaunchWarning)
                showLaunchWarning();
        }
    }
    return launched.load();
}

// The worker copies the id into its FOUND, which is how waitForReply recognises the answer. False
// means that nothing was sent, so there is nothing to wait for.
bool ScanCoordinator::sendScanRequest(const juce::String& formatName, const juce::String& file, int requestId)
{
    juce::XmlElement scan("SCAN");
    scan.setAttribute("id", requestId);
    scan.setAttribute("type", formatName);
    scan.setAttribute("file", file);
    return isConnected() && sendMessageToWorker(createScanMessage(scan));
}

// Searches from the newest reply and removes the match; null means not yet arrived. Replies with
// other ids stay queued, so a late answer to an earlier file cannot be taken for this one.
std::unique_ptr<juce::XmlElement> ScanCoordinator::takeReply(int requestId)
{
    const juce::ScopedLock sl(repliesLock);
    for (auto it = replies.rbegin(); it != replies.rend(); ++it)
    {
        if ((*it)->getIntAttribute("id", 0) == requestId)
        {
            auto reply = std::move(*it);
            // erase needs a forward iterator, and base() points one past the element a reverse
            // iterator refers to. With three replies and a match on the last, it.base() is end(),
            // while std::next(it).base() is index 2, the match itself.
            replies.erase(std::next(it).base());
            return reply;
        }
    }
    return nullptr;
}

bool ScanCoordinator::waitForReply(int requestId, const juce::String& file, juce::OwnedArray<juce::PluginDescription>& results,
                                   ScanCustomScanner& scanner, const juce::String& formatName, double timeoutMs)
{
    // A copy, so one wait keeps the same clocks throughout even if current() is replaced
    // meanwhile.
    const auto clocks = ScanClocks::current();
    auto start = clocks.monotonicMs();
    auto wallStart = clocks.wallMs();
    auto lastPoll = start;

    for (;;)
    {
        // Taken before the crash, cancel and time-out checks, so an answer that has already
        // arrived counts even if the worker died right after sending it.
        auto reply = takeReply(requestId);
        const auto now = clocks.monotonicMs();
        const auto wall = clocks.wallMs();

        // Two signs of a sleep or clock change: over 3 seconds between polls that are normally
        // about 10 ms apart, or the two clocks drifting over 3 seconds apart since start. If the
        // wall clock advances 60000 ms while the monotonic one advances 10, the difference of
        // 59990 triggers it.
        if (now - lastPoll > 3000.0 || std::abs((double) (wall - wallStart) - (now - start)) > 3000.0)
        {
            if (! scanner.scanInterrupted)
            {
                juce::Logger::writeToLog(juce::String(errorPrefix) + "Plugin scan interrupted by a sleep or clock change:  " + file);
                scanner.scanInterrupted = true;
            }
            // Restarting both clocks gives the file its full time-out again, so time spent asleep
            // is not charged to the plug-in. It also brings the drift back to zero.
            start = now;
            wallStart = wall;
        }

        const auto elapsed = (juce::int64) (now - start);

        if (reply != nullptr && reply->getTagName().equalsIgnoreCase("FOUND"))
        {
            scanner.noteLoadError(reply->getStringAttribute("loadError"));
            if (reply->getNumChildElements() == 0)
                juce::Logger::writeToLog("No plugins found in: " + file);
            for (auto* child : reply->getChildIterator())
            {
                juce::PluginDescription d;
                if (! d.loadFromXml(*child))
                    continue;
                d.lastInfoUpdateTime = juce::Time::getCurrentTime();
                results.add(new juce::PluginDescription(d));
                juce::Logger::writeToLog("Added " + formatName + ": " + d.name + "  [" + describeElapsed(elapsed) + "]");
            }
            return true;
        }
        if (crashed.load())
        {
            juce::Logger::writeToLog(juce::String(errorPrefix) + "Plugin crashed:  " + file);
            return false;
        }
        if (scanner.shouldAbortScan() || ! launched.load())
        {
            juce::Logger::writeToLog("Plugin scan cancelled");
            return false;
        }
        // A timeoutMs of zero or less means no limit.
        if (timeoutMs > 0 && elapsed >= (juce::int64) timeoutMs)
        {
            juce::Logger::writeToLog(juce::String(errorPrefix) + "Plugin scan timed out after " + describeElapsed(elapsed) + ":  " + file);
            // The scanner tests timedOut before crashed, so a connection lost through this kill is
            // still reported as a time-out and earns no retry.
            timedOut = true;
            stopWorker();
            launched = false;
            return false;
        }

        clocks.sleepMs(10);
        lastPoll = now;
    }
}

void ScanCoordinator::stopWorker()
{
    // A worker stuck in a plug-in does not read the quit message; it is
    // killed after a short grace and reaped either way.
    killWorkerProcess(200);
}

void ScanCoordinator::handleMessageFromWorker(const juce::MemoryBlock& m)
{
    auto xml = juce::parseXML(m.toString());
    if (xml == nullptr)
        return;
    // Set by READY as well as FOUND. It separates a worker that came up and then failed from one
    // that never answered.
    workerReplied = true;
    if (! xml->getTagName().equalsIgnoreCase("FOUND"))
        return; // READY only tells that the worker is there
    const juce::ScopedLock sl(repliesLock);
    replies.push_back(std::move(xml));
}

void ScanCoordinator::handleConnectionLost()
{
    crashed = true;
}
} // namespace tarnvelle::pluginscan
