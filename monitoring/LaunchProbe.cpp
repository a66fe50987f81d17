/*
 * Collects facts about the machine on a low-priority thread while a profile runs: other running
 * copies of the program, power, disks and antivirus. The two cheap probes run at once; the two
 * expensive ones wait for a delay and are skipped if the profile ends or a stop comes first. The
 * collection and its thread meet only in Shared, where runTimed stores each result under the mutex
 * and results() reads whatever is there at the time. start() creates the pair, profileEnded()
 * calls off the expensive part, and stop() ends the thread or lets go of it.
 */
#include "monitoring/LaunchProbe.h"

#include "monitoring/ProcessCounters.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace tarnvelle::launchprobe
{
// Held by a shared_ptr on both sides, so a thread that stop() had to detach can still write here
// after the collection is gone.
struct LaunchCollection::Shared
{
    // Guards profileEnded, both status strings and both maps. The atomics are read without it.
    mutable std::mutex mutex;
    std::condition_variable wake;
    bool profileEnded = false;
    // cancel calls off only the expensive probes and is set by both profileEnded() and stop().
    // stopRequested comes from stop() alone, also skips cheap probes not yet begun, and makes the
    // final status "cancelled".
    std::atomic<bool> cancel { false }, stopRequested { false }, finished { false };
    juce::String status { "running" }, expensiveStatus { "waiting" };
    std::map<juce::String, juce::var> results;
    std::map<juce::String, double> timingsMs;
};

namespace
{
double round1(double value)
{
    return std::round(value * 10.0) / 10.0;
}

juce::var statusObject(const juce::String& status)
{
    auto* o = new juce::DynamicObject();
    o->setProperty("status", status);
    return juce::var(o);
}

// A folder that cannot be opened gives an empty list, the same as one with no entries. The entries
// "." and ".." are included, so callers have to filter them.
std::vector<juce::String> directoryNames(const juce::String& path)
{
    std::vector<juce::String> names;
    if (auto* dir = opendir(path.toRawUTF8()))
    {
        // Each name is copied at once because the next readdir call may reuse the entry.
        while (auto* entry = readdir(dir))
            names.push_back(juce::String::fromUTF8(entry->d_name));
        closedir(dir);
    }
    return names;
}

juce::String ownExecutableName()
{
    return juce::File::getSpecialLocation(juce::File::currentExecutableFile).getFileName();
}

void runTimed(LaunchCollection::Shared& shared, const juce::String& name, const std::function<juce::var()>& probe)
{
    const auto start = juce::Time::getMillisecondCounterHiRes();
    juce::var value;
    try
    {
        // Runs without the lock, so a slow probe does not hold up results() or stop().
        value = probe();
    }
    catch (...)
    {
        // An exception that left the thread's function would end the whole process, so each
        // failure becomes a result with the status "failed".
        value = statusObject("failed");
    }
    const auto ms = juce::Time::getMillisecondCounterHiRes() - start;
    std::lock_guard<std::mutex> guard(shared.mutex);
    shared.results[name] = value;
    shared.timingsMs[name] = ms;
}

void probeThread(std::shared_ptr<LaunchCollection::Shared> shared, Probes probes, double delayMs)
{
    // Taken before the cheap probes, so the delay runs from the start of the thread. With a delay
    // of 3000 ms and 400 ms of cheap probes, the wait below lasts 2600 ms.
    const auto t0 = std::chrono::steady_clock::now();
    if (probes.threadSetup)
        probes.threadSetup();
    if (probes.otherProcesses && ! shared->stopRequested)
        runTimed(*shared, "otherProcesses", probes.otherProcesses);
    if (probes.power && ! shared->stopRequested)
        runTimed(*shared, "power", probes.power);

    juce::String expensive;
    {
        std::unique_lock<std::mutex> guard(shared->mutex);
        const auto deadline = t0 + std::chrono::microseconds(delayMs > 0 ? (std::int64_t) (delayMs * 1000.0) : 0);
        // The condition is tested again after each wakeup, so a spurious one does not cut the
        // delay short. A profile that has already ended skips the wait.
        if (! shared->profileEnded)
            shared->wake.wait_until(guard, deadline, [&] { return shared->profileEnded || shared->stopRequested.load(); });
        // A stop takes precedence over an ended profile. "started" is left only when the delay ran
        // out with neither of them set.
        shared->expensiveStatus = shared->stopRequested ? "cancelled" : shared->profileEnded ? "skipped_profile_ended_first" : "started";
        expensive = shared->expensiveStatus;
    }

    auto finish = [&shared] {
        {
            std::lock_guard<std::mutex> guard(shared->mutex);
            shared->status = shared->stopRequested ? "cancelled" : "complete";
        }
        // Set last, after the status is in place, because stop() takes it as the sign that the
        // thread is about to return and can be joined.
        shared->finished = true;
    };

    if (expensive != "started")
    {
        finish();
        return;
    }
    // The probe gets the flag itself by reference, so it can notice a cancel while it is running.
    if (probes.disks && ! shared->cancel)
        runTimed(*shared, "disks", [&] { return probes.disks(shared->cancel); });
    if (probes.antivirus && ! shared->cancel)
        runTimed(*shared, "antivirus", [&] { return probes.antivirus(shared->cancel); });
    {
        std::lock_guard<std::mutex> guard(shared->mutex);
        const bool both = shared->results.count("disks") > 0 && shared->results.count("antivirus") > 0;
        // A cancel that arrives after both results are stored changes nothing, so that still
        // counts as complete. With only the disks result stored it becomes
        // "stopped_profile_ended".
        shared->expensiveStatus = ! shared->cancel || both ? "complete" : "stopped_profile_ended";
    }
    finish();
}
} // namespace

// Returns an empty string for a process that is not one of the program's own. Names are compared
// without regard to case or outer spaces.
juce::String classifyTarnvelleProcess(const juce::String& name, const juce::String& ownName, const juce::String& cmdline,
                                      bool hasCmdline, bool isChildOfApp)
{
    const auto n = name.trim();
    if (n.isEmpty())
        return {};
    if (n.equalsIgnoreCase("Tarnvelle Plugin Scanner"))
        return "scan_helper";
    // The application and a scan helper can share one executable name. The command line then
    // decides: with "--PluginScan:" in it the role is scan_helper, otherwise pro. If no command
    // line could be read, being the child of another listed process makes it a helper.
    if (n.equalsIgnoreCase(ownName.trim()) || n.equalsIgnoreCase("Tarnvelle Pro") || n.equalsIgnoreCase("Tarnvelle Pro.exe"))
        return (hasCmdline ? cmdline.contains("--PluginScan:") : isChildOfApp) ? "scan_helper" : "pro";
    return {};
}

std::vector<ProcessRecord> listProcesses(const std::function<bool(const juce::String&)>& filter)
{
    std::vector<ProcessRecord> records;
    const auto proc = systemPath("/proc");
    auto* dir = opendir(proc.toRawUTF8());
    if (dir == nullptr)
        return records;
    closedir(dir);

    const auto uptimeText = readSmallFile(systemPath("/proc/uptime"), 128).trim().upToFirstOccurrenceOf(" ", false, false);
    // The first number in the file is the time since boot in seconds: "350.25 1200.10" gives
    // 350.25. -1 marks it as unknown.
    const double uptime = uptimeText.isEmpty() ? -1.0 : uptimeText.getDoubleValue();
    const auto ownPid = juce::String((int) getpid());

    for (const auto& entry : directoryNames(proc))
    {
        // Process folders are named by their number. At most nine digits keeps the value within an
        // int, and this process itself is left out.
        if (entry.isEmpty() || ! entry.containsOnly("0123456789") || entry.length() > 9 || entry == ownPid)
            continue;
        const auto folder = proc + "/" + entry + "/";
        auto name = readSmallFile(folder + "comm", 64).trim();
        if (! filter(name))
        {
            // Linux cuts comm to 15 characters, so "Tarnvelle Plugin Scanner" appears there as
            // "Tarnvelle Plugi" and fails the filter. The target of the exe link carries the full
            // file name.
            char link[4096];
            // readlink adds no terminating zero, so the returned length is used below. It fails
            // for processes this user may not inspect, and those are skipped.
            const auto n = readlink((folder + "exe").toRawUTF8(), link, sizeof(link) - 1);
            if (n <= 0)
                continue;
            const auto target = juce::String::fromUTF8(link, (int) n);
            const auto base = target.fromLastOccurrenceOf("/", false, false);
            if (! filter(base))
                continue;
            name = base;
        }

        ProcessRecord record;
        record.name = name;
        record.pid = entry.getIntValue();
        const auto stat = readSmallFile(folder + "stat", 4096);
        record.ageSeconds = ageSecondsFromStat(stat, uptime);
        juce::StringArray fields;
        // The process name stands in brackets and may itself contain spaces or brackets, so
        // splitting begins after the last ")". From "812 (my app) S 640 1" the fields are S, 640
        // and 1, which makes 640 the parent.
        if (stat.containsChar(')'))
        {
            fields.addTokens(stat.fromLastOccurrenceOf(")", false, false), " ", "");
            fields.removeEmptyStrings();
        }
        record.ppid = fields.size() >= 2 ? fields[1].getIntValue() : 0;
        record.cmdline = readSmallFile(folder + "cmdline", 4096);
        // An empty command line counts as none, which makes the classification fall back on the
        // parent process.
        record.hasCmdline = record.cmdline.isNotEmpty();
        records.push_back(record);
    }
    return records;
}

juce::var shapeOtherProcesses(std::vector<std::pair<juce::String, double>> pairs)
{
    // Oldest first, so the cut at 16 drops the youngest. Unknown ages are -1 and sink to the end,
    // and equal ages keep their order.
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    int pro = 0, helpers = 0;
    double oldest = -1;
    juce::Array<juce::var> listed;
    for (size_t i = 0; i < pairs.size(); ++i)
    {
        (pairs[i].first == "pro" ? pro : helpers) += 1;
        oldest = juce::jmax(oldest, pairs[i].second);
        if (i < 16)
        {
            auto* p = new juce::DynamicObject();
            p->setProperty("role", pairs[i].first);
            p->setProperty("ageSeconds", pairs[i].second >= 0 ? round1(pairs[i].second) : -1.0);
            listed.add(juce::var(p));
        }
    }
    auto* o = new juce::DynamicObject();
    o->setProperty("otherProCount", pro);
    o->setProperty("otherScanHelperCount", helpers);
    o->setProperty("oldestOtherAgeSeconds", oldest >= 0 ? round1(oldest) : -1.0);
    o->setProperty("processes", listed);
    // The counts above cover all processes, the list only the first 16: with 20 processes this is
    // 4.
    o->setProperty("processesNotListed", (int) (pairs.size() > 16 ? pairs.size() - 16 : 0));
    return juce::var(o);
}

juce::var otherProcessesProbe()
{
    const auto ownName = ownExecutableName();
    // In this first pass only whether a role comes back matters, not which one, so the missing
    // command line and parent do no harm.
    const auto records = listProcesses([&ownName](const juce::String& name) {
        return classifyTarnvelleProcess(name, ownName, {}, false, false).isNotEmpty();
    });
    // The parent test needs the full set of process numbers, so the roles are settled in a second
    // pass.
    std::vector<int> appPids;
    for (const auto& record : records)
        appPids.push_back(record.pid);
    std::vector<std::pair<juce::String, double>> pairs;
    for (const auto& record : records)
    {
        const bool childOfApp = std::find(appPids.begin(), appPids.end(), record.ppid) != appPids.end();
        const auto role = classifyTarnvelleProcess(record.name, ownName, record.cmdline, record.hasCmdline, childOfApp);
        if (role.isNotEmpty())
            pairs.emplace_back(role, record.ageSeconds);
    }
    return shapeOtherProcesses(std::move(pairs));
}

juce::var powerProbe()
{
    bool mains = false, battery = false, discharging = false;
    const auto base = systemPath("/sys/class/power_supply");
    for (const auto& name : directoryNames(base))
    {
        if (name.isEmpty() || name.startsWithChar('.'))
            continue;
        const auto dir = base + "/" + name + "/";
        const auto type = readSmallFile(dir + "type", 64).trim();
        if (type == "Mains")
            mains = true;
        else if (type == "Battery")
        {
            battery = true;
            discharging = discharging || readSmallFile(dir + "status", 64).trim() == "Discharging";
        }
    }
    auto* o = new juce::DynamicObject();
    // One discharging battery is enough for "yes". A laptop with a charging battery gives "no",
    // and a machine that lists neither mains nor battery gives "unknown".
    o->setProperty("onBattery", discharging ? "yes" : (mains || battery) ? "no" : "unknown");
    o->setProperty("batterySaver", "unknown");
    o->setProperty("powerPlan", "unknown");
    o->setProperty("lowPowerMode", "unknown");
    o->setProperty("thermalState", "");
    return juce::var(o);
}

VolumeInfo describeVolumeOf(const juce::File& folder)
{
    VolumeInfo v;
    struct stat info {};
    struct statvfs fs {};
    const auto path = folder.getFullPathName();
    // Both calls must succeed before ok is set. From there on, a step that fails only leaves its
    // own fields at their defaults.
    if (stat(path.toRawUTF8(), &info) != 0 || statvfs(path.toRawUTF8(), &fs) != 0)
    {
        v.error = "stat failed";
        return v;
    }
    v.ok = true;
    v.deviceId = juce::String((juce::uint64) info.st_dev);
    struct stat root {};
    // Two paths are on the same volume when their device numbers match, so comparing with "/"
    // finds the startup volume.
    v.startupVolume = stat("/", &root) == 0 && root.st_dev == info.st_dev;
    // f_bavail counts the blocks an ordinary user may still fill, without the reserved ones, in
    // units of f_frsize: 1000 blocks of 4096 bytes are 4096000 bytes.
    v.freeBytes = (juce::int64) fs.f_bavail * (juce::int64) fs.f_frsize;
    v.totalBytes = (juce::int64) fs.f_frsize * (juce::int64) fs.f_blocks;

    const auto link = systemPath("/sys/dev/block/" + juce::String(major(info.st_dev)) + ":" + juce::String(minor(info.st_dev)));
    char resolved[PATH_MAX];
    // File systems without a block device, such as network mounts, have no such link. Their sizes
    // are still valid, so the result is returned with ok set and without disk details.
    if (realpath(link.toRawUTF8(), resolved) == nullptr)
        return v;
    auto dir = juce::File(juce::String::fromUTF8(resolved));
    // For a partition the link leads to a folder such as sda/sda1, while the queue and device
    // folders belong to the whole disk one level up.
    if (dir.getChildFile("partition").existsAsFile())
        dir = dir.getParentDirectory();
    const auto rotational = readSmallFile(dir.getChildFile("queue/rotational").getFullPathName(), 16).trim();
    v.solidState = rotational == "0" ? "yes" : rotational == "1" ? "no" : "unknown";
    v.model = readSmallFile(dir.getChildFile("device/model").getFullPathName(), 256).trim();
    const auto name = dir.getFileName();
    // Judged by the kernel's device name alone. Disks named sd can be on SCSI, SATA or USB, so
    // they share one value.
    v.busType = name.startsWith("nvme") ? "nvme" : name.startsWith("mmcblk") ? "mmc" : name.startsWith("dm-") ? "device_mapper"
              : name.startsWith("sd")   ? "scsi_or_sata_or_usb"
                                        : "";
    return v;
}

juce::var disksProbe(const FolderProvider& folderProvider, const std::atomic<bool>& cancel)
{
    struct Volume
    {
        VolumeInfo info;
        juce::StringArray holds;
    };
    std::vector<Volume> volumes;
    int unreadFolders = 0;
    if (folderProvider)
        for (const auto& [label, folder] : folderProvider())
        {
            // Checked between folders; the volumes found so far are still reported.
            if (cancel)
                break;
            const auto path = folder.getFullPathName();
            // A folder that does not exist is passed over without a count; unreadFolders counts
            // only those that exist but could not be described.
            if (path.isEmpty() || access(path.toRawUTF8(), F_OK) != 0)
                continue;
            const auto v = describeVolumeOf(folder);
            if (! v.ok)
            {
                unreadFolders += 1;
                continue;
            }
            // Folders on the same device share one entry, so two folders on one disk give one
            // volume whose holds lists both labels.
            auto found = std::find_if(volumes.begin(), volumes.end(), [&v](const Volume& x) { return x.info.deviceId == v.deviceId; });
            if (found == volumes.end())
            {
                volumes.push_back({ v, {} });
                // push_back may move the elements, so the iterator has to be taken again.
                found = volumes.end() - 1;
            }
            found->holds.addIfNotAlreadyThere(label);
        }

    juce::Array<juce::var> listed;
    int otherCount = 0;
    for (size_t i = 0; i < juce::jmin((size_t) 8, volumes.size()); ++i)
    {
        const auto& v = volumes[i];
        auto* o = new juce::DynamicObject();
        // otherCount goes up only when the last branch is taken, so the numbers have no gaps:
        // startup, other-1, other-2.
        o->setProperty("label", v.info.volumeName.isNotEmpty() ? v.info.volumeName
                                : v.info.startupVolume        ? juce::String("startup")
                                                              : "other-" + juce::String(++otherCount));
        juce::Array<juce::var> holds;
        for (const auto& label : v.holds)
            holds.add(label);
        o->setProperty("holds", holds);
        o->setProperty("startupVolume", v.info.startupVolume);
        o->setProperty("solidState", v.info.solidState.isNotEmpty() ? v.info.solidState : juce::String("unknown"));
        o->setProperty("model", v.info.model.trim().substring(0, 120));
        o->setProperty("busType", v.info.busType.trim().substring(0, 40));
        // Divides by 2 to the power of 30, so 536870912000 bytes come out as 500.0. A negative
        // size means unknown and becomes -1.
        auto gb = [](juce::int64 bytes) { return bytes >= 0 ? juce::var(round1((double) bytes / 1073741824.0)) : juce::var(-1); };
        o->setProperty("freeGB", gb(v.info.freeBytes));
        o->setProperty("totalGB", gb(v.info.totalBytes));
        listed.add(juce::var(o));
    }
    auto* result = new juce::DynamicObject();
    result->setProperty("volumes", listed);
    result->setProperty("volumesNotListed", (int) (volumes.size() > 8 ? volumes.size() - 8 : 0));
    result->setProperty("unreadFolders", unreadFolders);
    return juce::var(result);
}

Probes realProbes(FolderProvider folderProvider, int limitMs)
{
    juce::ignoreUnused(limitMs);
    Probes probes;
    probes.otherProcesses = &otherProcessesProbe;
    probes.power = &powerProbe;
    // The provider is captured by value, because the probe runs later on the collection's thread,
    // after this function has returned.
    probes.disks = [folderProvider](const std::atomic<bool>& cancel) { return disksProbe(folderProvider, cancel); };
    probes.antivirus = [](const std::atomic<bool>&) {
        auto* o = new juce::DynamicObject();
        o->setProperty("status", "not_windows");
        o->setProperty("products", juce::Array<juce::var>());
        o->setProperty("productsNotListed", 0);
        o->setProperty("anyRealTimeProtectionOn", "unknown");
        return juce::var(o);
    };
    // On Linux a thread id given here changes that thread alone, so the rest of the program keeps
    // its priority. 19 is the lowest.
    probes.threadSetup = [] { setpriority(PRIO_PROCESS, (id_t) syscall(SYS_gettid), 19); };
    return probes;
}

LaunchCollection::LaunchCollection(std::shared_ptr<Shared> s) : shared(std::move(s)) {}

LaunchCollection::~LaunchCollection()
{
    // Does not wait: a finished thread is joined and one still running is detached. Without one of
    // the two, destroying a joinable std::thread would end the process.
    stop(0);
}

std::shared_ptr<LaunchCollection> LaunchCollection::start(Probes probes, double delayMs)
{
    auto shared = std::make_shared<Shared>();
    std::shared_ptr<LaunchCollection> collection(new LaunchCollection(shared));
    try
    {
        collection->thread = std::make_unique<std::thread>(&probeThread, shared, std::move(probes), juce::jmax(0.0, delayMs));
    }
    catch (...)
    {
        // If the system cannot create a thread, the caller still gets a usable collection.
        // finished is set because no thread will ever do it, so stop() returns true at once.
        std::lock_guard<std::mutex> guard(shared->mutex);
        shared->status = "not_started";
        shared->finished = true;
    }
    return collection;
}

bool LaunchCollection::stop(int timeoutMs)
{
    // Set before the lock and the notify, so the thread finds the request when it wakes and tests
    // its condition.
    shared->stopRequested = true;
    shared->cancel = true;
    {
        // Taken so that a thread between its check and its wait cannot miss the wake.
        std::lock_guard<std::mutex> guard(shared->mutex);
    }
    shared->wake.notify_all();

    // Lets one caller at a time join or detach. A later call finds the thread no longer joinable
    // and only reports whether it has finished.
    std::lock_guard<std::mutex> guard(stopMutex);
    if (thread == nullptr || ! thread->joinable())
        return shared->finished.load();
    // Waits in steps of 5 ms, since a std::thread cannot be joined with a time limit. A negative
    // timeout counts as 0.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(juce::jmax(0, timeoutMs));
    while (! shared->finished.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (shared->finished.load())
    {
        thread->join();
        return true;
    }
    // The thread goes on by itself and ends at its next check of the flags. The result false tells
    // the caller that it was still running.
    thread->detach();
    return false;
}

void LaunchCollection::profileEnded()
{
    {
        std::lock_guard<std::mutex> guard(shared->mutex);
        shared->profileEnded = true;
    }
    // Cheap probes do not look at cancel and run to their end. A thread still in its delay wakes
    // up and records the expensive part as skipped.
    shared->cancel = true;
    shared->wake.notify_all();
}

juce::var LaunchCollection::results() const
{
    // May be called at any time, also while probes run; the lock makes the answer one consistent
    // moment.
    std::lock_guard<std::mutex> guard(shared->mutex);
    auto* o = new juce::DynamicObject();
    juce::var result(o);
    o->setProperty("status", shared->status);
    o->setProperty("expensiveCollection", shared->expensiveStatus);
    // Each of the four names appears in the answer, with its result or with a status that says why
    // there is none.
    for (const char* name : { "otherProcesses", "power", "disks", "antivirus" })
    {
        const auto found = shared->results.find(name);
        if (found != shared->results.end())
        {
            o->setProperty(name, found->second);
            continue;
        }
        // While the thread runs, a missing result is "pending". An expensive probe that was called
        // off shows that reason instead, for example "skipped_profile_ended_first".
        juce::String s = shared->status == "running" ? "pending" : "not_collected";
        const bool expensive = juce::String(name) == "disks" || juce::String(name) == "antivirus";
        if (expensive && shared->expensiveStatus != "waiting" && shared->expensiveStatus != "started")
            s = shared->expensiveStatus;
        o->setProperty(name, statusObject(s));
    }
    auto* timings = new juce::DynamicObject();
    for (const auto& [name, ms] : shared->timingsMs)
        timings->setProperty(name, round1(ms));
    o->setProperty("collectionMs", juce::var(timings));
    return result;
}
} // namespace tarnvelle::launchprobe
