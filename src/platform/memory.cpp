#include "platform/memory.hpp"

#include <malloc.h>

#include <cstddef>

// jemalloc's control interface, present when the program is linked with it
// (the server is, unless built with the sanitizers, which bring their own
// allocator); null otherwise.
extern "C" int mallctl(const char* name, void* old_value, std::size_t* old_length, void* new_value,
                       std::size_t new_length) __attribute__((weak));

namespace tw {

namespace {

bool jemalloc_present() { return mallctl != nullptr; }

}  // namespace

void release_free_memory() {
    if (jemalloc_present()) {
        // Every arena's unused pages go back now, not once their decay
        // time has passed.
        mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
        return;
    }
    malloc_trim(0);
}

void map_large_blocks_apart() {
    if (!jemalloc_present()) mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
}

}  // namespace tw
