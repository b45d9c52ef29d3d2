#pragma once
// Handing memory the allocator keeps but no longer uses back to the system.

namespace tw {

// Returns the free pages of every allocator arena to the system. glibc keeps
// what a burst of connections freed for reuse and gives back only the free
// top of the main heap; the pages freed inside the heaps, and all of the
// worker threads' arenas, would otherwise stay resident at the burst's peak.
void release_free_memory();

// Starts this program again, with the same arguments and environment, once
// glibc's per-thread caches of freed blocks are bounded to one block per
// size. Each thread otherwise keeps up to seven freed blocks of every small
// size for itself, scattered over its arena; release_free_memory cannot
// reach them, and the pages they sit on stay resident after every burst.
// Must run before any thread starts. Returns without restarting when the
// host already set that bound (or any bound) in GLIBC_TUNABLES, and when
// the restart fails.
void bound_thread_allocation_caches(char** argv);

}  // namespace tw
