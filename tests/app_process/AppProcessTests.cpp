#include "tests/support/TempFolder.h"
#include "tests/support/WallClockScale.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace
{
// The application as a child process, with its stdout and stderr collected.
class AppProcess
{
public:
    explicit AppProcess(const juce::StringArray& arguments, const std::vector<std::string>& unsetVariables = {})
    {
        int outPipe[2], errPipe[2];
        pipe2(outPipe, O_CLOEXEC);
        pipe2(errPipe, O_CLOEXEC);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

        std::vector<std::string> args { TARNVELLE_APP_EXECUTABLE };
        for (const auto& a : arguments)
            args.push_back(a.toStdString());
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        // Each test has its own instance folder, never the desktop's runtime folder.
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e)
        {
            std::string entry(*e);
            bool drop = entry.rfind("XDG_RUNTIME_DIR=", 0) == 0;
            for (const auto& name : unsetVariables)
                drop = drop || entry.rfind(name + "=", 0) == 0;
            if (! drop)
                env.push_back(entry);
        }
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(outPipe[1]);
        close(errPipe[1]);
        outFd = outPipe[0];
        errFd = errPipe[0];
        fcntl(outFd, F_SETFL, O_NONBLOCK);
        fcntl(errFd, F_SETFL, O_NONBLOCK);
    }

    ~AppProcess()
    {
        if (! exited)
        {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(outFd);
        close(errFd);
    }

    // Ceilings that only end a run that hangs: a boot of the whole program with its web view takes
    // well over a minute on a loaded machine.
    bool waitForOutput(const juce::String& text, int timeoutMs = 180000)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) tarnvelle::test::scaledMs(timeoutMs);
        while (juce::Time::getMillisecondCounter() < deadline)
        {
            drain();
            if (out.contains(text) || err.contains(text))
                return true;
            juce::Thread::sleep(10);
        }
        return false;
    }

    // Exit status, or -1000 - signal, or -1 on time-out.
    int waitForExit(int timeoutMs = 180000)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) tarnvelle::test::scaledMs(timeoutMs);
        while (juce::Time::getMillisecondCounter() < deadline)
        {
            drain();
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid)
            {
                exited = true;
                juce::Thread::sleep(20);
                drain();
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status);
            }
            juce::Thread::sleep(10);
        }
        return -1;
    }

    void signal(int sig) { kill(pid, sig); }
    pid_t processId() const { return pid; }

    juce::String out, err;

private:
    void drain()
    {
        char buffer[4096];
        ssize_t n;
        while ((n = read(outFd, buffer, sizeof(buffer))) > 0)
            out += juce::String::fromUTF8(buffer, (int) n);
        while ((n = read(errFd, buffer, sizeof(buffer))) > 0)
            err += juce::String::fromUTF8(buffer, (int) n);
    }

    pid_t pid = 0;
    int outFd = -1, errFd = -1;
    bool exited = false;
};

// The state letter of a process ('T' stopped, 'Z' a zombie), or 0 when it is gone.
char processState(pid_t pid)
{
    const auto stat = juce::File("/proc/" + juce::String((int) pid) + "/stat").loadFileAsString();
    const auto fields = stat.fromLastOccurrenceOf(")", false, false).trim();
    return fields.isNotEmpty() ? (char) fields[0] : 0;
}

// The living children of a process with their command lines.
std::vector<std::pair<pid_t, juce::String>> childProcesses(pid_t parent)
{
    std::vector<std::pair<pid_t, juce::String>> children;
    for (const auto& entry : juce::File("/proc").findChildFiles(juce::File::findDirectories, false))
    {
        const auto stat = entry.getChildFile("stat").loadFileAsString().fromLastOccurrenceOf(")", false, false).trim();
        juce::StringArray fields;
        fields.addTokens(stat, " ", "");
        if (fields.size() > 1 && fields[1].getIntValue() == (int) parent)
        {
            juce::MemoryBlock bytes;
            entry.getChildFile("cmdline").loadFileAsData(bytes);
            auto* data = static_cast<char*>(bytes.getData());
            for (size_t i = 0; i < bytes.getSize(); ++i)
                data[i] = data[i] == 0 ? ' ' : data[i];
            children.emplace_back((pid_t) entry.getFileName().getIntValue(), bytes.toString());
        }
    }
    return children;
}

juce::StringArray childCommandLines(pid_t parent)
{
    juce::StringArray lines;
    for (const auto& [pid, line] : childProcesses(parent))
        lines.add(line);
    return lines;
}

// The application's web-view host, which runs every page, stopped for as long
// as the object lives: no page reports ready nor answers a question meanwhile.
// Stopped once the splash shows (the host starts before it, the main page
// loads only after it), this holds the boot in its wait for the page however
// fast or slow the machine, instead of racing the page to that wait.
class PausedPageHost
{
public:
    explicit PausedPageHost(pid_t app)
    {
        for (const auto& [pid, line] : childProcesses(app))
            if (line.contains("--juce-gtkwebkitfork-child"))
                host = pid;
        if (host <= 0)
            return;
        // A host stopped while it holds the X server's grab freezes every
        // client of the display, the other tests' included: it is stopped
        // only at a moment the display still answers.
        for (int attempt = 0; attempt < 20 && ! stopped; ++attempt)
        {
            if (kill(host, SIGSTOP) != 0)
            {
                host = 0;
                return;
            }
            const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) tarnvelle::test::scaledMs(20000);
            while (processState(host) != 'T' && juce::Time::getMillisecondCounter() < deadline)
                juce::Thread::sleep(2);
            stopped = processState(host) == 'T' && displayAnswers();
            if (! stopped)
            {
                kill(host, SIGCONT);
                juce::Thread::sleep(20);
            }
        }
    }
    ~PausedPageHost() { resume(); }

    // Lets the host go on; it ends by itself once the application has gone.
    void resume()
    {
        if (host > 0)
            kill(host, SIGCONT);
        host = 0;
    }

    bool stopped = false;

private:
    static bool displayAnswers()
    {
        juce::ChildProcess probe;
        if (! probe.start(juce::StringArray { "xdpyinfo", "-queryExtensions" }, 0))
            return true;
        if (probe.waitForProcessToFinish(tarnvelle::test::scaledMs(5000)))
            return probe.getExitCode() == 0;
        probe.kill();
        return false;
    }

    pid_t host = 0;
};

juce::File configFolder()
{
    return juce::File::getSpecialLocation(juce::File::userHomeDirectory).getChildFile(".config/Tarnvelle Pro");
}

// Each line appears in the output, none before the one listed ahead of it.
void expectInOrder(const juce::String& out, const juce::StringArray& lines)
{
    int from = 0;
    for (const auto& line : lines)
    {
        const auto at = out.indexOf(from, line);
        EXPECT_GE(at, 0) << line << "\n" << out;
        from = juce::jmax(from, at);
    }
}

} // namespace

TEST(AppProcess, WithoutADisplayItExplainsAndExitsWithStatus1)
{
    AppProcess app(juce::StringArray {}, { "DISPLAY", "WAYLAND_DISPLAY" });
    EXPECT_EQ(app.waitForExit(), 1);
    EXPECT_TRUE(app.err.contains("[Tarnvelle][display] Tarnvelle Pro could not open a display (DISPLAY=<unset>, WAYLAND_DISPLAY=<unset>). "
                                 "Start it from your desktop session; over SSH or in a container, set DISPLAY (and XAUTHORITY) to a display you are allowed to use."))
        << app.err;
    EXPECT_FALSE(app.out.contains("splash window shown"));
}

// The page is what the user waits for: nothing that does not concern it
// stands before its load or between its ready call and the window (the
// splash's fade-in least of all), and what comes after the window may wait for it.
TEST(AppProcess, ThePageStartsLoadingBeforeTheSplashHasFadedInAndThePlugInWindowPageWaitsForIt)
{
    AppProcess app(juce::StringArray {});
    ASSERT_TRUE(app.waitForOutput("[Tarnvelle][lifecycle] splash window shown")) << app.out << app.err;
    // The web-view host loads GTK and WebKit while the splash shows.
    bool hostRunning = false;
    for (const auto& line : childCommandLines(app.processId()))
        hostRunning = hostRunning || line.contains("--juce-gtkwebkitfork-child");
    EXPECT_TRUE(hostRunning) << childCommandLines(app.processId()).joinIntoString("\n");

    // The boot's last step; no message is served between it and the reveal.
    ASSERT_TRUE(app.waitForOutput("[profile] phase end \"plug-in window prewarm\"")) << app.out << app.err;
    // The page may not have opened its session yet (then the window quits at
    // once) or has opened an empty one: nothing is unsaved, so nothing is asked.
    app.signal(SIGTERM);
    EXPECT_EQ(app.waitForExit(), 0) << app.err;

    // The page loads while the splash fades in and the boot goes on; the
    // window shows once the page is ready, and the plug-in window page waits
    // for it. When the page reports ready beside the scan check depends on the
    // machine's speed, so the two orders are checked apart.
    expectInOrder(app.out, { "[profile] phase end \"frontend load request\"", "[profile] phase begin \"frontend boot\"",
                             "[profile] phase begin \"window reveal\"", "[profile] phase begin \"plug-in window prewarm\"" });
    // A start so slow that the page missed the boot's 15 s limit goes on without it (a
    // sanitizer build may be); the window still waits for the end of that wait.
    const auto ready = app.err.contains("frontend did not report ready within") ? "[Tarnvelle][lifecycle] frontend wait finished"
                                                                                : "[Tarnvelle][lifecycle] frontend reported ready";
    expectInOrder(app.out, { "[profile] phase end \"frontend load request\"", ready, "[profile] phase begin \"window reveal\"" });
    // No phase of the boot waits for the splash to finish fading in.
    EXPECT_FALSE(app.out.contains("[profile] phase begin \"splash intro\"")) << app.out;
}

TEST(AppProcess, AScanWorkerThatCannotConnectExitsWithStatus1)
{
    AppProcess app(juce::StringArray { "--PluginScan:no-such-coordinator" });
    EXPECT_EQ(app.waitForExit(), 1);
    EXPECT_TRUE(app.out.contains(" - [Tarnvelle][lifecycle] plug-in scan worker could not connect; exiting")) << app.out;
    EXPECT_TRUE(app.out.startsWith("[thread message] "));
    // A scan worker opens no session log.
    EXPECT_FALSE(configFolder().exists());
}

TEST(AppProcess, TerminationDuringTheBootAbandonsItAndShutsDownCleanly)
{
    AppProcess app(juce::StringArray {});
    ASSERT_TRUE(app.waitForOutput("[Tarnvelle][lifecycle] splash window shown")) << app.out << app.err;
    PausedPageHost page(app.processId());
    ASSERT_TRUE(page.stopped) << childCommandLines(app.processId()).joinIntoString("\n");
    ASSERT_TRUE(app.waitForOutput("[Tarnvelle][lifecycle] waiting for frontend ready")) << app.out << app.err;
    app.signal(SIGTERM);
    ASSERT_TRUE(app.waitForOutput("[Tarnvelle][lifecycle] quit requested during startup (frontend boot); not opening the window"))
        << app.out;
    page.resume(); // the teardown closes the page as a quit does
    EXPECT_EQ(app.waitForExit(), 0) << app.err;
    EXPECT_TRUE(app.out.contains("[Tarnvelle][lifecycle] systemRequestedQuit"));
    EXPECT_FALSE(app.out.contains("start window shown"));

    // The session log starts with its banner; the run record shows a clean end.
    const auto logs = configFolder().findChildFiles(juce::File::findFiles, false, "tarnvelle_*.log");
    ASSERT_EQ(logs.size(), 1);
    juce::StringArray lines;
    lines.addTokens(logs[0].loadFileAsString(), "\n", "");
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines[1].trimEnd(), juce::String::repeatedString("*", 58));
    EXPECT_EQ(lines[2].trimEnd(), "Tarnvelle Pro session log");
    const auto record = juce::JSON::parse(configFolder().getChildFile("Diagnostics/current-run.json"));
    EXPECT_TRUE((bool) record["cleanShutdown"]);
    EXPECT_FALSE(configFolder().getChildFile("Diagnostics/native-trace.log").loadFileAsString().isEmpty());
}

TEST(AppProcess, ASecondLaunchHandsItsSessionToTheRunningInstance)
{
    tarnvelle::test::TempFolder dir;
    const auto session = dir.write("My Songs/take two.tvs", "{}");

    AppProcess first(juce::StringArray {});
    ASSERT_TRUE(first.waitForOutput("[Tarnvelle][lifecycle] waiting for frontend ready")) << first.out << first.err;

    AppProcess second(juce::StringArray { session.getFullPathName() });
    EXPECT_EQ(second.waitForExit(), 0);
    EXPECT_FALSE(second.out.contains("splash window shown"));
    EXPECT_TRUE(first.waitForOutput("[Tarnvelle][lifecycle] anotherInstanceStarted path=" + session.getFullPathName())) << first.out;

    AppProcess third(juce::StringArray { "--no-session" });
    EXPECT_EQ(third.waitForExit(), 0);
    EXPECT_TRUE(first.waitForOutput("anotherInstanceStarted path=<none>")) << first.out;

    first.signal(SIGTERM);
    EXPECT_EQ(first.waitForExit(), 0);
}

TEST(AppProcess, AFirstScanOfAFewPlugInsRunsOnTheSplash)
{
    const auto vst3 = juce::File::getSpecialLocation(juce::File::userHomeDirectory).getChildFile(".vst3");
    vst3.createDirectory();
    vst3.getChildFile("First.vst3").replaceWithText("not a plug-in");
    vst3.getChildFile("Second.vst3").replaceWithText("not a plug-in");

    AppProcess app(juce::StringArray {});
    ASSERT_TRUE(app.waitForOutput("[Tarnvelle][lifecycle] waiting for frontend ready")) << app.out << app.err;
    app.signal(SIGTERM);
    EXPECT_EQ(app.waitForExit(), 0) << app.err.getLastCharacters(6000);

    const juce::StringArray expectedInOrder { "2 plugin(s) need scanning (first launch: scanning on splash)",
                                              "blocking incremental plugin scan starting", "plugin scan complete",
                                              "waiting for frontend ready" };
    expectInOrder(app.out, expectedInOrder);
    // The offer to continue in the background follows a wall-clock delay a slow machine can pass
    // even for two files (the SplashScanWait tests step that clock); here only check that an offer
    // nobody takes leaves the scan on the splash until it completes.
    if (const auto offer = app.out.indexOf("offers to continue"); offer >= 0)
    {
        EXPECT_GT(offer, app.out.indexOf("blocking incremental plugin scan starting")) << app.out;
    }
    EXPECT_FALSE(app.out.contains("continues in background")) << app.out;
    EXPECT_TRUE(configFolder().getChildFile("plugin-cache.xml").existsAsFile());
    EXPECT_FALSE(configFolder().getChildFile("plugin-cache-first-scan-incomplete.txt").exists());
}

TEST(AppProcess, MalformedFilesAndOddArgumentsNeverStopTheStart)
{
    const auto home = juce::File::getSpecialLocation(juce::File::userHomeDirectory);
    home.getChildFile("Tarnvelle Pro/Tarnvelle Pro.settings").create();
    home.getChildFile("Tarnvelle Pro/Tarnvelle Pro.settings").replaceWithText("<PROPERTIES><VALUE name=\"pluginSearchFolders\" val=");
    configFolder().getChildFile("Diagnostics").createDirectory();
    configFolder().getChildFile("Diagnostics/current-run.json").replaceWithText("\x01{not json");
    configFolder().getChildFile("plugin-cache.xml").replaceWithText("<KNOWNPLUGINS><PLUGIN name=");
    configFolder().getChildFile("plugin-scan-pedal.txt").replaceWithText("");
    home.getChildFile("x.tvs").createDirectory();

    AppProcess app(juce::StringArray { "", "--", home.getChildFile("x.tvs").getFullPathName(), "/no/such/file.tvs",
                                       juce::String::fromUTF8("\xe2\x99\xab \"quoted\" \xf0\x9f\x8e\xb5.tvs"), "-psn_0_12345" });
    // Every step of the boot up to its wait for the page ran over them.
    ASSERT_TRUE(app.waitForOutput("[Tarnvelle][lifecycle] splash window shown")) << app.out << app.err;
    PausedPageHost page(app.processId());
    ASSERT_TRUE(page.stopped);
    ASSERT_TRUE(app.waitForOutput("[Tarnvelle][lifecycle] waiting for frontend ready")) << app.out << app.err;
    app.signal(SIGTERM);
    ASSERT_TRUE(app.waitForOutput("quit requested during startup (frontend boot)")) << app.out;
    page.resume();
    EXPECT_EQ(app.waitForExit(), 0) << app.err;
}

TEST(AppProcess, TheWebViewChildRoleNeverStartsTheApplication)
{
    AppProcess app(juce::StringArray { "--juce-gtkwebkitfork-child" });
    EXPECT_NE(app.waitForExit(), -1);
    EXPECT_FALSE(app.out.contains("[Tarnvelle][lifecycle]"));
    EXPECT_FALSE(configFolder().exists()); // no session log, no diagnostics
    EXPECT_FALSE(juce::File::getSpecialLocation(juce::File::userHomeDirectory).getChildFile("Tarnvelle Pro").exists());
}

namespace
{
juce::Array<juce::var> queuedReports()
{
    juce::Array<juce::var> reports;
    for (auto& file : configFolder().getChildFile("Diagnostics/report-queue").findChildFiles(juce::File::findFiles, false, "*.json"))
        reports.add(juce::JSON::parse(file));
    return reports;
}

// Starts the application, holds its boot in the wait for the page and ends
// it there with one SIGTERM; answers the reports of that start.
juce::Array<juce::var> nextStartReports()
{
    configFolder().getChildFile("Diagnostics/report-queue").deleteRecursively();
    AppProcess next(juce::StringArray {});
    EXPECT_TRUE(next.waitForOutput("[Tarnvelle][lifecycle] splash window shown")) << next.out << next.err;
    PausedPageHost page(next.processId());
    EXPECT_TRUE(page.stopped);
    EXPECT_TRUE(next.waitForOutput("[Tarnvelle][lifecycle] waiting for frontend ready")) << next.out << next.err;
    // The previous run's evidence is queued while diagnostics start, before the splash.
    const auto reports = queuedReports();
    next.signal(SIGTERM);
    EXPECT_TRUE(next.waitForOutput("quit requested during startup (frontend boot)")) << next.out;
    page.resume();
    EXPECT_EQ(next.waitForExit(), 0) << next.err;
    return reports;
}
} // namespace

TEST(AppProcess, ACrashIsReportedAtTheNextStartAndAQuitBySignalIsNot)
{
    {
        AppProcess app(juce::StringArray {});
        ASSERT_TRUE(app.waitForOutput("[Tarnvelle][lifecycle] waiting for frontend ready")) << app.out << app.err;
        app.signal(SIGSEGV);
        EXPECT_EQ(app.waitForExit(), -1000 - SIGKILL) << app.err;
    }
    EXPECT_TRUE(configFolder().getChildFile("Diagnostics/native-crash.txt").loadFileAsString().startsWith("Captured at: "));
    auto reports = nextStartReports();
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports[0]["incidentType"].toString(), "native_process_crash");

    // The quit that one SIGTERM asked for ends cleanly: nothing to report.
    EXPECT_FALSE(configFolder().getChildFile("Diagnostics/termination-signal.txt").exists());
    EXPECT_EQ(nextStartReports().size(), 0);
}

// The page has opened its session (the window in session mode) once it asked
// for the audio devices.
constexpr const char* sessionOpenedLine = "[session-audio] prepare on the message thread took";

TEST(AppProcess, ASignalOnceThePageHasOpenedAnUnchangedSessionQuitsWithoutAsking)
{
    AppProcess app(juce::StringArray {});
    ASSERT_TRUE(app.waitForOutput(sessionOpenedLine)) << app.out << app.err;
    app.signal(SIGTERM);
    EXPECT_EQ(app.waitForExit(), 0) << app.err;
    // The page was asked (the window is in session mode) and, with nothing to
    // save, confirmed at once; the teardown ran to its end.
    EXPECT_TRUE(app.out.contains("[Tarnvelle][lifecycle] requestQuit confirmed=0 pending=0 picker=0")) << app.out;
    EXPECT_TRUE(app.out.contains("[Tarnvelle][shutdown] stage=complete")) << app.out;
    EXPECT_FALSE(configFolder().getChildFile("Diagnostics/termination-signal.txt").exists());
    EXPECT_TRUE((bool) juce::JSON::parse(configFolder().getChildFile("Diagnostics/current-run.json"))["cleanShutdown"]);
}

TEST(AppProcess, ASecondTerminationWhileThePageHasNotConfirmedTheQuitEndsTheRun)
{
    {
        AppProcess app(juce::StringArray {});
        ASSERT_TRUE(app.waitForOutput(sessionOpenedLine)) << app.out << app.err;
        // A page that does not answer (hung, or a question nobody answers): the quit waits for it.
        PausedPageHost page(app.processId());
        ASSERT_TRUE(page.stopped);
        app.signal(SIGTERM);
        ASSERT_TRUE(app.waitForOutput("[Tarnvelle][lifecycle] requestQuit confirmed=0 pending=0 picker=0")) << app.out;
        const auto state = processState(app.processId());
        EXPECT_TRUE(state != 0 && state != 'Z') << "the quit waits for the page";
        app.signal(SIGTERM);
        EXPECT_EQ(app.waitForExit(), -1000 - SIGTERM) << app.err;
        EXPECT_FALSE(app.out.contains("[Tarnvelle][shutdown] teardown started")) << app.out;
    }
    const auto record = configFolder().getChildFile("Diagnostics/termination-signal.txt").loadFileAsString();
    EXPECT_TRUE(record.contains("signal=SIGTERM\nsignalNumber=15\nsenderPid=" + juce::String((int) getpid()) + "\n")) << record;
    const auto reports = nextStartReports();
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports[0]["incidentType"].toString(), "process_terminated");
}
