#pragma once

#include <cstddef>

namespace tarnvelle
{

// Makes the C library keep memory the process frees for its next
// allocations instead of handing it back to the system at once. Memory handed
// back is mapped afresh on next use, one page fault per page: cheap on bare
// hardware, but under some hypervisors a fault costs microseconds, and the
// message thread and the render workers allocate and free large blocks all
// the time (takes, region lists, render buffers). Call once, early in main();
// returns false where the C library has no such settings.
bool keepFreedMemoryForReuse();

// Grows the calling thread's heap by `bytes` now and touches every page, so
// that its next allocations up to that size fault no page in. Call after
// keepFreedMemoryForReuse(), on the message thread, before the engine starts;
// false where the memory was refused or could not be kept.
bool reserveHeap(std::size_t bytes);

} // namespace tarnvelle
