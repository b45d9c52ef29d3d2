#include "platform/memory.hpp"

#include <malloc.h>

namespace tw {

void release_free_memory() { malloc_trim(0); }

void map_large_blocks_apart() { mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024); }

}  // namespace tw
