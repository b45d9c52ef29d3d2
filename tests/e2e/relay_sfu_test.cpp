// The relay's SFU against an independent WebRTC stack (aiortc): peers offer
// through the SFU's control lines, reach its media ports through the relay's
// TURN service, and hear each other on their slot tracks.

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

}  // namespace
