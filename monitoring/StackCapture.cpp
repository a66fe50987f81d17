/*
 * Takes the stack of another thread by interrupting it with SIGUSR2, and turns the addresses into
 * named frames. A thread describes itself with currentThreadTarget; another passes that to
 * capture, which fills the shared request, sends the signal and polls until the handler has
 * published a result. The handler either copies registers and stack for the capturing thread to
 * unwind, or walks the stack itself with backtrace. There is one global result slot, so captures
 * run one at a time under captureMutex and g_state says who owns the slot. symbolise and frameKey
 * work afterwards on the finished addresses.
 */
#include "monitoring/StackCapture.h"

#include "monitoring/StackCopyUnwinder.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <mutex>

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <pthread.h>
#include <ucontext.h>

namespace tarnvelle::stackcapture
{
namespace
{
// Handed out as a plain Target and cast back in capture. Holding it does not keep the thread
// alive, and signalling a thread that has ended is not allowed, so its owner must drop it in time.
struct LinuxTarget : Target
{
    pthread_t thread {};
    // The thread's stack, [low, high); both 0 when unknown.
    std::uint64_t stackLow = 0, stackHigh = 0;
};

// What the handler copies of the target's stack at most. Only the part in use
// is copied (from the stack pointer to the stack's end: a few KiB for most
// threads), so the bound matters only for unusually deep stacks, whose
// outermost frames it leaves out.
constexpr std::size_t kStackCopyBytes = 256 * 1024;

// The only data the handler touches. The requested thread is atomic: a late
// signal of an abandoned capture can run the handler while the next capture
// names its thread.
std::atomic<pthread_t> g_requestedThread {};
static_assert(std::atomic<pthread_t>::is_always_lock_free, "the signal handler may only touch lock-free atomics");
// capture moves 0 to 1, the handler 1 to 2 to 3, and capture returns it to 0. Both sides leave
// state 1 by compare-and-exchange, so a request is either taken by the handler or withdrawn, not
// both.
std::atomic<int> g_state { 0 }; // 0 idle, 1 requested, 2 handler running, 3 result ready
// Set before the signal is sent and cleared by the handler that receives it; tells a late signal
// of ours from a SIGUSR2 meant for someone else.
std::atomic<bool> g_ourSignalOutstanding { false };
std::atomic<std::uint64_t> g_interruptedPc { 0 };
void* g_frames[kMaxFrames];
std::atomic<int> g_frameCount { 0 };
// The copy path: set once the unwinder has loaded. The handler then copies the
// registers and the top of the stack and the capturing thread unwinds them.
std::atomic<bool> g_copyEnabled { false };
std::atomic<bool> g_copyAllowed { true };
// ThreadSanitizer runs a signal's handler later, from inside its runtime, with
// the registers of the moment the signal came: the stack has moved on by then,
// and only a walk from where the handler runs describes it.
#if defined(__SANITIZE_THREAD__)
constexpr bool kHandlerRunsWhereInterrupted = false;
#else
constexpr bool kHandlerRunsWhereInterrupted = true;
#endif

std::atomic<std::uint64_t> g_stackLow { 0 }, g_stackHigh { 0 };
// Which form the result has: the copy below, or the addresses in g_frames.
std::atomic<bool> g_copied { false };
std::atomic<std::size_t> g_copiedBytes { 0 };
// Registers and copy are not atomic: the handler's release store of state 3 publishes them, and
// they are read only after an acquire load has seen it.
InterruptedRegisters g_registers;
alignas(16) unsigned char g_stackCopy[kStackCopyBytes];
// The action that was in place before ours; signals that are not ours are passed on to it.
struct sigaction g_previous {};
std::atomic<bool> g_installed { false };

// Runs on the capturing or configuring side, so the handler only reads the resulting flag and does
// not touch the unwinder.
bool copyUsable(bool allowed)
{
    return allowed && kHandlerRunsWhereInterrupted && StackCopyUnwinder::instance().available();
}

std::mutex& captureMutex()
{
    static std::mutex mutex;
    return mutex;
}

// The copy reads other frames' guard zones, which AddressSanitizer would
// report: under it, an uninstrumented word loop (volatile, so that it does not
// become a checked memcpy).
#if defined(__SANITIZE_ADDRESS__)
__attribute__((no_sanitize_address)) void copyStackWords(unsigned char* to, std::uint64_t from, std::size_t bytes)
{
    const volatile auto* source = reinterpret_cast<const volatile std::uint64_t*>(from);
    auto* target = reinterpret_cast<std::uint64_t*>(to);
    for (std::size_t i = 0; i < bytes / sizeof(std::uint64_t); ++i)
        target[i] = source[i];
}
#else
void copyStackWords(unsigned char* to, std::uint64_t from, std::size_t bytes)
{
    std::memcpy(to, reinterpret_cast<const void*>(from), bytes);
}
#endif

// Only a copy and atomics: async-signal-safe. False leaves the unwinding to
// the handler (no unwinder, unknown stack, or a stack pointer off the thread's
// stack, as on an alternate signal stack).
bool copyStack(void* context)
{
    if (context == nullptr || ! g_copyEnabled.load())
        return false;
    const auto& gregs = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
    const auto sp = (std::uint64_t) gregs[REG_RSP];
    const auto low = g_stackLow.load(), high = g_stackHigh.load();
    // An upper bound of 0 means the stack is unknown. The range is half-open, so a pointer equal
    // to high is outside.
    if (high == 0 || sp < low || sp >= high)
        return false;
    // The DWARF numbering of x86-64 registers (rax 0, rdx 1, rcx 2, up to rsp 7 and rip 16), which
    // differs from the order of gregs.
    static constexpr int order[InterruptedRegisters::kCount] = { REG_RAX, REG_RDX, REG_RCX, REG_RBX, REG_RSI, REG_RDI,
                                                                 REG_RBP, REG_RSP, REG_R8,  REG_R9,  REG_R10, REG_R11,
                                                                 REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP };
    for (int i = 0; i < InterruptedRegisters::kCount; ++i)
        g_registers.values[i] = (std::uint64_t) gregs[order[i]];
    // Whole words: the stack pointer and the stack's end are 8-byte aligned.
    const auto bytes = (std::size_t) std::min<std::uint64_t>(kStackCopyBytes, high - sp) & ~(std::size_t) 7;
    // A stack pointer 4096 bytes below the end copies 4096 bytes; one 1 MiB below copies the
    // 262144 nearest to it, which hold the innermost frames.
    copyStackWords(g_stackCopy, sp, bytes);
    g_copiedBytes.store(bytes);
    g_copied.store(true);
    return true;
}

// Tells three cases apart: the requested capture, a late signal of an abandoned one, and a foreign
// signal, which goes to the earlier handler.
void handler(int signalNumber, siginfo_t* info, void* context)
{
    // The interrupted code may be about to read errno, so each way out puts it back.
    const int savedErrno = errno;
    int expected = 1;
    // The thread is compared before the state is claimed, so a late signal on another thread
    // cannot take the request.
    if (g_state.load(std::memory_order_acquire) == 1 && pthread_equal(pthread_self(), g_requestedThread.load())
        && g_state.compare_exchange_strong(expected, 2))
    {
        g_ourSignalOutstanding.exchange(false);
        std::uint64_t pc = 0;
        if (context != nullptr)
            pc = (std::uint64_t) static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP];
        g_interruptedPc.exchange(pc);
        if (! copyStack(context))
        {
            // Must be cleared, as an earlier capture may have left it true.
            g_copied.store(false);
            // The walk also holds the handler's own frames; assembleFrames takes them off.
            g_frameCount.exchange(backtrace(g_frames, kMaxFrames));
        }
        // Has to come last: from here on the capturing thread may read the result.
        g_state.store(3, std::memory_order_release);
        errno = savedErrno;
        return;
    }

    if (g_ourSignalOutstanding.exchange(false))
    {
        // A late signal of an abandoned capture: consumed.
        errno = savedErrno;
        return;
    }

    errno = savedErrno;
    // SA_SIGINFO says which of the two handler forms is valid. If the earlier action was the
    // default or to ignore, the signal ends here.
    if ((g_previous.sa_flags & SA_SIGINFO) != 0)
    {
        if (g_previous.sa_sigaction != nullptr)
            g_previous.sa_sigaction(signalNumber, info, context);
    }
    else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN && g_previous.sa_handler != nullptr)
    {
        g_previous.sa_handler(signalNumber);
    }
}

// Takes less than 1000000, as the nanosecond field must stay below one second. After an
// interruption it sleeps only the remainder.
void sleepMicroseconds(long us)
{
    timespec request { 0, us * 1000L }, remaining {};
    while (nanosleep(&request, &remaining) != 0 && errno == EINTR)
        request = remaining;
}

double elapsedUs(std::chrono::steady_clock::time_point since)
{
    return (double) std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since).count() / 1000.0;
}

// Callback of dl_iterate_phdr: 0 goes on to the next object, 1 ends the walk once the object
// holding lookup->pc is found.
int findObject(dl_phdr_info* info, size_t, void* data)
{
    auto* lookup = static_cast<ObjectLookup*>(data);
    bool contains = false;
    for (int i = 0; i < info->dlpi_phnum && ! contains; ++i)
    {
        const auto& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD)
            continue;
        // Segment addresses are relative to where the object was loaded.
        const auto start = (std::uint64_t) info->dlpi_addr + header.p_vaddr;
        contains = start <= lookup->pc && lookup->pc < start + header.p_memsz;
    }
    if (! contains)
        return 0;

    lookup->found = true;
    lookup->loadAddress = (std::uint64_t) info->dlpi_addr;
    lookup->name = moduleNameOfPath(info->dlpi_name != nullptr ? juce::String::fromUTF8(info->dlpi_name) : juce::String());
    // The loader reports the main program with an empty name.
    if (lookup->name.isEmpty())
        lookup->name = juce::File::getSpecialLocation(juce::File::currentExecutableFile).getFileName();

    for (int i = 0; i < info->dlpi_phnum && lookup->buildId.isEmpty(); ++i)
    {
        const auto& header = info->dlpi_phdr[i];
        if (header.p_type != PT_NOTE)
            continue;
        auto* p = reinterpret_cast<const unsigned char*>(info->dlpi_addr + header.p_vaddr);
        const auto* end = p + header.p_memsz;
        // Name and descriptor are each padded to 4 bytes after a 12-byte header. With a name of 4
        // and a descriptor of 20, the descriptor starts at p + 16 and the next note at p + 36.
        auto pad = [](std::uint32_t n) { return (n + 3u) & ~3u; };
        while (p + 12 <= end)
        {
            std::uint32_t nameSize, descSize, type;
            std::memcpy(&nameSize, p, 4);
            std::memcpy(&descSize, p + 4, 4);
            std::memcpy(&type, p + 8, 4);
            const auto* name = p + 12;
            const auto* desc = name + pad(nameSize);
            const auto* next = desc + pad(descSize);
            // A note that claims to reach past its segment ends the scan of that segment.
            if (next > end || next < p)
                break;
            // Type 3 with the owner "GNU" (4 bytes with its NUL) is the build ID; it is written as
            // lowercase hex, so byte 0xa3 gives "a3".
            if (type == 3 && nameSize == 4 && std::memcmp(name, "GNU", 4) == 0)
            {
                static const char digits[] = "0123456789abcdef";
                juce::String id;
                for (std::uint32_t b = 0; b < descSize; ++b)
                {
                    id << juce::String::charToString(digits[desc[b] >> 4]) << juce::String::charToString(digits[desc[b] & 15]);
                }
                lookup->buildId = id;
                break;
            }
            p = next;
        }
    }
    // Also reached without a build ID, which then stays empty.
    return 1;
}
} // namespace

juce::String hex(std::uint64_t value)
{
    return "0x" + juce::String::toHexString((juce::int64) value);
}

juce::String moduleNameOfPath(const juce::String& path)
{
    // Without any separator both searches give -1 and the path is returned as it is.
    const auto cut = juce::jmax(path.lastIndexOfChar('/'), path.lastIndexOfChar('\\'));
    return cut >= 0 ? path.substring(cut + 1) : path;
}

juce::String boundedSymbol(const juce::String& symbol)
{
    return symbol.length() > 200 ? symbol.substring(0, 200) + "[trimmed]" : symbol;
}

// Must run on the thread that is to be captured, as it records the caller. If the stack bounds
// cannot be had they stay 0, and the handler then walks the stack itself.
std::shared_ptr<Target> currentThreadTarget()
{
    auto target = std::make_shared<LinuxTarget>();
    target->thread = pthread_self();
    pthread_attr_t attributes;
    if (pthread_getattr_np(target->thread, &attributes) == 0)
    {
        void* low = nullptr;
        size_t size = 0;
        if (pthread_attr_getstack(&attributes, &low, &size) == 0 && low != nullptr && size > 0)
        {
            target->stackLow = (std::uint64_t) low;
            target->stackHigh = target->stackLow + size;
        }
        pthread_attr_destroy(&attributes);
    }
    return target;
}

// Drops the handler's frames in front of the interrupted code. With pc P, [H, T, P, A] gives [P,
// A]. If P is missing, as in [H, T, A], the first two entries are taken as the handler and the
// signal return, and P is put in front: [P, A] again. out needs room for kMaxFrames entries.
int assembleFrames(std::uint64_t pc, const std::uint64_t* backtraceFrames, int backtraceCount, std::uint64_t* out)
{
    const int n = juce::jlimit(0, kMaxFrames, backtraceCount);
    int count = 0;
    for (int i = 0; i < n; ++i)
        if (pc != 0 && backtraceFrames[i] == pc)
        {
            for (int j = i; j < n; ++j)
                out[count++] = backtraceFrames[j];
            return count;
        }
    if (pc != 0)
        out[count++] = pc;
    for (int j = juce::jmin(2, n); j < n && count < kMaxFrames; ++j)
        out[count++] = backtraceFrames[j];
    return count;
}

// Blocks the caller for up to about 300 ms plus any wait for another capture. Frames are valid
// only with the status "ok".
RawStack capture(const std::shared_ptr<Target>& target)
{
    RawStack raw;
    auto* linuxTarget = dynamic_cast<LinuxTarget*>(target.get());
    if (linuxTarget == nullptr)
    {
        raw.status = "no_target";
        return raw;
    }
    // Refused because the handler would run on the very thread that is to wait for it and unwind.
    if (pthread_equal(linuxTarget->thread, pthread_self()))
    {
        raw.status = "self";
        return raw;
    }

    std::lock_guard<std::mutex> guard(captureMutex());
    if (! g_installed.load())
    {
        // The first backtrace of a process may load libgcc: never inside the handler.
        void* warm[4];
        backtrace(warm, 4);
        struct sigaction action {};
        action.sa_sigaction = &handler;
        sigemptyset(&action.sa_mask);
        // SA_RESTART lets restartable system calls of the target go on after the signal instead of
        // failing with EINTR.
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        // If this fails, g_installed stays false and the next capture tries again.
        if (sigaction(SIGUSR2, &action, &g_previous) == 0)
            g_installed.store(true);
        g_copyEnabled.store(copyUsable(g_copyAllowed.load()));
    }
    if (! g_installed.load())
        return raw;

    // An earlier capture gave up while its handler was still running. That handler may still write
    // to the shared buffers, so they must not be used again yet.
    if (g_state.load() == 2)
    {
        raw.status = "busy";
        return raw;
    }

    // Also discards a result that arrived after its capture had given up. Thread, bounds and the
    // outstanding flag are set before state 1, so a handler that sees the request sees all of
    // them.
    g_state.exchange(0);
    g_requestedThread.store(linuxTarget->thread);
    g_stackLow.store(linuxTarget->stackLow);
    g_stackHigh.store(linuxTarget->stackHigh);
    g_ourSignalOutstanding.exchange(true);
    g_state.store(1, std::memory_order_release);
    const auto t0 = std::chrono::steady_clock::now();

    if (pthread_kill(linuxTarget->thread, SIGUSR2) != 0)
    {
        // No signal is on its way, so both the request and the flag are taken back.
        g_state.exchange(0);
        g_ourSignalOutstanding.exchange(false);
        raw.status = "suspend_failed";
        return raw;
    }

    while (g_state.load(std::memory_order_acquire) != 3 && elapsedUs(t0) < 250000.0)
        sleepMicroseconds(200);

    if (g_state.load(std::memory_order_acquire) != 3)
    {
        // Succeeds only if no handler has started. g_ourSignalOutstanding stays set on purpose, so
        // that the signal is swallowed when it does arrive.
        int expected = 1;
        if (g_state.compare_exchange_strong(expected, 0))
        {
            raw.status = "no_response";
            return raw;
        }
        // The exchange failed, so the handler has claimed the request and gets another 50 ms to
        // finish.
        const auto extra = std::chrono::steady_clock::now();
        while (g_state.load(std::memory_order_acquire) != 3 && elapsedUs(extra) < 50000.0)
            sleepMicroseconds(200);
        if (g_state.load(std::memory_order_acquire) != 3)
        {
            raw.status = "busy";
            return raw;
        }
    }

    // Counted from just before the signal was sent to when the result was noticed, so it includes
    // delivery and up to a polling step.
    raw.stoppedUs = elapsedUs(t0);
    if (g_copied.load())
    {
        // Still in state 3: no handler writes the copy while it is unwound.
        raw.count = StackCopyUnwinder::instance().unwind(g_registers, g_stackCopy, g_copiedBytes.load(),
                                                         g_stackHigh.load(), raw.frames, kMaxFrames);
        // When the unwinder yields nothing, the interrupted address alone still says where the
        // thread was.
        if (raw.count == 0 && g_interruptedPc.load() != 0)
            raw.frames[raw.count++] = g_interruptedPc.load();
    }
    else
    {
        std::uint64_t frames[kMaxFrames];
        const int n = juce::jlimit(0, kMaxFrames, g_frameCount.load());
        for (int i = 0; i < n; ++i)
            frames[i] = (std::uint64_t) g_frames[i];
        raw.count = assembleFrames(g_interruptedPc.load(), frames, n, raw.frames);
    }
    // Frees the slot only after everything has been read from it.
    g_state.exchange(0);
    raw.status = "ok";
    return raw;
}

// Returns what is in effect, which is false if copying is asked for but not usable. The wish is
// stored as well, because the first capture works out g_copyEnabled anew. The mutex keeps the mode
// from changing during a capture.
bool useCopiedStacks(bool use)
{
    std::lock_guard<std::mutex> guard(captureMutex());
    g_copyAllowed.store(use);
    g_copyEnabled.store(copyUsable(use));
    return g_copyEnabled.load();
}

// cache and modules belong together: a module is entered only when its object is first cached, so
// a filled cache with a fresh table would leave modules out.
std::vector<Frame> symbolise(const RawStack& raw, ObjectCache& cache, ModuleTable& modules)
{
    std::vector<Frame> frames;
    if (std::strcmp(raw.status, "ok") != 0 || raw.count <= 0)
        return frames;
    const int n = juce::jmin(raw.count, kMaxFrames);
    frames.reserve((size_t) n);
    for (int i = 0; i < n; ++i)
    {
        Frame frame;
        frame.addr = raw.frames[i];
        // Frames after the first hold return addresses, which point behind the call. If a function
        // ends with a call at 0x2000, the return address 0x2000 already belongs to the next
        // function, while 0x1fff is still inside the caller.
        const auto lookupAddress = i > 0 && frame.addr != 0 ? frame.addr - 1 : frame.addr;

        Dl_info info {};
        if (dladdr(reinterpret_cast<void*>(lookupAddress), &info) == 0 || info.dli_fbase == nullptr)
        {
            // Keeps an unknown address in its place, so the depth of the other frames does not
            // change.
            frames.push_back(frame);
            continue;
        }
        const auto base = (std::uint64_t) info.dli_fbase;
        auto cached = cache.find(base);
        if (cached == cache.end())
        {
            ObjectLookup lookup;
            lookup.pc = lookupAddress;
            dl_iterate_phdr(&findObject, &lookup);
            // Falls back on what dladdr reported, without a build ID.
            if (! lookup.found)
            {
                lookup.loadAddress = base;
                lookup.name = info.dli_fname != nullptr ? moduleNameOfPath(juce::String::fromUTF8(info.dli_fname)) : juce::String();
                lookup.buildId = {};
            }
            cached = cache.emplace(base, lookup).first;
            modules[lookup.name] = { lookup.name, lookup.buildId, {} };
        }
        frame.module = cached->second.name;
        // Relative to the load address, so it stays the same when the object is loaded elsewhere:
        // 0x7f0000001234 with a base of 0x7f0000000000 gives 0x1234.
        frame.offset = frame.addr - cached->second.loadAddress;

        if (info.dli_sname != nullptr && info.dli_saddr != nullptr)
        {
            const auto symbolAddress = (std::uint64_t) info.dli_saddr;
            // dladdr knows only dynamic symbols and gives the nearest one below, which may be an
            // unrelated function far away. Beyond 64 KiB the name is dropped and module and offset
            // remain.
            if (lookupAddress >= symbolAddress && lookupAddress - symbolAddress <= 65536)
            {
                juce::String name = juce::String::fromUTF8(info.dli_sname);
                if (name.startsWith("_Z"))
                {
                    int status = 0;
                    if (char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status))
                    {
                        if (status == 0 && demangled[0] != 0)
                            name = juce::String::fromUTF8(demangled);
                        // The demangler allocates its result with malloc, and the caller has to
                        // free it.
                        std::free(demangled);
                    }
                }
                frame.symbol = boundedSymbol(name);
                frame.symbolOffset = frame.addr - symbolAddress;
            }
        }
        frames.push_back(frame);
    }
    return frames;
}

// Gives "?0x1234", "libx.so+0x1234" or "libx.so!name", by how much is known. The last form leaves
// out the offset, so different places in one function share a key.
juce::String frameKey(const Frame& frame)
{
    if (frame.module.isEmpty())
        return "?" + hex(frame.addr);
    if (frame.symbol.isEmpty())
        return frame.module + "+" + hex(frame.offset);
    return frame.module + "!" + frame.symbol;
}
} // namespace tarnvelle::stackcapture
