#pragma once
// Handing memory the allocator keeps but no longer uses back to the system.

namespace tw {

// Returns the free pages of every allocator arena to the system. glibc keeps
// what a burst of connections freed for reuse and gives back only the free
// top of the main heap; the pages freed inside the heaps, and all of the
// worker threads' arenas, would otherwise stay resident at the burst's peak.
void release_free_memory();

}  // namespace tw
