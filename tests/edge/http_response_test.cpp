/*
 * Pins which statuses rule out a body: 204, 304 and the 1xx range, sampled at 100, 101 and 199.
 */
#include "edge/http_server.hpp"

#include <gtest/gtest.h>

namespace {

TEST(HttpResponse, InformationalNoContentAndNotModifiedCarryNoBody) {
    for (unsigned status : {100u, 101u, 199u, 204u, 304u}) EXPECT_TRUE(tw::has_no_body(status)) << status;
    for (unsigned status : {200u, 201u, 205u, 301u, 303u, 400u, 426u, 500u})
        EXPECT_FALSE(tw::has_no_body(status)) << status;
}

}  // namespace
