#include "base/shared_text_set.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using tw::SharedTextSet;

std::string text(int n) { return "tw_member_" + std::to_string(n); }

// Versions made one from another: each keeps exactly what it held when it
// was made, whatever its successors add or take away, at sizes where the
// leaves hold one text and where they hold many.
TEST(SharedTextSet, EveryVersionKeepsWhatItHeld) {
    for (const int count : {1, 100, 20000}) {
        SharedTextSet first;
        for (int i = 0; i < count; ++i) first.insert(text(i));
        first.insert(text(0));
        SharedTextSet second = first;
        for (int i = 0; i < count; i += 2) second.erase(text(i));
        second.erase(text(count + 1));
        second.insert(text(count));
        ASSERT_EQ(first.size(), static_cast<std::size_t>(count));
        ASSERT_EQ(second.size(), static_cast<std::size_t>(count / 2 + 1));
        for (int i = 0; i <= count; ++i) {
            EXPECT_EQ(first.contains(text(i)), i < count) << count << " " << i;
            EXPECT_EQ(second.contains(text(i)), i % 2 == 1 || i == count) << count << " " << i;
        }
        EXPECT_FALSE(first.contains(""));
        second.insert("");
        EXPECT_TRUE(second.contains(""));
        EXPECT_FALSE(first.contains(""));
    }
}

}  // namespace
