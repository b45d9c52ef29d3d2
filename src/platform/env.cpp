#include "platform/env.hpp"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "base/runtime.hpp"

namespace tw {

std::optional<std::string> process_env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

Result<std::size_t> worker_count_from_environment(const EnvLookup& env) {
    if (auto value = env(kWorkerThreadsVariable)) return parse_worker_count(*value);
    return std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
}

}  // namespace tw
