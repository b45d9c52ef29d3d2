#include "platform/memory.hpp"

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace tw {

namespace {

constexpr std::string_view kTunables = "GLIBC_TUNABLES";
constexpr std::string_view kCacheCount = "glibc.malloc.tcache_count";

}  // namespace

void release_free_memory() { malloc_trim(0); }

void bound_thread_allocation_caches(char** argv) {
    const char* current = std::getenv(kTunables.data());
    std::string_view tunables = current != nullptr ? current : "";
    // The host's own choice stands, and the restarted program finds its
    // bound here and goes on.
    if (tunables.find(kCacheCount) != std::string_view::npos) return;
    std::string bounded(tunables);
    if (!bounded.empty()) bounded += ':';
    bounded += kCacheCount;
    bounded += "=1";
    std::string previous(tunables);
    if (setenv(kTunables.data(), bounded.c_str(), 1) != 0) return;
    execv("/proc/self/exe", argv);
    // Still here: the program runs on with glibc's default caches.
    if (current != nullptr) {
        setenv(kTunables.data(), previous.c_str(), 1);
    } else {
        unsetenv(kTunables.data());
    }
}

}  // namespace tw
