#include "startup/routes.hpp"

#include <gtest/gtest.h>

namespace {

tw::RequestRateClass rate_class_of(std::string_view path) {
    const tw::Route* route = tw::find_route(path);
    return route ? route->shape.rate_class : tw::RequestRateClass::general;
}

TEST(Routes, FileTransfersAreExactlyFilesAndBelow) {
    for (std::string_view p : {"/files", "/files/", "/files/abc", "/files/a/b"})
        EXPECT_EQ(rate_class_of(p), tw::RequestRateClass::files) << p;
    for (std::string_view p : {"/filesx", "/FILES", "/x/files", "/files.json", "/", "/health", "/soundboard/x"})
        EXPECT_EQ(rate_class_of(p), tw::RequestRateClass::general) << p;
}

}  // namespace
