#include "plugins/scan/PluginScanner.h"

#include "monitoring/BootPhase.h"
#include "platform/AppFolders.h"
#include "settings/AppSettings.h"

#include <iostream>
#include <mutex>
#include <system_error>

namespace
{
constexpr int maxScanDebugLines = 2000;

void scanInProcess(juce::AudioPluginFormat& format, const juce::String& file, PluginScanner::ScanOutcome& outcome)
{
    format.findAllTypesForFile(outcome.types, file);
    if (outcome.types.isEmpty())
        outcome.error = "no plug-in types found";
}
} // namespace

// What a scan thread shares with its scanner. A plug-in can hang in its scan
// for longer than the scanner waits (and the scanner may then be destroyed),
// so the thread co-owns this and reaches the scanner only through owner,
// under lock; a scanner that stops waiting clears owner, and results that
// arrive later are dropped.
struct PluginScanner::ScanLink
{
    std::mutex lock;
    PluginScanner* owner = nullptr;
    std::atomic<bool> exitRequested { false };
    std::atomic<bool> threadEnded { false };

    FileScanFunction scanFile;
    std::shared_ptr<juce::AudioPluginFormat> format;
    juce::StringArray files;
    juce::File cacheFile, firstScanMarkerFile, scanPedalFile;
};

PluginScanner::PluginScanner(juce::File folder, FileScanFunction scanFunction)
    : stateFolder(folder == juce::File() ? tarnvelle::appfolders::configurationFolder() : folder),
      scanFile(scanFunction ? std::move(scanFunction) : FileScanFunction(&scanInProcess)),
      vst3Format(std::make_shared<juce::VST3PluginFormat>()),
      alive(std::make_shared<std::atomic<bool>>(true))
{
    tarnvelle::bootphase::begin("plug-in scanner construction");
    stateFolder.createDirectory();
    loadCache();

    auto settings = tarnvelle::settings::openAppSettings();
    searchFolders = tarnvelle::settings::readPluginSearchFolders(*settings);
    tarnvelle::bootphase::end("plug-in scanner construction");
}

PluginScanner::~PluginScanner()
{
    alive->store(false);
    beginStopScan();
    while (! pollStopScan(5000))
        juce::Thread::sleep(5);
}

bool PluginScanner::hasPluginCache() const
{
    return getCacheFile().existsAsFile() && ! getFirstScanMarkerFile().exists();
}

void PluginScanner::setDefaultSearchPathForTests(const juce::String& path)
{
    const juce::ScopedLock sl(lock);
    defaultSearchPath = path;
}

juce::StringArray PluginScanner::getSearchFolders() const
{
    const juce::ScopedLock sl(lock);
    return searchFolders;
}

void PluginScanner::setSearchFolders(const juce::StringArray& folders)
{
    const juce::ScopedLock sl(lock);
    searchFolders = folders;
}

void PluginScanner::loadCache()
{
    const juce::ScopedLock sl(lock);
    if (auto xml = juce::parseXML(getCacheFile()))
        knownPlugins.recreateFromXml(*xml);
}

void PluginScanner::saveCache()
{
    std::unique_ptr<juce::XmlElement> xml;
    {
        const juce::ScopedLock sl(lock);
        xml = knownPlugins.createXml();
    }
    if (xml != nullptr)
        xml->writeTo(getCacheFile());
}

juce::StringArray PluginScanner::readBlocklist() const
{
    juce::StringArray lines;
    lines.addLines(getBlocklistFile().loadFileAsString());
    lines.trim();
    lines.removeEmptyStrings();
    return lines;
}

int PluginScanner::doPrepare(bool forceFullRescan, bool secondFlag)
{
    juce::ignoreUnused(secondFlag);

    // A pedal left by the previous run names the file that was being scanned
    // when the process died: it goes on the blocklist.
    auto blocklist = readBlocklist();
    const auto pedal = getScanPedalFile();
    if (pedal.existsAsFile())
    {
        const auto crashed = pedal.loadFileAsString().trim();
        if (crashed.isNotEmpty() && ! blocklist.contains(crashed))
        {
            blocklist.add(crashed);
            getBlocklistFile().replaceWithText(blocklist.joinIntoString("\n") + "\n");
            appendScanDebugLine("blocklisted after a crash during scanning: " + crashed);
        }
        pedal.deleteFile();
    }

    juce::FileSearchPath path;
    juce::StringArray userFolders;
    {
        const juce::ScopedLock sl(lock);
        path = juce::FileSearchPath(defaultSearchPath);
        userFolders = searchFolders;
    }
    for (const auto& folder : userFolders)
        path.addIfNotAlreadyThere(juce::File(folder));
    path.removeNonExistentPaths();

    const auto found = vst3Format->searchPathsForPlugins(path, true, false);

    juce::StringArray toScan, badFiles, badNames;
    {
        const juce::ScopedLock sl(lock);
        for (const auto& file : found)
        {
            if (blocklist.contains(file))
            {
                badFiles.add(file);
                badNames.add(juce::File(file).getFileNameWithoutExtension());
                continue;
            }
            if (! forceFullRescan)
            {
                if (knownPlugins.getBlacklistedFiles().contains(file) || scanFailures.count(file) > 0)
                    continue;
                if (knownPlugins.isListingUpToDate(file, *vst3Format))
                    continue;
            }
            toScan.add(file);
        }
        preparedFiles = toScan;
        knownBadFiles = badFiles;
        knownBadNames = badNames;
    }
    return toScan.size();
}

void PluginScanner::runPreparedScan(ProgressCallback progress, FinishedCallback finished, ItemCallback item)
{
    if (scanThread.joinable())
    {
        if (! scanLink->threadEnded.load())
            return;
        scanThread.join();
    }

    {
        const juce::ScopedLock sl(callbackLock);
        progressCallback = std::move(progress);
        finishedCallback = std::move(finished);
        itemCallback = std::move(item);
    }

    auto link = std::make_shared<ScanLink>();
    link->owner = this;
    link->scanFile = scanFile;
    link->format = vst3Format;
    {
        const juce::ScopedLock sl(lock);
        link->files = preparedFiles;
    }
    link->cacheFile = getCacheFile();
    link->firstScanMarkerFile = getFirstScanMarkerFile();
    link->scanPedalFile = getScanPedalFile();

    filesDone.store(0);
    filesTotal.store(link->files.size());
    busy.store(true);
    scanning.store(true);
    stopBeganAt = 0;
    try
    {
        scanThread = std::thread([link] {
            runScan(*link);
            link->threadEnded.store(true);
        });
        scanLink = std::move(link);
    }
    catch (const std::system_error&)
    {
        scanning.store(false);
        busy.store(false);
    }
}

void PluginScanner::replaceScanCallbacks(ProgressCallback progress, FinishedCallback finished)
{
    const juce::ScopedLock sl(callbackLock);
    progressCallback = std::move(progress);
    finishedCallback = std::move(finished);
}

void PluginScanner::runScan(ScanLink& link)
{
    juce::Thread::setCurrentThreadName("PluginScan");

    const bool firstScan = ! link.cacheFile.existsAsFile();
    if (firstScan)
        link.firstScanMarkerFile.replaceWithText("first scan started " + juce::Time::getCurrentTime().toISO8601(true));

    bool completed = true;
    for (const auto& file : link.files)
    {
        if (link.exitRequested.load())
        {
            completed = false;
            break;
        }

        link.scanPedalFile.replaceWithText(file);
        const auto start = juce::Time::getMillisecondCounterHiRes();
        ScanOutcome outcome;
        link.scanFile(*link.format, file, outcome);
        const auto ms = juce::Time::getMillisecondCounterHiRes() - start;
        link.scanPedalFile.deleteFile();

        const std::lock_guard<std::mutex> guard(link.lock);
        if (link.owner == nullptr)
            return;
        link.owner->recordScannedFile(file, outcome, ms, link.files.size());
    }

    const std::lock_guard<std::mutex> guard(link.lock);
    if (link.owner == nullptr)
        return;
    link.owner->saveCache();
    if (completed)
        link.firstScanMarkerFile.deleteFile();
    link.owner->finishScan();
}

void PluginScanner::recordScannedFile(const juce::String& file, const ScanOutcome& outcome, double ms, int filesInScan)
{
    {
        const juce::ScopedLock sl(lock);
        for (auto* type : outcome.types)
            knownPlugins.addType(*type);
        if (outcome.error.isNotEmpty())
            scanFailures[file] = outcome.error;
        else
            scanFailures.erase(file);
    }

    const auto done = ++filesDone;
    const auto status = outcome.error.isEmpty() ? juce::String("ok") : juce::String("failed");
    appendScanDebugLine("scanned " + file + " in " + juce::String(juce::roundToInt(ms)) + "ms: " + status);

    ProgressCallback progress;
    ItemCallback item;
    {
        const juce::ScopedLock sl(callbackLock);
        progress = progressCallback;
        item = itemCallback;
    }
    const auto displayName = outcome.types.isEmpty() ? juce::File(file).getFileNameWithoutExtension() : outcome.types[0]->name;
    auto weakAlive = std::weak_ptr<std::atomic<bool>>(alive);
    const int total = filesInScan;
    juce::MessageManager::callAsync([weakAlive, progress, item, displayName, file, ms, status, done, total] {
        auto isAlive = weakAlive.lock();
        if (isAlive == nullptr || ! isAlive->load())
            return;
        if (item)
            item(displayName, file, ms, status);
        if (progress)
            progress(displayName, done, total);
    });
}

void PluginScanner::finishScan()
{
    FinishedCallback finished;
    {
        const juce::ScopedLock sl(callbackLock);
        finished = finishedCallback;
    }
    scanning.store(false);
    busy.store(false);

    auto weakAlive = std::weak_ptr<std::atomic<bool>>(alive);
    juce::MessageManager::callAsync([weakAlive, finished] {
        auto isAlive = weakAlive.lock();
        if (isAlive != nullptr && isAlive->load() && finished)
            finished();
    });
}

void PluginScanner::appendScanDebugLine(const juce::String& text)
{
    {
        const juce::ScopedLock sl(lock);
        scanDebugLines.add(text);
        if (scanDebugLines.size() > maxScanDebugLines)
            scanDebugLines.removeRange(0, scanDebugLines.size() - maxScanDebugLines);
    }
    std::cout << "[PluginScanner] " << text << std::endl;
}

juce::StringArray PluginScanner::getScanDebugLines() const
{
    const juce::ScopedLock sl(lock);
    return scanDebugLines;
}

void PluginScanner::beginStopScan()
{
    {
        const juce::ScopedLock sl(callbackLock);
        progressCallback = nullptr;
        finishedCallback = nullptr;
        itemCallback = nullptr;
    }
    if (scanLink != nullptr)
        scanLink->exitRequested.store(true);
    if (stopBeganAt == 0)
        stopBeganAt = juce::Time::getMillisecondCounterHiRes();
}

bool PluginScanner::pollStopScan(int milliseconds)
{
    if (! scanThread.joinable() || scanLink->threadEnded.load())
    {
        if (scanThread.joinable())
            scanThread.join();
        scanLink.reset();
        scanning.store(false);
        return true;
    }
    if (stopBeganAt == 0)
        beginStopScan();

    const auto waited = juce::Time::getMillisecondCounterHiRes() - stopBeganAt;
    if (waited < milliseconds)
        return false;

    std::cerr << "[PluginScanner] scan thread failed to exit after " << juce::roundToInt(waited / 1000.0)
              << "s; leaking it (never kill a thread holding pluginListLock)" << std::endl;
    // Never killed (it could leave a lock held): it runs on by itself, and
    // what it finds from now on no longer reaches this scanner.
    {
        const std::lock_guard<std::mutex> guard(scanLink->lock);
        scanLink->owner = nullptr;
    }
    scanThread.detach();
    scanLink.reset();
    scanning.store(false);
    busy.store(false);
    return true;
}

juce::StringArray PluginScanner::getBlockedPluginsFromSnapshot() const
{
    return readBlocklist();
}

juce::Array<juce::PluginDescription> PluginScanner::getPluginTypesSnapshot() const
{
    const juce::ScopedLock sl(lock);
    return knownPlugins.getTypes();
}

void PluginScanner::getKnownBadSnapshot(juce::StringArray& files, juce::StringArray& names) const
{
    const juce::ScopedLock sl(lock);
    files = knownBadFiles;
    names = knownBadNames;
}

std::map<juce::String, juce::String> PluginScanner::getScanFailuresSnapshot() const
{
    const juce::ScopedLock sl(lock);
    return scanFailures;
}
