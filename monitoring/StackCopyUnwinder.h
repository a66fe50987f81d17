#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnvelle::stackcapture
{
// The registers of an interrupted thread that unwinding reads, in the unwinder's
// own numbering (rax, rdx, rcx, rbx, rsi, rdi, rbp, rsp, r8-r15, rip).
struct InterruptedRegisters
{
    static constexpr int kCount = 17;
    std::uint64_t values[kCount] {};
};

// Unwinds a thread's call stack from a copy of its registers and of the top of
// its stack, taken by a signal handler, on another thread later. The handler
// then only copies memory, so the interrupted thread is stopped for a fraction
// of what a backtrace() in the handler costs it.
//
// The unwinder is libunwind's remote interface, loaded privately at run time:
// linked in, libunwind's own backtrace() would replace the C library's for
// the whole process. Without the library, available() is false and captures
// keep unwinding in the handler.
class StackCopyUnwinder
{
public:
    // The process's unwinder, loaded on first use; never destroyed.
    static StackCopyUnwinder& instance();

    bool available() const noexcept { return addressSpace != nullptr; }

    // Return addresses, innermost first: the interrupted pc, then each caller's.
    // The copy starts at the interrupted stack pointer; the stack's part past
    // it, up to stackEnd, counts as unreadable (the thread has moved on), and
    // other memory is read with process_vm_readv, so a bad address ends the
    // walk instead of faulting. One caller at a time (captures are serialised).
    int unwind(const InterruptedRegisters& registers, const unsigned char* stackCopy, std::size_t copiedBytes,
               std::uint64_t stackEnd, std::uint64_t* out, int maxFrames);

    // The library's entry points and the object table (opaque here).
    struct Functions;

private:
    StackCopyUnwinder();

    Functions* functions = nullptr;
    void* addressSpace = nullptr;
};
} // namespace tarnvelle::stackcapture
