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

// The command lines of the living children of a process.
juce::StringArray childCommandLines(pid_t parent)
{
    juce::StringArray lines;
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
            lines.add(bytes.toString());
        }
    }
    return lines;
}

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
    app.signal(SIGTERM);
    // Quit at once while the page has not opened its session yet; once it has,
    // the quit waits for the page's confirmation, which only a user gives: a
    // second signal ends the run, and its record is cleared so that the next
    // case's start finds the folder as a clean run leaves it.
    ASSERT_TRUE(app.waitForOutput("[Tarnvelle][lifecycle] requestQuit confirmed=0 pending=0 picker=")) << app.out;
    if (app.out.contains("requestQuit confirmed=0 pending=0 picker=0"))
    {
        app.signal(SIGTERM);
        app.waitForExit();
        configFolder().getChildFile("Diagnostics/termination-signal.txt").deleteFile();
        configFolder().getChildFile("Diagnostics/current-run.json").deleteFile();
    }
    else
    {
        EXPECT_EQ(app.waitForExit(), 0) << app.err;
    }

    const juce::StringArray expectedInOrder { "[profile] phase end \"frontend load request\"",
                                              "[profile] phase begin \"frontend boot\"",
                                              "[Tarnvelle][lifecycle] frontend reported ready",
                                              "[profile] phase begin \"window reveal\"",
                                              "[profile] phase begin \"plug-in window prewarm\"" };
    expectInOrder(app.out, expectedInOrder);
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
    ASSERT_TRUE(app.waitForOutput("[Tarnvelle][lifecycle] waiting for frontend ready")) << app.out << app.err;
    app.signal(SIGTERM);
    EXPECT_EQ(app.waitForExit(), 0) << app.err;
    EXPECT_TRUE(app.out.contains("[Tarnvelle][lifecycle] systemRequestedQuit"));
    EXPECT_TRUE(app.out.contains("[Tarnvelle][lifecycle] quit requested during startup (frontend boot); not opening the window")) << app.out;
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
    ASSERT_TRUE(app.waitForOutput("[Tarnvelle][lifecycle] waiting for frontend ready")) << app.out << app.err;
    app.signal(SIGTERM);
    EXPECT_EQ(app.waitForExit(), 0) << app.err;
    EXPECT_TRUE(app.out.contains("quit requested during startup (frontend boot)"));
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

// Starts the application until its boot waits for the page, then ends it
// with one SIGTERM; answers the reports of that start.
juce::Array<juce::var> nextStartReports()
{
    configFolder().getChildFile("Diagnostics/report-queue").deleteRecursively();
    AppProcess next(juce::StringArray {});
    EXPECT_TRUE(next.waitForOutput("[Tarnvelle][lifecycle] waiting for frontend ready")) << next.out << next.err;
    const auto reports = queuedReports();
    next.signal(SIGTERM);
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

TEST(AppProcess, ASecondTerminationWhileThePageHasNotConfirmedTheQuitEndsTheRun)
{
    {
        AppProcess app(juce::StringArray {});
        // The page has opened its session (window in session mode) once it asked for the audio devices.
        ASSERT_TRUE(app.waitForOutput("[session-audio] prepare on the message thread took")) << app.out << app.err;
        app.signal(SIGTERM);
        ASSERT_TRUE(app.waitForOutput("[Tarnvelle][lifecycle] requestQuit confirmed=0 pending=0 picker=0")) << app.out;
        EXPECT_EQ(app.waitForExit(1000), -1) << "the quit waits for the page's answer";
        app.signal(SIGTERM);
        EXPECT_EQ(app.waitForExit(), -1000 - SIGTERM) << app.err;
    }
    const auto record = configFolder().getChildFile("Diagnostics/termination-signal.txt").loadFileAsString();
    EXPECT_TRUE(record.contains("signal=SIGTERM\nsignalNumber=15\nsenderPid=" + juce::String((int) getpid()) + "\n")) << record;
    const auto reports = nextStartReports();
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports[0]["incidentType"].toString(), "process_terminated");
}
