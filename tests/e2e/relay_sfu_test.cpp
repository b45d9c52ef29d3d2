// The relay's SFU against independent WebRTC stacks, aiortc and headless
// Chromium: peers offer through the SFU's control lines, reach its media
// ports (aiortc only through the relay's TURN service), and hear each other
// on their slot tracks.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;

TEST(RelaySfu, IndependentPeersHearEachOtherOnTheirSlots) {
    const auto result = twtest::run_process(
        {"/usr/bin/python3", std::string(TW_SOURCE_DIR) + "/tests/e2e/peers/sfu_aiortc.py", TW_RELAY_BIN}, {}, {},
        180s);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0) << result.out << result.err.substr(0, 4000);
    EXPECT_NE(result.out.find("\"failures\": []"), std::string::npos) << result.out;
}

TEST(RelaySfu, ChromiumPagesHearEachOtherOnTheirSlots) {
    const auto result = twtest::run_process(
        {"/usr/bin/node", std::string(TW_SOURCE_DIR) + "/tests/e2e/peers/sfu_browser.mjs", TW_RELAY_BIN}, {}, {},
        120s);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0) << result.out << result.err.substr(0, 4000);
    EXPECT_NE(result.out.find("\"failures\":[]"), std::string::npos) << result.out;
}

}  // namespace
