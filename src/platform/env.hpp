#pragma once
// Reading the process environment behind a seam: code that consults
// variables takes a lookup, so tests can hand it a fixed environment.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace tw {

// The value of a variable; none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// Reads the process environment.
std::optional<std::string> process_env(const std::string& name);

// The runtime's worker count: the worker-count variable when it is set (see
// parse_worker_count; set but empty is an error too), else the logical
// processor count, at least 1.
Result<std::size_t> worker_count_from_environment(const EnvLookup& env = process_env);

}  // namespace tw
