#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <thread>

// Finds external plug-ins and keeps what is known about them: the known
// plug-in cache, the crash blocklist fed by the scan pedal, and failures.
// A scan is prepared (which files need scanning) and then run on the
// "PluginScan" thread; progress and completion reach the message thread.
//
// Files are scanned in this process for now; the engine's out-of-process
// worker takes over once the engine layer exists. The pedal file written
// around each file still keeps a plug-in that crashes the scan out of every
// later scan.
class PluginScanner
{
public:
    struct ScanOutcome
    {
        juce::OwnedArray<juce::PluginDescription> types;
        juce::String error; // empty on success
    };

    using FileScanFunction = std::function<void(juce::AudioPluginFormat& format, const juce::String& file, ScanOutcome& outcome)>;
    using ProgressCallback = std::function<void(const juce::String& pluginName, int filesDone, int filesTotal)>;
    using FinishedCallback = std::function<void()>;
    using ItemCallback = std::function<void(const juce::String& name, const juce::String& file, double milliseconds, const juce::String& status)>;

    // The state folder is "<user application data>/Tarnvelle Pro" unless given.
    explicit PluginScanner(juce::File stateFolder = {}, FileScanFunction scanFunction = {});
    ~PluginScanner();

    // Set while a scan is prepared or run (the start-up sets it around its own
    // preparation); cleared when it has finished.
    std::atomic<bool> busy { false };

    // Set when a scan starts, cleared when its thread finishes or it is stopped.
    std::atomic<bool> scanning { false };

    std::atomic<int> filesDone { 0 }, filesTotal { 0 };

    // "plugin-cache.xml" exists and "plugin-cache-first-scan-incomplete.txt" does not.
    bool hasPluginCache() const;

    // Finds the plug-in files that need scanning and answers how many.
    int doPrepare(bool forceFullRescan, bool secondFlag);

    // Starts the prepared scan on the "PluginScan" thread unless one runs.
    void runPreparedScan(ProgressCallback progress, FinishedCallback finished, ItemCallback item);

    // Replaces the progress and finished callbacks of a running scan.
    void replaceScanCallbacks(ProgressCallback progress, FinishedCallback finished);

    void appendScanDebugLine(const juce::String& text);
    juce::StringArray getScanDebugLines() const;

    void beginStopScan();
    // True once the scan thread has ended, or once it has been waited for
    // longer than milliseconds since beginStopScan(): it is then left running
    // on its own and whatever it still finds is dropped.
    bool pollStopScan(int milliseconds);

    juce::StringArray getBlockedPluginsFromSnapshot() const;
    juce::Array<juce::PluginDescription> getPluginTypesSnapshot() const;

    // Files skipped as known to be bad by the last preparation, with their
    // display names (parallel lists).
    void getKnownBadSnapshot(juce::StringArray& files, juce::StringArray& names) const;
    std::map<juce::String, juce::String> getScanFailuresSnapshot() const;

    juce::StringArray getSearchFolders() const;
    void setSearchFolders(const juce::StringArray& folders);

    juce::File scanStateDirectory() const { return stateFolder; }
    juce::File getInstantiationPedalFile() const { return stateFolder.getChildFile("plugin-instantiation-pedal.txt"); }
    juce::File getCacheFile() const { return stateFolder.getChildFile("plugin-cache.xml"); }
    juce::File getFirstScanMarkerFile() const { return stateFolder.getChildFile("plugin-cache-first-scan-incomplete.txt"); }
    juce::File getScanPedalFile() const { return stateFolder.getChildFile("plugin-scan-pedal.txt"); }
    juce::File getBlocklistFile() const { return stateFolder.getChildFile("plugin-blocklist.txt"); }

    // The default VST3 folders of this platform, before the user's folders.
    static juce::String defaultVst3SearchPath() { return "~/.vst3/;/usr/lib/vst3/;/usr/local/lib/vst3/"; }
    void setDefaultSearchPathForTests(const juce::String& path);

private:
    struct ScanLink;
    struct PreparedFile
    {
        juce::String file;
    };

    static void runScan(ScanLink& link);
    void recordScannedFile(const juce::String& file, const ScanOutcome& outcome, double milliseconds, int filesInScan);
    void finishScan();
    void saveCache();
    void loadCache();
    juce::StringArray readBlocklist() const;

    juce::File stateFolder;
    FileScanFunction scanFile;
    juce::String defaultSearchPath { defaultVst3SearchPath() };
    std::shared_ptr<juce::AudioPluginFormat> vst3Format; // shared with a running scan

    mutable juce::CriticalSection lock; // lists below
    juce::KnownPluginList knownPlugins;
    juce::StringArray searchFolders;
    juce::StringArray preparedFiles;
    juce::StringArray knownBadFiles, knownBadNames;
    std::map<juce::String, juce::String> scanFailures;
    juce::StringArray scanDebugLines;

    mutable juce::CriticalSection callbackLock;
    ProgressCallback progressCallback;
    FinishedCallback finishedCallback;
    ItemCallback itemCallback;

    std::thread scanThread;
    std::shared_ptr<ScanLink> scanLink; // of the scan thread, while it is waited for
    double stopBeganAt = 0;

    std::shared_ptr<std::atomic<bool>> alive;

    JUCE_DECLARE_NON_COPYABLE(PluginScanner)
};
