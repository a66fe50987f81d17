#pragma once

#include <atomic>

// Allocations and mutex locks made inside the engine's real-time scope, counted
// by replacing global operator new/delete and wrapping malloc, realloc, calloc
// and pthread_mutex_lock. A test binary links the object library
// tarnvelle_test_realtime_counters through tarnvelle_count_realtime_calls(),
// which adds the linker's --wrap options.
namespace tarnvelle::test
{
extern std::atomic<int> realtimeAllocations;
extern std::atomic<int> realtimeLocks;
} // namespace tarnvelle::test
