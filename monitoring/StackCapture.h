#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

// Snapshots the call stack of another thread of this process without
// stopping the process: SIGUSR2 to the target thread, whose handler copies
// its registers and the top of its stack into static storage (or, without
// the copy unwinder, records a backtrace there), while the capturing thread
// waits with short sleeps. Unwinding the copy and symbolisation run later on
// the capturing thread, never in the handler.
namespace tarnvelle::stackcapture
{
// A thread that can be captured; made only for the calling thread.
struct Target
{
    virtual ~Target() = default;
};

constexpr int kMaxFrames = 128;

struct RawStack
{
    const char* status = "unsupported";
    int count = 0;
    std::uint64_t frames[kMaxFrames] {};
    double stoppedUs = -1;
};

struct Frame
{
    std::uint64_t addr = 0;
    juce::String module;
    std::uint64_t offset = 0;
    juce::String symbol;
    std::uint64_t symbolOffset = 0;
};

struct Module
{
    juce::String name, buildId, debugFile;
};

struct ObjectLookup
{
    std::uint64_t pc = 0;
    bool found = false;
    std::uint64_t loadAddress = 0;
    juce::String name, buildId;
};

using ObjectCache = std::map<std::uint64_t, ObjectLookup>;
using ModuleTable = std::map<juce::String, Module>;

std::shared_ptr<Target> currentThreadTarget();

// Blocks the caller for at most about 300 ms.
RawStack capture(const std::shared_ptr<Target>& target);

// Whether captures copy the stack for the capturing thread to unwind (the
// default where the copy unwinder loads and handlers run where the thread was
// interrupted) or unwind in the handler; false makes them unwind in the
// handler. Returns whether copying is now in use.
bool useCopiedStacks(bool use);

// Innermost first; the cache and table persist across calls of one caller.
std::vector<Frame> symbolise(const RawStack& raw, ObjectCache& cache, ModuleTable& modules);

juce::String frameKey(const Frame& frame);
juce::String hex(std::uint64_t value);

// The frame order the handler's result gives (exposed for its edge cases):
// the backtrace from the interrupted pc on, or pc then the backtrace without
// its first two entries.
int assembleFrames(std::uint64_t pc, const std::uint64_t* backtraceFrames, int backtraceCount, std::uint64_t* out);

// The name of an object path: after its last "/" or "\".
juce::String moduleNameOfPath(const juce::String& path);

// A symbol text cut to 200 characters with "[trimmed]".
juce::String boundedSymbol(const juce::String& symbol);
} // namespace tarnvelle::stackcapture
