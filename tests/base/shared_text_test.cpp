#include "base/shared_text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(SharedText, SlicesOfSharedStringsReadAsOneTextAndKeepTheirOwnersAlive) {
    auto members = std::make_shared<const std::string>("[\"a\",\"b\",\"c\"]");
    std::weak_ptr<const std::string> watch = members;
    std::string_view whole = *members;
    tw::SharedText text("{\"members\":");
    text.append(members, whole.substr(0, 5));
    text.append(members, whole.substr(5, 0));
    text.append(members, whole.substr(5));
    text.append(std::string("}"));
    members.reset();
    ASSERT_FALSE(watch.expired());
    EXPECT_EQ(text.flat(), "{\"members\":[\"a\",\"b\",\"c\"]}");
    EXPECT_EQ(text.size(), text.flat().size());
    EXPECT_EQ(text.pieces().size(), 4u);  // the empty slice adds nothing
    EXPECT_EQ(text.owners().size(), 3u);  // two slices of one string keep one reference
    text = tw::SharedText();
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(text.empty());
}

}  // namespace
