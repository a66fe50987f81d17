/*
 * Takes the process from its first command line to its exit on the message thread. initialise()
 * runs the boot as a chain of profiled phases that ends early on a quit; waiting phases pump the
 * message loop, so timers, bridge calls and quit requests still arrive between checks. The main
 * window and the page then share two things with this object: the startup project, read through a
 * pointer, and the splash status callback, which is live only while the splash exists. shutdown()
 * stops the helpers first, then closes the window, and marks a clean end last.
 */
#include "app/boot/TarnvelleProApplication.h"

#include "app/boot/AudioDevicePreScan.h"
#include "app/boot/BootConfiguration.h"
#include "app/boot/CommandLineArguments.h"
#include "app/boot/LinuxWebKitInstaller.h"
#include "app/boot/OutputLinePrefixing.h"
#include "app/boot/SessionLog.h"
#include "app/boot/SplashScanWait.h"
#include "app/boot/SplashWindow.h"
#include "app/boot/TerminationSignals.h"
#include "app/window/MainWindow.h"
#include "diagnostics/DiagnosticManager.h"
#include "engine/EngineManager.h"
#include "monitoring/AudioDropoutMonitor.h"
#include "monitoring/BootPhase.h"
#include "monitoring/PerformanceProfiler.h"
#include "platform/AppFolders.h"
#include "platform/ProcessMemory.h"
#include "platform/SingleInstance.h"
#include "platform/webview/WebView.h"
#include "platform/webview/WebViewHostConnection.h"
#include "plugins/scan/PluginScanWorker.h"
#include "plugins/scan/PluginScanner.h"

#include <cstdio>
#include <functional>
#include <future>
#include <cstdlib>
#include <iostream>

#include <unistd.h>

namespace
{
double hiResNow()
{
    return juce::Time::getMillisecondCounterHiRes();
}

// True once quit() has posted JUCE's stop message; from then on the boot must wind down instead of
// waiting for more events.
bool loopToldToQuit()
{
    return juce::MessageManager::getInstance()->hasStopMessageBeenSent();
}

// Runs the message loop for up to this long, so the splash animates and
// posted messages and bridge calls are served while the boot waits.
void pumpFor(int milliseconds)
{
    // After a stop message the dispatch loop returns false at once. Sleeping for the same time
    // keeps a caller that polls in a loop from spinning a core until it notices the quit.
    if (! juce::MessageManager::getInstance()->runDispatchLoopUntil(milliseconds))
        juce::Thread::sleep(milliseconds);
}

// An early start is only a head start: a zero from ensureRunning() is logged and the boot goes on.
void startWebViewHostEarly()
{
    if (tarnvelle::webview::HostConnection::instance().ensureRunning() == 0)
        std::cout << "[Tarnvelle][webview] the web-view host could not be started early; the page starts it" << std::endl;
}

juce::var makeDetails(std::initializer_list<std::pair<const char*, juce::var>> values)
{
    // The var takes a counted reference to the new object, so nothing here deletes it. A call with
    // { "waitedMs", 120 } yields an object with the single property waitedMs = 120.
    auto* object = new juce::DynamicObject();
    for (const auto& [key, value] : values)
        object->setProperty(key, value);
    return juce::var(object);
}

// Keeps a variable that is missing apart from one that is set but empty, which matters in the
// display error below: the first prints <unset>, the second prints nothing.
juce::String envOrUnset(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? juce::String::fromUTF8(value) : juce::String("<unset>");
}
} // namespace

TarnvelleProApplication::TarnvelleProApplication() = default;

// After a normal shutdown() both pointers are already null. Otherwise the window goes first, while
// the splash and the startup project it points to still exist.
TarnvelleProApplication::~TarnvelleProApplication()
{
    mainWindow.reset();
    splash.reset();
}

bool TarnvelleProApplication::moreThanOneInstanceAllowed()
{
    // Scan workers run side by side. Every other second launch has already
    // been forwarded by the entry point's own single-instance socket; JUCE's
    // built-in handler (a lock file shared by all users, and a broadcast that
    // does nothing on Linux) only stands in when that socket is unavailable.
    return tarnvelle::isPluginScanCommandLine(getCommandLineParameters()) || tarnvelle::processSingleInstance() != nullptr;
}

// Static because it is stored as a plain function pointer in the boot-phase hook. It labels every
// phase as part of the main window construction, so initialise() removes it from the hook as soon
// as that phase is over.
void TarnvelleProApplication::markBootSubPhase(const juce::String& name, bool begin)
{
    if (begin)
        PerformanceProfiler::instance().phaseBegin(name, "main window construction");
    else
        PerformanceProfiler::instance().phaseEnd(name, {});
}

tarnvelle::launchprobe::LabelledFolders TarnvelleProApplication::launchProbeFolders()
{
    tarnvelle::launchprobe::LabelledFolders folders;
    folders.emplace_back("app data", tarnvelle::appfolders::configurationFolder());
    folders.emplace_back("app install", juce::File::getSpecialLocation(juce::File::currentApplicationFile));
    folders.emplace_back("sessions", tarnvelle::appfolders::documentsFolder().getChildFile("Sessions"));
    folders.emplace_back("temp", juce::File::getSpecialLocation(juce::File::tempDirectory));
    // Splits into three entries that share one label; juce::File expands the leading ~ to the home
    // folder.
    for (const auto& entry : juce::StringArray::fromTokens("~/.vst3/;/usr/lib/vst3/;/usr/local/lib/vst3/", ";", ""))
        folders.emplace_back("plug-ins (VST3)", juce::File(entry));
    return folders;
}

void TarnvelleProApplication::installAudioDropoutReporting()
{
    // The namespace qualifier is needed: without it the name would resolve to this member and the
    // call would recurse for ever.
    tarnvelle::installAudioDropoutReporting();
}

// A quit shows in two ways: the message loop was told to stop, or the window has a confirmed quit
// that has not stopped the loop yet. Both can change during any step that pumps messages, so the
// boot asks again after such steps.
bool TarnvelleProApplication::bootInterruptedByQuit() const
{
    return loopToldToQuit() || (mainWindow != nullptr && mainWindow->isQuitConfirmed());
}

// Only clears the splash side and records the phase; it neither stops the loop nor closes the
// window, which is left to shutdown(). Callers must return straight after it, because the splash
// is gone. The status callback is dropped before the splash it writes to.
void TarnvelleProApplication::abandonBootForQuit(const juce::String& phaseName)
{
    std::cout << "[Tarnvelle][lifecycle] quit requested during startup (" << phaseName << "); not opening the window" << std::endl;
    PerformanceProfiler::instance().addContext("quitDuringStartup", phaseName);
    if (mainWindow != nullptr)
        mainWindow->splashStatusCallback = nullptr;
    splash.reset();
}

// Each early return leaves later members null, and shutdown() still runs afterwards, which is why
// it checks each pointer before using it.
void TarnvelleProApplication::initialise(const juce::String& commandLine)
{
    tarnvelle::installLogPrefixing();

    // A scan worker serves its coordinator and boots nothing.
    if (tarnvelle::pluginscan::startChildProcessPluginScan(commandLine))
        return;
    // Reached by a worker command line that failed to connect. It must end here, or a scan worker
    // would go on to boot a whole application; the return value 1 tells the parent process that it
    // failed.
    if (tarnvelle::isPluginScanCommandLine(commandLine))
    {
        std::cout << "[Tarnvelle][lifecycle] plug-in scan worker could not connect; exiting" << std::endl;
        setApplicationReturnValue(1);
        quit();
        return;
    }

    tarnvelle::installFileLogger();

    // Stored before the window exists, so the page's first request already finds the path.
    if (const auto path = projectPathFromArguments(getCommandLineParameterArray()); path.isNotEmpty())
        startupProject.path = path;

    // The web-view environment is set before any web view exists, and the
    // web-view host (its own process, which takes a second or more to load
    // GTK and WebKit) starts now: it does so while diagnostics start, the
    // splash fades in and the main window is built. Without a display or
    // WebKit it ends by itself and the checks below explain.
    setenv("GDK_BACKEND", "x11", 0);
    // Either path is taken as a sign of the proprietary driver. The workaround is applied only if
    // the environment sets neither WebKit variable, so a choice made by whoever launched the
    // process is kept.
    if ((juce::File("/proc/driver/nvidia/version").existsAsFile() || juce::File("/sys/module/nvidia").isDirectory())
        && std::getenv("WEBKIT_DMABUF_RENDERER_DISABLE_GBM") == nullptr && std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER") == nullptr)
    {
        setenv("WEBKIT_DMABUF_RENDERER_DISABLE_GBM", "1", 1);
        std::cout << "[Tarnvelle][webview] proprietary NVIDIA driver detected; disabled WebKitGTK GBM renderer" << std::endl;
    }
    if (std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr)
        startWebViewHostEarly();

    // Loading the WebKit libraries to see that they exist takes a tenth of a
    // second or more; it runs beside the diagnostics and display set-up.
    auto webKitCheck = std::async(std::launch::async, [] { return tarnvelle::webview::isWebKitAvailable(); });

    // The profile is opened only after diagnostics are up, so their cost cannot be a phase of it;
    // it is timed here and added as context once the profile has begun.
    const auto t0 = hiResNow();
    DiagnosticManager::instance().initialise(juce::File());
    installAudioDropoutReporting();

    auto& profiler = PerformanceProfiler::instance();
    profiler.begin("app_boot", juce::var(new juce::DynamicObject()));
    profiler.addContext("diagnosticsInitialiseMs", juce::roundToInt(hiResNow() - t0));

    launchProbes = tarnvelle::launchprobe::LaunchCollection::start(
        tarnvelle::launchprobe::realProbes(&TarnvelleProApplication::launchProbeFolders, 15000), tarnvelle::bootLaunchProbeDelayMs());
    profiler.attachBackgroundCollection(launchProbes, "launchProbe");

    // Called on the message thread, the one whose stalls hold up the boot. getenv gives null when
    // the threshold is not set, and that null is passed to the configuration as it is.
    stackSampler = tarnvelle::stacksampler::StackSampler::startForCurrentThread(
        tarnvelle::bootStackSamplerConfig(std::getenv("TARNVELLE_STACK_SAMPLE_THRESHOLD_MS")));
    profiler.attachBackgroundCollection(stackSampler, "stackSamples");

    tarnvelle::bootphase::hook().store(&TarnvelleProApplication::markBootSubPhase);

    // SIGTERM and SIGHUP take the same road as closing the window.
    tarnvelle::installTerminationQuit([this] { systemRequestedQuit(); });

    //==============================================================================
    profiler.phaseBegin("pre-splash setup", {});
    // No primary display means that no window can be shown, so the reason goes to stderr, with the
    // values of both display variables, and the process ends with 1.
    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
    {
        std::cerr << "[Tarnvelle][display] Tarnvelle Pro could not open a display (DISPLAY=" << envOrUnset("DISPLAY")
                  << ", WAYLAND_DISPLAY=" << envOrUnset("WAYLAND_DISPLAY")
                  << "). Start it from your desktop session; over SSH or in a container, set DISPLAY (and XAUTHORITY) to a "
                     "display you are allowed to use."
                  << std::endl;
        setApplicationReturnValue(1);
        quit();
        return;
    }

    // get() blocks until the library check that started beside the diagnostics has finished, so
    // only the remainder of its time is spent here. Should the display check above return first,
    // the future's destructor waits for it instead.
    if (! webKitCheck.get())
    {
        tarnvelle::linux_webkit::showMissingWebKitDialog();
        return;
    }
    profiler.phaseEnd("pre-splash setup", {});

    //==============================================================================
    profiler.phaseBegin("splash window", {});
    std::cout << "[Tarnvelle][lifecycle] splash window shown" << std::endl;
    splash = std::make_unique<tarnvelle::SplashWindow>();
    // Nothing waits for its first paint or its fade-in: the window shows as
    // soon as the page is ready, and a splash closed mid-fade costs nothing,
    // while waiting for the fade held the window back by a quarter of a second.
    profiler.phaseEnd("splash window", {});
    if (bootInterruptedByQuit())
    {
        abandonBootForQuit("splash window");
        return;
    }

    //==============================================================================
    profiler.phaseBegin("main window construction", {});
    std::cout << "[Tarnvelle][lifecycle] constructing MainWindow (engine object + webview)" << std::endl;
    mainWindow = std::make_unique<MainWindow>(getApplicationName());
    // The window keeps a pointer into this object. It has to be set before loadFrontend(), since
    // the page asks for the path once it runs, and startupProject is declared before mainWindow so
    // that it is destroyed after it.
    mainWindow->setStartupProject(&startupProject);
    tarnvelle::bootphase::hook().store(nullptr);
    profiler.phaseEnd("main window construction", {});

    splash->content.setStatus("Scanning audio devices...");

    //==============================================================================
    profiler.phaseBegin("audio device pre-scan", {});
    std::cout << "[Tarnvelle][lifecycle] audio device scan starting (worker thread)" << std::endl;
    {
        // The inner scope ends the pre-scan object before the next phase starts. The lambdas may
        // refer to it because waitUntilDone() returns first; each pump of 16 ms keeps the splash
        // moving at about 60 steps a second.
        tarnvelle::AudioDevicePreScan preScan(mainWindow->getAudioDeviceManagerForPreScan());
        const auto waited = tarnvelle::AudioDevicePreScan::waitUntilDone(
            { [] { return (double) juce::Time::currentTimeMillis(); }, [] { pumpFor(16); }, [&preScan] { return preScan.isDone(); } });
        profiler.phaseEnd("audio device pre-scan", makeDetails({ { "waitedMs", juce::roundToInt(waited) } }));
    }

    //==============================================================================
    profiler.phaseBegin("audio engine initialisation", {});
    // Nothing opens here: the page opens the session's audio devices once a
    // session is chosen. A driver type that builds slowly gets a head start.
    const bool editCreated = mainWindow->createInitialEdit();
    mainWindow->startMainTimer();
    // The head start is pointless without an edit, or when a quit has arrived while the earlier
    // phases pumped messages.
    if (editCreated && ! bootInterruptedByQuit())
        mainWindow->getEngineManager().prewarmStartupDevice();
    profiler.phaseEnd("audio engine initialisation", {});
    if (bootInterruptedByQuit())
    {
        abandonBootForQuit("audio engine initialisation");
        return;
    }

    // Installed before the page is loaded, so that its first status is not lost. Empty text is
    // ignored and the last status stays on screen. The callback captures this object and is
    // cleared before the splash is destroyed, both on a normal reveal and on an abandoned boot.
    mainWindow->splashStatusCallback = [this](const juce::String& text) {
        if (splash != nullptr && text.isNotEmpty())
            splash->content.setStatus(text);
    };

    profiler.phaseBegin("frontend load request", {});
    mainWindow->loadFrontend();
    profiler.phaseEnd("frontend load request", {});

    //==============================================================================
    profiler.phaseBegin("plug-in rescan check", {});
    auto& scanner = mainWindow->getPluginScanner();
    // Having no plug-in cache is what counts as a first launch; the answer feeds the log, the
    // profile and the choice between splash and background below.
    const bool firstScan = ! scanner.hasPluginCache();
    const int count = scanner.prepareIncrementalScanOffMessageThread(false, [] { pumpFor(5); });

    std::cout << "[Tarnvelle][lifecycle] " << count << " plugin(s) need scanning" << (firstScan ? " (first launch: scanning on splash)" : "")
              << std::endl;
    profiler.addContext("pluginsToScan", count);
    profiler.addContext("firstPluginScan", firstScan);
    {
        juce::StringArray badFiles, badNames, reasons;
        scanner.getArchitectureSkipped(badFiles, badNames, reasons);
        // The arrays run in parallel by index. A file without a name is listed by its path, and
        // the duration is 0 because a skipped file was not scanned in this run.
        for (int i = 0; i < badFiles.size(); ++i)
            profiler.item("plug-in scan", badNames[i].isNotEmpty() ? badNames[i] : badFiles[i], 0, "skipped_known_bad");
    }
    profiler.phaseEnd("plug-in rescan check", makeDetails({ { "pluginsToScan", count }, { "firstPluginScan", firstScan } }));

    const bool deferred = tarnvelle::pluginScanDeferredToBackground(count, firstScan);
    // Three ways on: nothing to scan, a scan on the splash now, or a deferred scan that starts
    // after the window is shown. A false from the splash scan means that a quit has already
    // cleaned up, so the boot just returns.
    if (! deferred && count > 0 && ! runSplashPluginScan(count, firstScan))
        return;
    profiler.addContext("pluginScanDeferredToBackground", deferred);

    //==============================================================================
    profiler.phaseBegin("frontend boot", {});
    splash->content.setStatus("Opening Tarnvelle Pro...");
    std::cout << "[Tarnvelle][lifecycle] waiting for frontend ready" << std::endl;
    const auto frontendWaitStart = juce::Time::currentTimeMillis();
    bool timedOut = false;
    // Polls about every 16 ms until the page reports ready, a quit arrives, or 15000 ms have
    // passed, the first whole value above 14999. A timeout is not fatal: the window is shown
    // regardless, and the profile is closed as a timeout rather than as completed.
    for (;;)
    {
        if (mainWindow->frontendReady.load() || loopToldToQuit() || mainWindow->isQuitConfirmed())
            break;
        pumpFor(16);
        if (juce::Time::currentTimeMillis() - frontendWaitStart > 14999)
        {
            std::cerr << "[Tarnvelle][lifecycle] WARNING: frontend did not report ready within " << 15
                      << "s; showing the window anyway" << std::endl;
            timedOut = true;
            break;
        }
    }
    const auto frontendWaited = juce::Time::currentTimeMillis() - frontendWaitStart;
    std::cout << "[Tarnvelle][lifecycle] frontend wait finished after " << frontendWaited << "ms" << std::endl;
    profiler.phaseEnd("frontend boot", makeDetails({ { "waitedMs", (juce::int64) frontendWaited }, { "timedOut", timedOut } }));
    // A quit also ends the wait above, so it has to be told apart before the window is revealed.
    if (bootInterruptedByQuit())
    {
        abandonBootForQuit("frontend boot");
        return;
    }

    //==============================================================================
    profiler.phaseBegin("window reveal", {});
    // The page can go on sending statuses, so the callback goes before the splash does. The splash
    // is raised without taking focus and is destroyed only once the window is visible and in
    // front, which leaves no moment with neither on screen.
    mainWindow->splashStatusCallback = nullptr;
    if (splash != nullptr)
        splash->toFront(false);
    mainWindow->revealBootCloakedWindow(timedOut ? "frontend ready timed out" : "frontend ready");
    mainWindow->setVisible(true);
    mainWindow->toFront(true);
    std::cout << "[Tarnvelle][lifecycle] start window shown; splash closed" << std::endl;
    splash.reset();
    profiler.phaseEnd("window reveal", {});

    // The plug-in window page loads in a web process of its own: begun
    // before the main page was ready it took processor time from it.
    profiler.phaseBegin("plug-in window prewarm", {});
    mainWindow->prewarmPluginWindowWebContent();
    profiler.phaseEnd("plug-in window prewarm", {});

    // The profile closes before a deferred scan starts, so background scanning does not count as
    // boot time.
    if (timedOut)
        profiler.end("timeout", "frontend did not report ready within 15s");
    else
        profiler.end("completed", {});

    if (deferred)
    {
        std::cout << "[Tarnvelle][lifecycle] large plugin scan running in background" << std::endl;
        mainWindow->runPreparedPluginScanInBackground();
    }

    // The message thread's heap is grown and touched once, so the first
    // minutes of work (a session, takes, region lists) fault no page in. Done
    // before the window was shown, the first touch of each page (slow on
    // virtual machines) stood before everything else of the start.
    tarnvelle::reserveHeap(32u << 20);
}

// Starts the scan prepared by prepareIncrementalScanOffMessageThread() and pumps messages until it
// finishes, the user sends it to the background, or a quit arrives. Needs a live splash and main
// window. Returns false only for the quit, after the boot has been abandoned; a scan that
// continues in the background returns true.
bool TarnvelleProApplication::runSplashPluginScan(int count, bool firstScan)
{
    auto& profiler = PerformanceProfiler::instance();
    auto& scanner = mainWindow->getPluginScanner();

    profiler.phaseBegin("plug-in scan (splash)", {});
    splash->content.scanInProgress = true;
    // Emptied so that the only text shown when the scan ends is text that was held back during it.
    splash->content.pendingStatus.clear();
    splash->content.showStatus("Scanning plugins...");
    std::cout << "[Tarnvelle][lifecycle] blocking incremental plugin scan starting" << std::endl;

    // Progress reads like "Scanning plugins (3/40): Name". The splash is checked on each call
    // because a report can come after it has been closed; the last callback records each plug-in's
    // time and status in the profile.
    scanner.runPreparedScan(
        [this](const juce::String& name, int current, int total) {
            if (splash != nullptr)
                splash->content.showStatus("Scanning plugins (" + juce::String(current) + "/" + juce::String(total) + "): " + name);
        },
        {},
        [](const juce::String& name, const juce::String&, double milliseconds, const juce::String& status) {
            PerformanceProfiler::instance().item("plug-in scan", name, milliseconds, status);
        });

    bool continueChosen = false;
    // The splash writes to a local variable of this method, so the callback is removed right after
    // the wait, before that variable goes out of scope.
    splash->onContinueInBackground = [&continueChosen] { continueChosen = true; };

    // The waiting logic sees the application only through these hooks. It measures with the
    // high-resolution counter, and the 30 ms pump is what lets the button on the splash and a quit
    // request be noticed.
    tarnvelle::SplashScanWait::Hooks hooks;
    hooks.now = [] { return hiResNow(); };
    hooks.stillScanning = [&scanner] { return scanner.scanInProgress.load(); };
    hooks.quitRequested = [this] { return bootInterruptedByQuit(); };
    hooks.continueChosen = [&continueChosen] { return continueChosen; };
    hooks.offerContinue = [this] {
        std::cout << "[Tarnvelle][lifecycle] splash offers to continue the plugin scan in the background" << std::endl;
        if (splash != nullptr)
            splash->content.offerContinue();
    };
    hooks.pump = [] { pumpFor(30); };
    const auto outcome = tarnvelle::SplashScanWait::run(hooks);

    if (splash != nullptr)
    {
        splash->onContinueInBackground = nullptr;
        auto& content = splash->content;
        // Lifts the scan state first, then shows the newest status that was held back, if there is
        // one.
        if (content.scanInProgress)
        {
            content.scanInProgress = false;
            if (content.pendingStatus.isNotEmpty())
                content.showStatus(content.pendingStatus);
            content.pendingStatus.clear();
        }
    }

    if (outcome.result == tarnvelle::SplashScanWait::Result::quit)
    {
        abandonBootForQuit("plug-in scan (splash)");
        return false;
    }

    bool continued = false;
    if (outcome.result == tarnvelle::SplashScanWait::Result::continueInBackground)
    {
        std::cout << "[Tarnvelle][lifecycle] splash plugin scan continues in background" << std::endl;
        // The scan may have finished between the click and this point. Then there is nothing to
        // hand over, continued stays false and the phase is closed below as a completed scan.
        if (scanner.scanInProgress.load())
        {
            continued = true;
            // Replaces the splash reporters with the window's background ones while the scan keeps
            // running. The third callback is left empty, so later plug-ins are no longer added to
            // the boot profile.
            scanner.setCallbacks(mainWindow->backgroundScanProgressReporter(), mainWindow->backgroundScanCompletionReporter(), {});
            scanner.appendScanDebugLine("handedOverToBackground at=" + juce::Time::getCurrentTime().toISO8601(true)
                                        + " filesDone=" + juce::String(scanner.filesDone.load())
                                        + " filesTotal=" + juce::String(scanner.filesTotal.load()));
            std::cout << "[Tarnvelle][lifecycle] plugin scan continued in background after " << juce::roundToInt(outcome.elapsedMs)
                      << "ms on the splash" << std::endl;
            profiler.addContext("pluginScanContinuedInBackground", true);
            profiler.addContext("splashPluginScanMsBeforeContinue", outcome.elapsedMs);
            profiler.phaseEnd("plug-in scan (splash)",
                              makeDetails({ { "pluginsToScan", count }, { "firstLaunch", firstScan }, { "continuedInBackground", true } }));
        }
    }

    if (! continued)
    {
        std::cout << "[Tarnvelle][lifecycle] plugin scan complete" << std::endl;
        profiler.phaseEnd("plug-in scan (splash)", makeDetails({ { "pluginsScanned", count }, { "firstLaunch", firstScan } }));
    }

    if (splash != nullptr)
        splash->content.setStatus("Opening Tarnvelle Pro...");
    return true;
}

// Before the page has asked for its startup path, a new path simply replaces the stored one and
// the page fetches it later. Afterwards it is also pushed, as the page will not ask again. A
// launch without a path is only logged.
void TarnvelleProApplication::anotherInstanceStarted(const juce::String& commandLine)
{
    if (tarnvelle::isPluginScanCommandLine(commandLine))
        return;

    const auto path = projectPathFromArguments(tarnvelle::tokeniseCommandLine(commandLine));
    std::cout << "[Tarnvelle][lifecycle] anotherInstanceStarted path=" << (path.isNotEmpty() ? path : juce::String("<none>")) << std::endl;

    bool pushAllowed = false;
    if (path.isNotEmpty())
    {
        startupProject.path = path;
        pushAllowed = startupProject.requestedByPage;
    }

    // A window that is being torn down gets no more messages. A minimised one is restored even
    // when the path is only stored.
    if (mainWindow != nullptr && ! mainWindow->hasTeardownStarted() && path.isNotEmpty())
    {
        if (mainWindow->isVisible() && mainWindow->isMinimised())
            mainWindow->setMinimised(false);
        if (pushAllowed)
            mainWindow->pushToJS("openProjectRequested", makeDetails({ { "path", path } }));
    }
}

// With a window, the quit goes through its own request so that the page can take part; before
// there is one, nothing needs asking and the loop is stopped directly.
void TarnvelleProApplication::systemRequestedQuit()
{
    std::cout << "[Tarnvelle][lifecycle] systemRequestedQuit" << std::endl;
    if (mainWindow != nullptr)
        mainWindow->requestQuit();
    else
        quit();
}

void TarnvelleProApplication::shutdown()
{
    // Goes first, because the termination callback captures this object and calls into the window
    // that is about to close.
    tarnvelle::removeTerminationQuit();

    // stop() is given 500 to finish. A helper stuck in a system call is left behind rather than
    // holding up the exit.
    if (launchProbes != nullptr && ! launchProbes->stop(500))
        std::cout << "[Tarnvelle][shutdown] launch probe still in an OS call; left running" << std::endl;

    if (stackSampler != nullptr && ! stackSampler->stop(500))
        std::cout << "[Tarnvelle][shutdown] stack sampler still in a capture; left running" << std::endl;

    if (mainWindow != nullptr)
    {
        mainWindow->prepareToClose();
        // Valid only after prepareToClose(). Worker threads that are still busy could touch
        // objects while they are destroyed, so the process leaves through _exit(), which skips
        // destructors and exit handlers. It does not flush stdio either, hence the explicit
        // flushes before it.
        if (mainWindow->exitedWithBusyWorkers())
        {
            std::cout << "[Tarnvelle][shutdown] exiting with busy workers" << std::endl;
            DiagnosticManager::instance().markCleanShutdown();
            tarnvelle::uninstallFileLogger();
            std::cout.flush();
            std::fflush(nullptr);
            _exit(0);
        }
        mainWindow.reset();
    }

    // The clean mark is written only after the window's teardown, so a crash in there does not
    // count as a clean end. The file logger goes last and still receives the teardown's lines.
    splash.reset();
    DiagnosticManager::instance().markCleanShutdown();
    tarnvelle::uninstallFileLogger();
}
