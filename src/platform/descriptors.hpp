#pragma once
// The process's limit on open file descriptors.

#include <cstdint>

namespace tw {

// Raises the soft limit on open descriptors to the hard limit, as far as the
// system lets it, and returns the soft limit now in force.
std::uint64_t raise_descriptor_limit();

}  // namespace tw
