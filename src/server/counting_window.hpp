#pragma once
// The counting window that budgets in several subsystems' tables use.

#include <cstdint>

namespace tw {

// A fixed counting window: a start time and the count within it. Its owner
// decides the unit, the length and the limit.
struct CountingWindow {
    std::uint64_t start = 0;
    std::uint32_t count = 0;
};

}  // namespace tw
