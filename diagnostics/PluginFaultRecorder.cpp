/*
 * Records the call stack of a crash and works out at the next start whether a plug-in or the
 * program itself was running. install opens the record file, saves the program's code ranges and
 * then hooks the signals; noteExternalPluginLoaded adds a loaded plug-in's ranges to the saved
 * map. On a crash the handler writes bare addresses only, and readPreviousRun later matches them
 * against that map. Call readPreviousRun before install on the same folder, because install
 * empties the record and rewrites the map.
 */
#include "diagnostics/PluginFaultRecorder.h"
#include "platform/FileWrite.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

namespace tarnvelle::pluginfault
{
namespace
{
// The position in this list is also the index into previousActions, so kSignalCount has to change
// with it.
constexpr int kSignals[] = { SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT };
constexpr int kSignalCount = 5;
// Room for a full walk: a frame line takes at most 8 + 16 + 1 = 25 bytes, so 64 frames need 1600.
constexpr size_t kBufferSize = 4096;
constexpr int kMaxFrames = 64;
// Attribution looks at the innermost 32 frames only, although up to 64 are recorded.
constexpr int kAttributedFrames = 32;

// Everything the handler touches is prepared before a signal can arrive.
char recordBuffer[kBufferSize];
int recordFd = -1;
// Both ends stay -1 when the pipe could not be made; probe then refuses every address.
int probePipe[2] = { -1, -1 };
std::atomic<bool> installedFlag { false };
// A forked child inherits the handlers but has another pid, which keeps it from writing into the
// parent's record.
pid_t installedPid = 0;
// Set to 1 by the first crash that records, so a second fault cannot reuse recordBuffer.
std::atomic<int> handling { 0 };
struct sigaction previousActions[kSignalCount];

ModuleMap& liveMap()
{
    static ModuleMap map;
    return map;
}

juce::File& liveDirectory()
{
    static juce::File folder;
    return folder;
}

//==============================================================================
// Signal-time helpers: no library calls beyond write and read.
size_t appendText(size_t length, const char* text)
{
    // Text that does not fit is cut off, never written past the buffer.
    while (*text != 0 && length < kBufferSize - 1)
        recordBuffer[length++] = *text++;
    return length;
}

size_t appendDecimal(size_t length, long long value)
{
    char digits[24];
    int count = 0;
    // Adding 1 before negating keeps the smallest long long from overflowing: -5 becomes -4, then
    // 4, then 5.
    unsigned long long magnitude = value < 0 ? (unsigned long long) (-(value + 1)) + 1 : (unsigned long long) value;
    do
    {
        digits[count++] = (char) ('0' + (int) (magnitude % 10));
        magnitude /= 10;
    } while (magnitude != 0 && count < 24);
    if (value < 0 && length < kBufferSize - 1)
        recordBuffer[length++] = '-';
    while (count > 0 && length < kBufferSize - 1)
        recordBuffer[length++] = digits[--count];
    return length;
}

// Appends one line such as "frame=0x1f". The digits come out lowest first and are copied
// backwards; the do loop makes address 0 print as "0".
size_t appendFrame(size_t length, juce::uint64 address)
{
    constexpr size_t lastUsable = kBufferSize - 2;
    const char* prefix = "frame=0x";
    while (*prefix != 0 && length <= lastUsable)
        recordBuffer[length++] = *prefix++;
    char digits[16];
    int count = 0;
    do
    {
        digits[count++] = "0123456789abcdef"[address & 0xf];
        address >>= 4;
    } while (address != 0 && count < 16);
    while (count > 0 && length <= lastUsable)
        recordBuffer[length++] = digits[--count];
    if (length <= lastUsable)
        recordBuffer[length++] = '\n';
    return length;
}

// Continues after a partial write and retries an interrupted one. On any other error the rest is
// dropped, since the handler has nowhere to report it.
void writeAll(const char* data, size_t length)
{
    while (length > 0)
    {
        const auto written = ::write(recordFd, data, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        data += written;
        length -= (size_t) written;
    }
}

// Copies `size` bytes from `address` through the pipe: an unreadable address
// makes write fail with an error instead of faulting the handler.
bool probe(juce::uint64 address, void* out, size_t size)
{
    // `size` must not exceed the 64 bytes of `drained`, because the copy is taken from a single
    // read.
    if (probePipe[0] < 0 || probePipe[1] < 0)
        return false;
    const auto written = ::write(probePipe[1], reinterpret_cast<const void*>(address), size);
    char drained[64];
    size_t total = 0;
    for (;;)
    {
        // Reads until the non-blocking pipe is empty, even after a short write, so that no
        // leftover bytes reach the next probe. A blocking pipe would hang the crashing thread
        // here.
        const auto got = ::read(probePipe[0], drained, sizeof(drained));
        if (got <= 0)
            break;
        if (total == 0 && (size_t) got >= size && written == (ssize_t) size)
            std::memcpy(out, drained, size);
        total += (size_t) got;
    }
    return written == (ssize_t) size && total >= size;
}

int indexOfSignal(int signal)
{
    for (int i = 0; i < kSignalCount; ++i)
        if (kSignals[i] == signal)
            return i;
    return -1;
}

// Writes the record if this process owns it, then passes the signal on in every case: first to the
// handler that was there before, then to the system default.
void handler(int signal, siginfo_t* information, void* context)
{
    const int savedErrno = errno;

    bool record = true;
    if (signal == SIGABRT && information != nullptr && information->si_pid != 0 && information->si_pid != installedPid)
        record = false; // an abort sent by another process
    // The exchange comes last, so a forked child or a missing file does not use up the single
    // chance to record.
    if (record)
        record = ::getpid() == installedPid && recordFd >= 0 && handling.exchange(1) == 0;

    if (record)
    {
        juce::uint64 pc = 0, sp = 0, fp = 0;
        if (context != nullptr)
        {
            const auto* uc = static_cast<const ucontext_t*>(context);
            // These register names belong to Linux on x86-64; another processor needs its own way
            // to get the three values.
            pc = (juce::uint64) uc->uc_mcontext.gregs[REG_RIP];
            sp = (juce::uint64) uc->uc_mcontext.gregs[REG_RSP];
            fp = (juce::uint64) uc->uc_mcontext.gregs[REG_RBP];
        }

        size_t length = appendText(0, "tarnvelle-plugin-fault 1\nkind=signal\ncode=");
        length = appendDecimal(length, signal);
        length = appendText(length, "\n");
        if (pc != 0)
            length = appendFrame(length, pc);
        // The header and the faulting address go out before the stack is touched. If the walk
        // below fails, the file already holds a kind and a frame, which is enough for
        // readPreviousRun.
        writeAll(recordBuffer, length);

        length = 0;
        int count = pc != 0 ? 1 : 0;
        if (sp != 0)
        {
            // At a function's entry the stack pointer points at the return address. After a call
            // through a null pointer pc is 0 and gets no line, yet this word still names the
            // caller. Elsewhere it may be any stack value; a 0 is skipped by the reader.
            juce::uint64 word = 0;
            if (probe(sp, &word, sizeof(word)))
            {
                length = appendFrame(length, word);
                ++count;
            }
        }
        juce::uint64 previous = sp;
        // Code built without frame pointers may leave anything in fp, so a step has to go up the
        // stack, by at most 1 MiB, to an address divisible by 8.
        while (count < kMaxFrames && fp != 0 && fp >= previous && fp - previous <= 1048576 && (fp % 8) == 0)
        {
            // A frame pointer points at the caller's saved frame pointer, with the return address
            // 8 bytes above it.
            juce::uint64 pair[2] = { 0, 0 };
            if (! probe(fp, pair, sizeof(pair)))
                break;
            const auto savedFp = pair[0], returnAddress = pair[1];
            if (returnAddress == 0)
                break;
            length = appendFrame(length, returnAddress);
            ++count;
            previous = fp;
            // A chain that does not move upwards would loop; the return address already read is
            // kept.
            if (savedFp <= fp)
                break;
            fp = savedFp;
        }
        if (length > 0)
            writeAll(recordBuffer, length);
    }

    if (const int index = indexOfSignal(signal); index >= 0)
    {
        // SA_SIGINFO tells which of the two handler forms was registered, and they take different
        // arguments.
        const auto& previousAction = previousActions[index];
        if ((previousAction.sa_flags & SA_SIGINFO) != 0)
        {
            if (previousAction.sa_sigaction != nullptr)
                previousAction.sa_sigaction(signal, information, context);
        }
        else if (previousAction.sa_handler != SIG_DFL && previousAction.sa_handler != SIG_IGN && previousAction.sa_handler != nullptr)
        {
            previousAction.sa_handler(signal);
        }
    }

    // The signal is blocked while its own handler runs, so the raised one waits until the return.
    // It then ends the process with the original signal, which a parent process can see.
    struct sigaction defaults;
    std::memset(&defaults, 0, sizeof(defaults));
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    ::sigaction(signal, &defaults, nullptr);
    ::raise(signal);
    errno = savedErrno;
}

//==============================================================================
juce::String hexText(juce::uint64 value)
{
    return "0x" + juce::String::toHexString((juce::int64) value).toLowerCase();
}

juce::var rangesToVar(const std::vector<AddressRange>& ranges)
{
    juce::Array<juce::var> list;
    for (const auto& range : ranges)
    {
        auto object = std::make_unique<juce::DynamicObject>();
        object->setProperty("start", hexText(range.start));
        object->setProperty("end", hexText(range.end));
        object->setProperty("path", range.path);
        // The var takes over ownership of the released object.
        list.add(juce::var(object.release()));
    }
    return list;
}

// Reads what rangesToVar wrote. Anything but an array gives an empty list, and an unreadable end
// parses as 0, which drops the range.
std::vector<AddressRange> rangesFromVar(const juce::var& value)
{
    std::vector<AddressRange> ranges;
    if (auto* list = value.getArray())
        for (const auto& element : *list)
        {
            AddressRange range { parseHex(element.getProperty("start", {}).toString()), parseHex(element.getProperty("end", {}).toString()),
                                 element.getProperty("path", {}).toString() };
            if (range.start < range.end)
                ranges.push_back(range);
        }
    return ranges;
}

// Rewrites the whole map on each change. It has to be on disk before a crash, because the handler
// records addresses without saying which module they belong to.
void writeLiveMap()
{
    const auto folder = liveDirectory();
    if (folder == juce::File())
        return;
    auto object = std::make_unique<juce::DynamicObject>();
    object->setProperty("version", 1);
    object->setProperty("app", rangesToVar(liveMap().app));
    juce::Array<juce::var> plugins;
    for (const auto& entry : liveMap().plugins)
    {
        auto plugin = std::make_unique<juce::DynamicObject>();
        plugin->setProperty("identifier", entry.identifier);
        plugin->setProperty("key", entry.key);
        plugin->setProperty("name", entry.name);
        plugin->setProperty("format", entry.format);
        plugin->setProperty("ranges", rangesToVar(entry.ranges));
        plugins.add(juce::var(plugin.release()));
    }
    object->setProperty("plugins", plugins);
    tarnvelle::filewrite::replaceFileWithText(folder.getChildFile(modulesFileName), juce::JSON::toString(juce::var(object.release()), true), "\r\n", tarnvelle::filewrite::Replacement::stateFile());
}

// Callback for dl_iterate_phdr; `data` is the vector to fill, and returning 0 keeps the iteration
// going.
int collectModule(dl_phdr_info* info, size_t, void* data)
{
    auto& modules = *static_cast<std::vector<LoadedModule>*>(data);
    LoadedModule module;
    module.path = juce::String::fromUTF8(info->dlpi_name != nullptr ? info->dlpi_name : "");
    for (int i = 0; i < info->dlpi_phnum; ++i)
    {
        const auto& header = info->dlpi_phdr[i];
        // Only executable segments matter, as the recorded addresses are meant to point into code.
        if (header.p_type != PT_LOAD || (header.p_flags & PF_X) == 0 || header.p_memsz == 0)
            continue;
        const auto start = (juce::uint64) info->dlpi_addr + (juce::uint64) header.p_vaddr;
        // The end is exclusive: base 0x7f0000000000 with offset 0x1000 and size 0x2000 covers
        // 0x7f0000001000 up to, but not including, 0x7f0000003000.
        module.ranges.push_back({ start, start + (juce::uint64) header.p_memsz, module.path });
    }
    if (! module.ranges.empty())
        modules.push_back(std::move(module));
    return 0;
}
} // namespace

//==============================================================================
juce::String culpritName(Culprit culprit)
{
    switch (culprit)
    {
        case Culprit::plugin: return "plugin";
        case Culprit::ours: return "ours";
        case Culprit::unattributed: return "unattributed";
        case Culprit::none: break;
    }
    return "none";
}

// Answers 0 for empty or malformed text, so callers cannot tell that from a real zero; the frame
// reader skips both. "0x1F" gives 1 * 16 + 15 = 31.
juce::uint64 parseHex(const juce::String& text)
{
    auto digits = text.trim();
    if (digits.startsWithIgnoreCase("0x"))
        digits = digits.substring(2);
    if (digits.isEmpty() || ! digits.containsOnly("0123456789abcdefABCDEF"))
        return 0;
    juce::uint64 value = 0;
    for (auto c : digits)
        value = (value << 4) | (juce::uint64) juce::CharacterFunctions::getHexDigitValue(c);
    return value;
}

juce::String normalisedPath(const juce::String& path)
{
    auto result = path;
    // The length check keeps the root "/" from becoming empty.
    while (result.length() > 1 && result.endsWithChar('/'))
        result = result.dropLastCharacters(1);
    return result;
}

std::vector<LoadedModule> loadedModules()
{
    std::vector<LoadedModule> modules;
    dl_iterate_phdr(collectModule, &modules);
    // The module holding this very function counts as the program, so linked into a shared library
    // it would mark that library.
    const auto own = (juce::uint64) reinterpret_cast<uintptr_t>(&collectModule);
    const auto executable = juce::File::getSpecialLocation(juce::File::currentExecutableFile).getFullPathName();
    for (auto& module : modules)
    {
        for (const auto& range : module.ranges)
            if (range.start <= own && own < range.end)
                module.isProgram = true;
        // The loader reports the main executable with an empty name, so its real path is filled
        // in, in the ranges too.
        if (module.isProgram && module.path.isEmpty())
        {
            module.path = executable;
            for (auto& range : module.ranges)
                range.path = executable;
        }
    }
    return modules;
}

const ModuleMap& liveModuleMap()
{
    return liveMap();
}

bool isInstalled()
{
    return installedFlag.load();
}

// Answers false without hooking any signal when already installed, when no folder is given or when
// the record file cannot be opened.
bool install(const juce::File& folder)
{
    if (installedFlag.load() || folder == juce::File())
        return false;
    folder.createDirectory();
    liveDirectory() = folder;

    liveMap() = {};
    for (const auto& module : loadedModules())
        if (module.isProgram)
            liveMap().app.insert(liveMap().app.end(), module.ranges.begin(), module.ranges.end());

    const auto path = folder.getChildFile(recordFileName).getFullPathName();
    // Opened ahead of time so the handler only has to write. Truncating makes an empty file mean
    // that no crash was recorded; started programs do not inherit the descriptor.
    recordFd = ::open(path.toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (recordFd < 0)
        return false;

    // Going on without the pipe is accepted: a record then holds the faulting address but no
    // callers.
    if (::pipe2(probePipe, O_NONBLOCK | O_CLOEXEC) != 0)
        probePipe[0] = probePipe[1] = -1;

    installedPid = ::getpid();
    writeLiveMap();

    // Hooked last, when the file, pipe, pid and map that the handler and the next start depend on
    // are in place.
    for (int i = 0; i < kSignalCount; ++i)
    {
        struct sigaction action;
        std::memset(&action, 0, sizeof(action));
        action.sa_sigaction = handler;
        action.sa_flags = SA_SIGINFO; // no alternate stack: a stack overflow goes unrecorded
        sigemptyset(&action.sa_mask);
        ::sigaction(kSignals[i], &action, &previousActions[i]);
    }
    handling.exchange(0);
    installedFlag.exchange(true);
    return true;
}

// Call it after the plug-in's library is loaded, since it searches the modules present at that
// moment. The live map has no lock, so calls must not overlap.
void noteExternalPluginLoaded(const juce::String& fileOrIdentifier, const juce::String& key, const juce::String& name)
{
    if (! installedFlag.load() || fileOrIdentifier.isEmpty())
        return;
    const auto pluginPath = normalisedPath(fileOrIdentifier);
    std::vector<AddressRange> collected;
    for (const auto& module : loadedModules())
    {
        if (module.isProgram)
            continue;
        const auto modulePath = normalisedPath(module.path);
        if (pluginPath.isEmpty() || modulePath.isEmpty())
            continue;
        // A bundle is a folder, so "/p/Echo.vst3" owns "/p/Echo.vst3/Contents/Echo.so". The slash
        // check keeps out "/p/Echo.vst3x".
        const bool belongs = modulePath == pluginPath
                             || (modulePath.startsWith(pluginPath) && modulePath[pluginPath.length()] == '/');
        if (belongs)
            collected.insert(collected.end(), module.ranges.begin(), module.ranges.end());
    }
    // An identifier that is no path of a loaded module leaves the map as it was.
    if (collected.empty())
        return;

    PluginModules entry { fileOrIdentifier, key, name, measurementguard::formatFromIdentifier(fileOrIdentifier), std::move(collected) };
    auto& plugins = liveMap().plugins;
    bool replaced = false;
    for (auto it = plugins.begin(); it != plugins.end();)
    {
        // Loading the same identifier and key again replaces the old entry, because the library
        // may now sit at other addresses. The first match is overwritten in place and further ones
        // are erased.
        if (it->identifier == entry.identifier && it->key == entry.key)
        {
            if (! replaced)
            {
                *it = entry;
                replaced = true;
                ++it;
            }
            else
            {
                it = plugins.erase(it);
            }
        }
        else
        {
            ++it;
        }
    }
    if (! replaced)
        plugins.push_back(std::move(entry));
    writeLiveMap();
}

// Parses the record first and reads the module map only for a valid crash; otherwise the result
// keeps its defaults.
PreviousRun readPreviousRun(const juce::File& folder)
{
    PreviousRun run;
    const auto recordFile = folder.getChildFile(recordFileName);
    if (recordFile.existsAsFile() && recordFile.getSize() > 0)
    {
        juce::StringArray lines;
        lines.addLines(recordFile.loadFileAsString());
        if (! lines.isEmpty() && lines[0].startsWith("tarnvelle-plugin-fault"))
        {
            auto& record = run.record;
            // Expects lines such as "code=11" or "frame=0x1f". Unknown keys, the header line among
            // them, are passed over.
            for (const auto& line : lines)
            {
                const auto key = line.upToFirstOccurrenceOf("=", false, false).trim();
                const auto value = line.containsChar('=') ? line.fromFirstOccurrenceOf("=", false, false).trim() : juce::String();
                if (key == "kind")
                    record.kind = value;
                else if (key == "code")
                    record.code = value.getLargeIntValue();
                else if (key == "frame")
                    if (const auto address = parseHex(value); address != 0 && (int) record.frames.size() < kMaxFrames)
                        record.frames.push_back(address);
            }
            // Without a single usable frame there is nothing to attribute, so the run does not
            // count as crashed.
            record.valid = record.kind.isNotEmpty() && ! record.frames.empty();
            run.crashed = record.valid;
        }
    }
    if (! run.crashed)
        return run;

    const auto modulesFile = folder.getChildFile(modulesFileName);
    if (modulesFile.existsAsFile())
    {
        const auto parsed = juce::JSON::parse(modulesFile.loadFileAsString());
        if (parsed.getDynamicObject() != nullptr)
        {
            run.appRanges = rangesFromVar(parsed.getProperty("app", {}));
            if (auto* list = parsed.getProperty("plugins", {}).getArray())
                for (const auto& element : *list)
                {
                    PluginModules entry { element.getProperty("identifier", {}).toString().trim(), element.getProperty("key", {}).toString(),
                                          element.getProperty("name", {}).toString(), element.getProperty("format", {}).toString(),
                                          rangesFromVar(element.getProperty("ranges", {})) };
                    // An entry without ranges could never match an address.
                    if (entry.identifier.isNotEmpty() && ! entry.ranges.empty())
                        run.plugins.push_back(std::move(entry));
                }
        }
    }

    auto& attribution = run.attribution;
    attribution.culprit = Culprit::unattributed;
    attribution.code = run.record.code;
    const auto holds = [](const std::vector<AddressRange>& ranges, juce::uint64 address) {
        for (const auto& range : ranges)
            if (range.start <= address && address < range.end)
                return true;
        return false;
    };
    const int frames = juce::jmin(kAttributedFrames, (int) run.record.frames.size());
    // Walks from the innermost frame outwards and stops at the first one inside a plug-in or the
    // program. System libraries match neither: with frames in libc, a plug-in and the program, the
    // plug-in is blamed at index 1.
    for (int i = 0; i < frames; ++i)
    {
        const auto address = run.record.frames[(size_t) i];
        for (const auto& entry : run.plugins)
        {
            if (! holds(entry.ranges, address))
                continue;
            // Entries with different keys can share one identifier and its ranges; the plug-in is
            // still blamed once.
            const bool known = std::any_of(attribution.blamed.begin(), attribution.blamed.end(),
                                           [&](const auto& blamed) { return blamed.identifier == entry.identifier; });
            if (! known)
                attribution.blamed.push_back({ entry.identifier, entry.name, entry.format });
        }
        if (! attribution.blamed.empty())
        {
            attribution.culprit = Culprit::plugin;
            attribution.frameIndex = i;
            break;
        }
        // Tested after the plug-ins, so a plug-in wins when both claim the same address.
        if (holds(run.appRanges, address))
        {
            attribution.culprit = Culprit::ours;
            attribution.frameIndex = i;
            break;
        }
    }
    return run;
}
} // namespace tarnvelle::pluginfault
