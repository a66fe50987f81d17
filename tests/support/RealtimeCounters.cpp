#include "tests/support/RealtimeCounters.h"

#include "audioengine/core/RealtimeScope.h"

#include <pthread.h>
#include <cstdlib>
#include <new>

// The replaced operators pair malloc with free; seen inlined into this
// file's own uses, the compiler takes them for the standard ones.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarnvelle::test
{
std::atomic<int> realtimeAllocations { 0 };
std::atomic<int> realtimeLocks { 0 };
} // namespace tarnvelle::test

namespace
{
void countAllocation()
{
    if (audioengine::RealtimeScope::isActive())
        ++tarnvelle::test::realtimeAllocations;
}
} // namespace

extern "C" void* __real_malloc (std::size_t);
extern "C" void* __real_realloc (void*, std::size_t);
extern "C" void* __real_calloc (std::size_t, std::size_t);
extern "C" int __real_pthread_mutex_lock (pthread_mutex_t*);

void* operator new (std::size_t size)
{
    countAllocation();

    if (auto* p = __real_malloc (size == 0 ? 1 : size))
        return p;

    throw std::bad_alloc();
}

void* operator new[] (std::size_t size) { return operator new (size); }
void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }

// The nothrow forms too: a sanitizer runtime brings its own, whose memory
// the free() above would then release (a mismatch it reports). The aligned
// forms stay the runtime's, new and delete alike.
void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    countAllocation();
    return __real_malloc (size == 0 ? 1 : size);
}

void* operator new[] (std::size_t size, const std::nothrow_t& tag) noexcept { return operator new (size, tag); }
void operator delete (void* p, const std::nothrow_t&) noexcept { std::free (p); }
void operator delete[] (void* p, const std::nothrow_t&) noexcept { std::free (p); }

// The framework's containers allocate through malloc and its kin, not new.
extern "C" void* __wrap_malloc (std::size_t size)
{
    countAllocation();
    return __real_malloc (size);
}

extern "C" void* __wrap_realloc (void* p, std::size_t size)
{
    countAllocation();
    return __real_realloc (p, size);
}

extern "C" void* __wrap_calloc (std::size_t n, std::size_t size)
{
    countAllocation();
    return __real_calloc (n, size);
}

extern "C" int __wrap_pthread_mutex_lock (pthread_mutex_t* m)
{
    if (audioengine::RealtimeScope::isActive())
        ++tarnvelle::test::realtimeLocks;

    return __real_pthread_mutex_lock (m);
}
