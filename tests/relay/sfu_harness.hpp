/*
 * Lets a test name peers, rooms and sessions by small numbers and talk to an SFU through the same
 * line format as its control channel. Harness starts the SFU on construction; join builds a
 * request and passes it to send, which turns it into one line and parses the reply. Tests also
 * reach into the members directly, to see registered ports or to call the SFU without a line.
 */
#pragma once
// The SFU running in the test's process on loopback, in development mode,
// with its own allocator and total bucket, and the control lines to drive it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "base/json.hpp"
#include "relay/control.hpp"
#include "relay/limits.hpp"
#include "relay/offers.hpp"
#include "relay/sfu.hpp"

namespace twtest {

inline constexpr std::uint32_t kLoopback = 0x7f000001;

// The number is padded to 12 digits, giving 36 characters and the terminator: 7 ends in
// 000000000007.
inline std::string uuid(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

struct Harness {
    explicit Harness(std::chrono::milliseconds setup = std::chrono::seconds(30), std::uint16_t min_port = 41000,
                     std::uint16_t max_port = 41999, std::chrono::milliseconds consent = std::chrono::seconds(30)) {
        auto started = tw::relay::Sfu::start({.public_ip = kLoopback,
                                              .bind = kLoopback,
                                              .min_port = min_port,
                                              .max_port = max_port,
                                              .development = true,
                                              .setup_timeout = setup,
                                              .consent_timeout = consent},
                                             allocator, total);
        // ASSERT_TRUE can't be used in a constructor, as it returns a value.
        EXPECT_TRUE(started);
        sfu = std::move(*started);
    }

    tw::Json send(const tw::Json& request) {
        const auto reply = tw::relay::answer_control_line(tw::json_compact(request), *sfu);
        EXPECT_TRUE(reply);
        return *tw::parse_json(*reply);
    }

    tw::Json join(int peer, int room, int session, std::int64_t slot, const std::string& offer = twtest::make_offer(),
                  tw::Json extra = tw::Json::object()) {
        tw::Json request = {{"id", std::string("j").append(std::to_string(peer))}, {"op", "join"},  {"peer", uuid(peer)},
                            {"room", uuid(room)},               {"session", uuid(session)}, {"slot", slot},
                            {"sdp", offer}};
        // Applied last, so extra can replace a default field as well as add one.
        request.update(extra);
        return send(request);
    }

    // The SFU is started with these two, so they stand before it and are destroyed after it.
    tw::relay::Allocator allocator;
    tw::relay::TokenBucket total{125'000'000, tw::relay::kTotalBurst};
    std::unique_ptr<tw::relay::Sfu> sfu;
};

}  // namespace twtest
