#pragma once

namespace tarnvelle
{

// Makes the C library keep memory the process frees for its next
// allocations instead of handing it back to the system at once. Memory handed
// back is mapped afresh on next use, one page fault per page: cheap on bare
// hardware, but under some hypervisors a fault costs microseconds, and the
// message and audio threads allocate and free large blocks all the time
// (takes, region lists, render buffers). Call once, first thing in main();
// returns false where the C library has no such settings.
bool keepFreedMemoryForReuse();

} // namespace tarnvelle
