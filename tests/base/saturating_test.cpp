#include "base/saturating.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

TEST(SaturatingAdd, StopsAtTheEndOfTheType) {
    struct Unsigned {
        std::uint64_t a, b, sum;
    };
    for (const auto& c : {Unsigned{0, 0, 0}, Unsigned{2, 3, 5}, Unsigned{kU64Max - 1, 1, kU64Max},
                          Unsigned{kU64Max - 1, 2, kU64Max}, Unsigned{kU64Max, kU64Max, kU64Max}})
        EXPECT_EQ(tw::saturating_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
    struct Signed {
        std::int64_t a, b, sum;
    };
    // A negative time plus a period is taken as it is.
    for (const auto& c : {Signed{-90'000, 15'000, -75'000}, Signed{kI64Max - 15'000, 15'000, kI64Max},
                          Signed{kI64Max - 1, 15'000, kI64Max}, Signed{kI64Max, kI64Max, kI64Max}})
        EXPECT_EQ(tw::saturating_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
}

}  // namespace
