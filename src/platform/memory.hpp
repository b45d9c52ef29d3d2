#pragma once
// Handing memory the allocator keeps but no longer uses back to the system.

namespace tw {

// Returns the free pages of every allocator arena to the system, under
// jemalloc (the server's allocator) as under glibc's. glibc keeps
// what a burst of connections freed for reuse and gives back only the free
// top of the main heap; the pages freed inside the heaps, and all of the
// worker threads' arenas, would otherwise stay resident at the burst's peak.
void release_free_memory();

// Blocks of 4 MiB and more (history pages, image buffers) are mapped on their
// own and go back to the system when freed. glibc otherwise raises its
// mapping threshold to the largest block freed so far, and from then on
// serves such blocks from the thread arenas, which keep them resident.
// Nothing to do under jemalloc, which already does so.
void map_large_blocks_apart();

}  // namespace tw
