#include "platform/memory.hpp"

#include <dlfcn.h>
#include <malloc.h>

#include <cstddef>

namespace tw {

namespace {

// jemalloc's control call, when it is the process's allocator (the server
// links it; the tools and the tests may not): null under glibc's.
using MallctlFunction = int (*)(const char*, void*, std::size_t*, void*, std::size_t);

MallctlFunction jemalloc_control() {
    static const auto control = reinterpret_cast<MallctlFunction>(dlsym(RTLD_DEFAULT, "mallctl"));
    return control;
}

}  // namespace

void release_free_memory() {
    if (const MallctlFunction control = jemalloc_control()) {
        // Every arena's unused pages ("arena.<MALLCTL_ARENAS_ALL>.purge").
        control("arena.4096.purge", nullptr, nullptr, nullptr, 0);
        return;
    }
    malloc_trim(0);
}

void map_large_blocks_apart() {
    // jemalloc maps large blocks apart and returns them as it goes.
    if (jemalloc_control() != nullptr) return;
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
}

}  // namespace tw
