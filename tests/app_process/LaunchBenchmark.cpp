// Launches the real executable again and again and times exec -> "frontend
// reported ready" (the page's first ready call) and -> the window shown,
// beside the processor time the launch took and a peer launched in turns with
// it in the same run: a
// process that only shows one empty page through the same web-view layer,
// the floor any page of this architecture starts from.
//
// TARNVELLE_BENCH_LAUNCHES sets the launches of each (default 10). One
// launch of each comes first and is not counted: it makes the configuration
// folder and the plug-in cache, as a first start after installing does.
#include <juce_core/juce_core.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace
{
using Clock = std::chrono::steady_clock;

struct Launch
{
    double readyMs = -1;   // exec -> ready line; -1: never said it
    double splashMs = -1;  // exec -> splash line (application only)
    double windowMs = -1;  // exec -> the window shown (application only)
    double mainCpuMs = 0;  // the launched process's own processor time at ready
    double treeCpuMs = 0;  // it and every process below it (web-view host, WebKit)
    bool cleanExit = false;
};

// Processor time in ms of one process (user + system), 0 when it is gone.
double processCpuMs(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/stat", (int) pid);
    const auto text = juce::File(path).loadFileAsString();
    const auto afterName = text.fromLastOccurrenceOf(")", false, false);
    juce::StringArray fields;
    fields.addTokens(afterName, " ", "");
    fields.removeEmptyStrings();
    // After the name: state(0) ppid(1) ... utime(11) stime(12).
    if (fields.size() < 13)
        return 0;
    const double ticks = fields[11].getDoubleValue() + fields[12].getDoubleValue();
    return ticks * 1000.0 / (double) sysconf(_SC_CLK_TCK);
}

pid_t parentOf(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/stat", (int) pid);
    const auto afterName = juce::File(path).loadFileAsString().fromLastOccurrenceOf(")", false, false);
    juce::StringArray fields;
    fields.addTokens(afterName, " ", "");
    fields.removeEmptyStrings();
    return fields.size() > 1 ? (pid_t) fields[1].getIntValue() : 0;
}

// The processor time of a process and all its living descendants.
double treeCpuMs(pid_t root)
{
    std::vector<pid_t> all;
    if (auto* dir = opendir("/proc"))
    {
        while (auto* entry = readdir(dir))
            if (const int pid = std::atoi(entry->d_name); pid > 0)
                all.push_back(pid);
        closedir(dir);
    }
    double total = 0;
    for (const auto pid : all)
        for (pid_t p = pid; p > 1; p = parentOf(p))
            if (p == root)
            {
                total += processCpuMs(pid);
                break;
            }
    return total;
}

class Child
{
public:
    Child(const std::vector<std::string>& args)
    {
        int outPipe[2];
        pipe2(outPipe, O_CLOEXEC);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

        std::vector<std::string> argCopy = args;
        std::vector<char*> argv;
        for (auto& a : argCopy)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        // Each launch finds its own instance folder, never the desktop's.
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e)
            if (std::string entry(*e); entry.rfind("XDG_RUNTIME_DIR=", 0) != 0)
                env.push_back(entry);
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        started = Clock::now();
        posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(outPipe[1]);
        outFd = outPipe[0];
        fcntl(outFd, F_SETFL, O_NONBLOCK);
    }

    ~Child()
    {
        if (! exited)
        {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(outFd);
    }

    // Milliseconds since exec at which the text appeared; -1 on time-out or exit.
    double waitFor(const juce::String& text, int timeoutMs)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < deadline)
        {
            drain();
            if (out.contains(text))
                return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid)
            {
                exited = true;
                drain();
                return out.contains(text) ? std::chrono::duration<double, std::milli>(Clock::now() - started).count() : -1;
            }
            usleep(1000);
        }
        return -1;
    }

    // Asks the process to end, as the desktop does; answers whether it ended by itself.
    bool end(bool askFirst)
    {
        for (int attempt = 0; attempt < 2 && ! exited; ++attempt)
        {
            if (askFirst || attempt > 0)
                kill(pid, SIGTERM);
            const auto deadline = Clock::now() + std::chrono::seconds(20);
            while (Clock::now() < deadline && ! exited)
            {
                drain();
                int status = 0;
                if (waitpid(pid, &status, WNOHANG) == pid)
                {
                    exited = true;
                    return attempt == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
                }
                usleep(10000);
            }
        }
        return false;
    }

    pid_t pid = 0;

private:
    void drain()
    {
        char buffer[4096];
        ssize_t n;
        while ((n = read(outFd, buffer, sizeof(buffer))) > 0)
            out += juce::String::fromUTF8(buffer, (int) n);
    }

    Clock::time_point started;
    int outFd = -1;
    bool exited = false;
    juce::String out;
};

Launch launchApplication(const std::string& executable)
{
    Launch result;
    Child child({ executable });
    result.splashMs = child.waitFor("[Tarnvelle][lifecycle] splash window shown", 60000);
    result.readyMs = child.waitFor("[Tarnvelle][lifecycle] frontend reported ready", 60000);
    if (result.readyMs >= 0)
    {
        result.mainCpuMs = processCpuMs(child.pid);
        result.treeCpuMs = treeCpuMs(child.pid);
        result.windowMs = child.waitFor("[Tarnvelle][lifecycle] start window shown", 60000);
    }
    // Asked to quit before the page has opened its session, the window is
    // still in picker mode and quits at once, cleanly (no report at the next
    // start; a later quit would wait for the page's confirmation).
    result.cleanExit = child.end(true);
    return result;
}

Launch launchPeer(const std::string& peer, const std::string& executable)
{
    Launch result;
    Child child({ peer, executable });
    result.readyMs = child.waitFor("peer page ready", 60000);
    if (result.readyMs >= 0)
    {
        result.mainCpuMs = processCpuMs(child.pid);
        result.treeCpuMs = treeCpuMs(child.pid);
    }
    result.cleanExit = child.end(false);
    return result;
}

double quantile(std::vector<double> values, double q)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    const double pos = q * (double) (values.size() - 1);
    const auto lo = (size_t) pos;
    const auto hi = std::min(lo + 1, values.size() - 1);
    return values[lo] + (values[hi] - values[lo]) * (pos - (double) lo);
}

void report(const char* name, const std::vector<Launch>& launches)
{
    std::vector<double> ready, splash, window, afterReady, mainCpu, treeCpu;
    int failed = 0, unclean = 0;
    for (const auto& l : launches)
    {
        if (l.readyMs < 0)
        {
            ++failed;
            continue;
        }
        ready.push_back(l.readyMs);
        if (l.splashMs >= 0)
            splash.push_back(l.splashMs);
        if (l.windowMs >= 0)
        {
            window.push_back(l.windowMs);
            afterReady.push_back(l.windowMs - l.readyMs);
        }
        mainCpu.push_back(l.mainCpuMs);
        treeCpu.push_back(l.treeCpuMs);
        unclean += l.cleanExit ? 0 : 1;
    }
    std::printf("%-12s exec -> ready: median %.0f ms, min %.0f, max %.0f, quartiles %.0f-%.0f (%zu launches",
                name, quantile(ready, 0.5), quantile(ready, 0), quantile(ready, 1), quantile(ready, 0.25), quantile(ready, 0.75),
                ready.size());
    if (failed > 0)
        std::printf(", %d never ready", failed);
    if (unclean > 0)
        std::printf(", %d did not end cleanly", unclean);
    std::printf(")\n");
    std::printf("%-12s processor time at ready: median %.0f ms in the process, %.0f ms with its child processes\n", name,
                quantile(mainCpu, 0.5), quantile(treeCpu, 0.5));
    if (! splash.empty())
        std::printf("%-12s exec -> splash shown: median %.0f ms\n", name, quantile(splash, 0.5));
    if (! window.empty())
        std::printf("%-12s exec -> window shown: median %.0f ms; ready -> window: median %.0f ms, max %.0f\n", name,
                    quantile(window, 0.5), quantile(afterReady, 0.5), quantile(afterReady, 1));
}

void printLoad(const char* when)
{
    double load[3] = {};
    getloadavg(load, 3);
    std::printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}
} // namespace

int main()
{
    // TARNVELLE_BENCH_APP names another build's executable to compare with.
    const char* other = std::getenv("TARNVELLE_BENCH_APP");
    const std::string executable = other != nullptr && *other != 0 ? other : TARNVELLE_APP_EXECUTABLE;
    const std::string peer = TARNVELLE_LAUNCH_PEER_EXECUTABLE;
    int launches = 10;
    if (const char* n = std::getenv("TARNVELLE_BENCH_LAUNCHES"); n != nullptr && std::atoi(n) > 0)
        launches = std::atoi(n);

    printLoad("at start");
    std::printf("session bus: %s\n", std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr ? "present" : "none (the web-view host starts its own)");
    launchApplication(executable);
    launchPeer(peer, executable);

    // In turns, so that both meet the same load.
    std::vector<Launch> app, floor;
    for (int i = 0; i < launches; ++i)
    {
        app.push_back(launchApplication(executable));
        floor.push_back(launchPeer(peer, executable));
        std::printf("launch %2d: application %.0f ms (cpu %.0f / %.0f ms), peer %.0f ms (cpu %.0f / %.0f ms)\n", i + 1,
                    app.back().readyMs, app.back().mainCpuMs, app.back().treeCpuMs, floor.back().readyMs,
                    floor.back().mainCpuMs, floor.back().treeCpuMs);
        std::fflush(stdout);
    }

    report("application", app);
    report("peer", floor);
    std::vector<double> appReady, peerReady;
    for (const auto& l : app)
        if (l.readyMs >= 0)
            appReady.push_back(l.readyMs);
    for (const auto& l : floor)
        if (l.readyMs >= 0)
            peerReady.push_back(l.readyMs);
    std::printf("application over peer (medians): +%.0f ms, %.2fx\n", quantile(appReady, 0.5) - quantile(peerReady, 0.5),
                quantile(appReady, 0.5) / std::max(1.0, quantile(peerReady, 0.5)));
    // Every launch above was slow by the profile's thresholds or not; either
    // way a slow start-up waits in the report queue at most once.
    const auto queue = juce::File::getSpecialLocation(juce::File::userHomeDirectory)
                           .getChildFile(".config/Tarnvelle Pro/Diagnostics/report-queue");
    int slowBootReports = 0, otherReports = 0;
    for (const auto& file : queue.findChildFiles(juce::File::findFiles, false, "*.json"))
        (file.loadFileAsString().contains("\"slow_app_boot\"") ? slowBootReports : otherReports) += 1;
    std::printf("report queue after %d launches: %d slow start-up report(s), %d other(s)\n", launches + 1, slowBootReports,
                otherReports);
    printLoad("at end");
    return 0;
}
