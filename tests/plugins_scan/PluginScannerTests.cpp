#include "plugins/scan/PluginScanner.h"
#include "settings/AppSettings.h"
#include "tests/support/MessageLoop.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <atomic>

using tarnvelle::test::TempFolder;

namespace
{
// A scan that loads nothing: each file yields one description stamped with
// the file's modification time, or fails when its name says so.
void fakeScan(juce::AudioPluginFormat& format, const juce::String& file, PluginScanner::ScanOutcome& outcome)
{
    const juce::File f(file);
    if (f.getFileName().contains("broken"))
    {
        outcome.error = "no plug-in types found";
        return;
    }
    auto* d = outcome.types.add(new juce::PluginDescription());
    d->name = f.getFileNameWithoutExtension();
    d->pluginFormatName = format.getName();
    d->fileOrIdentifier = file;
    d->lastFileModTime = f.getLastModificationTime();
    d->uniqueId = f.getFileName().hashCode();
}

struct ScanFixture
{
    TempFolder state, plugins;

    ScanFixture(std::initializer_list<const char*> files)
    {
        for (const auto* name : files)
            plugins.write(name, "not really a plug-in");
    }

    std::unique_ptr<PluginScanner> makeScanner(PluginScanner::FileScanFunction scan = fakeScan)
    {
        auto scanner = std::make_unique<PluginScanner>(state.file(), std::move(scan));
        scanner->setDefaultSearchPathForTests(plugins.file().getFullPathName());
        return scanner;
    }

    static void runToEnd(PluginScanner& scanner, juce::StringArray* progressNames = nullptr)
    {
        bool finished = false;
        scanner.runPreparedScan(
            [progressNames](const juce::String& name, int, int) {
                if (progressNames != nullptr)
                    progressNames->add(name);
            },
            [&finished] { finished = true; }, {});
        tarnvelle::test::runMessageLoopUntil([&] { return finished; }, 5000);
        ASSERT_TRUE(finished);
        EXPECT_FALSE(scanner.busy.load());
        EXPECT_FALSE(scanner.scanning.load());
    }
};
} // namespace

TEST(PluginScanner, FirstScanBuildsTheCacheAndLaterPreparationsSkipUnchangedFiles)
{
    ScanFixture fixture { "Delay.vst3", "Reverb.vst3", "readme.txt" };
    auto scanner = fixture.makeScanner();
    EXPECT_FALSE(scanner->hasPluginCache());

    EXPECT_EQ(scanner->doPrepare(false, false), 2);
    juce::StringArray progress;
    ScanFixture::runToEnd(*scanner, &progress);
    progress.sort(false);
    EXPECT_EQ(progress, juce::StringArray({ "Delay", "Reverb" }));
    EXPECT_TRUE(scanner->hasPluginCache());
    EXPECT_EQ(scanner->getPluginTypesSnapshot().size(), 2);
    EXPECT_EQ(scanner->filesDone.load(), 2);

    EXPECT_EQ(scanner->doPrepare(false, false), 0);
    EXPECT_EQ(scanner->doPrepare(true, false), 2);

    // A new scanner reads the cache; a changed file needs scanning again.
    auto again = fixture.makeScanner();
    EXPECT_EQ(again->doPrepare(false, false), 0);
    (fixture.plugins / "Reverb.vst3").setLastModificationTime(juce::Time::getCurrentTime() + juce::RelativeTime::hours(1));
    EXPECT_EQ(again->doPrepare(false, false), 1);
}

TEST(PluginScanner, AnUnfinishedFirstScanLeavesNoUsableCache)
{
    ScanFixture fixture { "A.vst3" };
    auto scanner = fixture.makeScanner();
    scanner->getCacheFile().replaceWithText("<KNOWNPLUGINS/>");
    scanner->getFirstScanMarkerFile().replaceWithText("first scan started");
    EXPECT_FALSE(scanner->hasPluginCache());
}

TEST(PluginScanner, ACrashDuringScanningBlocklistsThatFile)
{
    ScanFixture fixture { "Good.vst3", "Crashes.vst3" };
    auto scanner = fixture.makeScanner();
    const auto crashed = (fixture.plugins / "Crashes.vst3").getFullPathName();
    scanner->getScanPedalFile().replaceWithText(crashed); // left by a run that died mid-scan

    EXPECT_EQ(scanner->doPrepare(false, false), 1);
    EXPECT_FALSE(scanner->getScanPedalFile().exists());
    EXPECT_EQ(scanner->getBlockedPluginsFromSnapshot(), juce::StringArray({ crashed }));

    juce::StringArray files, names;
    scanner->getKnownBadSnapshot(files, names);
    EXPECT_EQ(files, juce::StringArray({ crashed }));
    EXPECT_EQ(names, juce::StringArray({ "Crashes" }));
}

TEST(PluginScanner, FailedFilesAreRememberedAndNotRescanned)
{
    ScanFixture fixture { "broken.vst3", "Fine.vst3" };
    auto scanner = fixture.makeScanner();
    EXPECT_EQ(scanner->doPrepare(false, false), 2);
    ScanFixture::runToEnd(*scanner);
    const auto failures = scanner->getScanFailuresSnapshot();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures.begin()->second, "no plug-in types found");
    EXPECT_EQ(scanner->doPrepare(false, false), 0);
}

TEST(PluginScanner, SearchFoldersComeFromTheSettingsFile)
{
    ScanFixture fixture {};
    TempFolder extra;
    extra.write("Extra.vst3", "x");
    {
        auto settings = tarnvelle::settings::openAppSettings();
        settings->setValue(tarnvelle::settings::keys::pluginSearchFolders, extra.file().getFullPathName() + "\nrelative\n\n");
        ASSERT_TRUE(settings->saveIfNeeded());
    }
    auto scanner = fixture.makeScanner();
    EXPECT_EQ(scanner->getSearchFolders(), juce::StringArray({ extra.file().getFullPathName() }));
    EXPECT_EQ(scanner->doPrepare(false, false), 1);
}

TEST(PluginScanner, AStopThatTimesOutLeavesTheThreadAndNeverBlocks)
{
    ScanFixture fixture { "Hangs.vst3" };
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto entered = std::make_shared<std::atomic<bool>>(false);
    // The scan function's captures expire when the last copy goes: the
    // scanner's and the one the abandoned thread co-owns.
    auto closureToken = std::make_shared<int>(0);
    const std::weak_ptr<int> scanFunctionCopies = closureToken;
    auto scanner = fixture.makeScanner([release, entered, closureToken](juce::AudioPluginFormat&, const juce::String&, PluginScanner::ScanOutcome& outcome) {
        entered->store(true);
        while (! release->load())
            juce::Thread::sleep(1);
        outcome.types.add(new juce::PluginDescription()); // a late result, to be dropped
    });
    closureToken.reset();
    EXPECT_EQ(scanner->doPrepare(false, false), 1);
    scanner->runPreparedScan({}, {}, {});
    EXPECT_TRUE(scanner->scanning.load());
    tarnvelle::test::runMessageLoopUntil([&] { return entered->load(); }, 5000);

    // A poll before its limit only answers "not yet" (the limit is far off, so
    // no stall of this thread can pass it); one past its limit gives up.
    scanner->beginStopScan();
    EXPECT_FALSE(scanner->pollStopScan(600000));
    juce::Thread::sleep(150);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(scanner->pollStopScan(100));
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[PluginScanner] scan thread failed to exit after "), std::string::npos) << err;
    EXPECT_FALSE(scanner->scanning.load());
    EXPECT_FALSE(scanner->busy.load());

    // The scanner goes first; the hung plug-in returns only afterwards. The
    // thread must drop its result without touching the scanner (the sanitizer
    // builds catch a write into it), so the abandoned scan saves no cache.
    const auto cacheFile = scanner->getCacheFile();
    scanner.reset();
    EXPECT_FALSE(scanFunctionCopies.expired());
    release->store(true);
    tarnvelle::test::runMessageLoopUntil([&] { return scanFunctionCopies.expired(); }, 5000);
    EXPECT_TRUE(scanFunctionCopies.expired());
    EXPECT_FALSE(cacheFile.exists());
}

TEST(PluginScanner, CallbacksCanBeHandedOverWhileScanning)
{
    ScanFixture fixture { "A.vst3", "B.vst3", "C.vst3" };
    auto gate = std::make_shared<std::atomic<int>>(0);
    auto scanner = fixture.makeScanner([gate](juce::AudioPluginFormat& f, const juce::String& file, PluginScanner::ScanOutcome& o) {
        while (gate->load() == 0)
            juce::Thread::sleep(2);
        fakeScan(f, file, o);
    });
    EXPECT_EQ(scanner->doPrepare(false, false), 3);

    int splashProgress = 0, backgroundProgress = 0;
    bool backgroundFinished = false;
    scanner->runPreparedScan([&](const juce::String&, int, int) { ++splashProgress; }, {}, {});
    scanner->replaceScanCallbacks([&](const juce::String&, int, int) { ++backgroundProgress; }, [&] { backgroundFinished = true; });
    gate->store(1);
    tarnvelle::test::runMessageLoopUntil([&] { return backgroundFinished; }, 5000);
    EXPECT_TRUE(backgroundFinished);
    EXPECT_EQ(splashProgress, 0);
    EXPECT_EQ(backgroundProgress, 3);
}
