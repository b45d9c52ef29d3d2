/*
 * Pins down two pure functions of the socket's inbound side through tables of cases. The first
 * turns an error, and the client message that caused it if there is one, into the JSON error
 * reply; the second maps a message's type string to the rate budget it is charged to. Neither test
 * needs a server, a store or a clock.
 */
#include "realtime/inbound.hpp"

#include "edge/errors.hpp"

#include <gtest/gtest.h>

namespace {

using tw::Json;

constexpr const char* kUuid = "0b7ac1d2-5e8f-4a11-9c3d-2e4f6a8b0c1d";

TEST(SocketErrors, EchoWhatTheRulesAllowAndNothingElse) {
    const tw::Error plain("Nope");
    const tw::Error throttled = tw::Error::throttled("Too fast", 1500);
    const tw::Error slow = tw::Error::slow_mode("Slow mode", 2500);
    // As the limits build them: the text shows the delay in whole seconds.
    const tw::Error slow_mode = tw::slow_mode_error(2500);
    // 9 ms reads as 1 second and the 2500 ms above as 3, so the text never tells a client to retry
    // too early; retryAfterMs keeps the exact figure.
    const tw::Error throttled_briefly = tw::throttled_error(9);
    // At 65 characters the type is left out of the throttled reply as "action", while the roomId
    // beside it is still echoed, braces and all.
    const std::string long_type(65, 't');
    struct Case {
        const tw::Error* error;
        // Null stands for an error with no message to quote; the loop below passes it on as a null
        // pointer.
        Json message;
        // Compared as a whole object, so a field echoed by mistake fails the case just as a
        // missing one does.
        Json reply;
    };
    const Case cases[] = {
        {&plain, nullptr, {{"type", "error"}, {"error", "Nope"}}},
        {&plain,
         {{"type", "envelope"}, {"id", kUuid}, {"requestId", kUuid}, {"roomId", kUuid}},
         {{"type", "error"}, {"error", "Nope"}, {"eventId", kUuid}, {"requestId", kUuid}}},
        {&plain, {{"type", "typing"}, {"id", kUuid}, {"requestId", "not-a-uuid"}}, {{"type", "error"}, {"error", "Nope"}}},
        {&throttled,
         {{"type", "envelope"}, {"id", kUuid}, {"requestId", kUuid}, {"roomId", kUuid}},
         {{"type", "error"},
          {"error", "Too fast"},
          {"code", "rate_limited"},
          {"retryAfterMs", 1500},
          {"action", "envelope"},
          {"roomId", kUuid},
          {"eventId", kUuid},
          {"requestId", kUuid}}},
        {&throttled,
         {{"type", long_type}, {"roomId", "{0b7ac1d2-5e8f-4a11-9c3d-2e4f6a8b0c1d}"}},
         {{"type", "error"},
          {"error", "Too fast"},
          {"code", "rate_limited"},
          {"retryAfterMs", 1500},
          {"roomId", "{0b7ac1d2-5e8f-4a11-9c3d-2e4f6a8b0c1d}"}}},
        {&slow,
         {{"type", "envelope"}, {"roomId", kUuid}},
         {{"type", "error"}, {"error", "Slow mode"}, {"code", "slow_mode"}, {"retryAfterMs", 2500}}},
        {&slow_mode,
         nullptr,
         {{"type", "error"},
          {"error", "Slow mode: wait 3 seconds before sending another message"},
          {"code", "slow_mode"},
          {"retryAfterMs", 2500}}},
        {&throttled_briefly,
         nullptr,
         {{"type", "error"},
          {"error", "Too many requests from your account. Try again in 1 seconds."},
          {"code", "rate_limited"},
          {"retryAfterMs", 9}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tw::socket_error_message(*c.error, c.message.is_null() ? nullptr : &c.message), c.reply)
            << c.message;
    }
}

TEST(SocketErrors, EachTypeDrawsOnItsBudget) {
    using tw::RateClass;
    // The match is exact: "Envelope" and the empty type fall back to commands, not to the
    // envelopes budget.
    const std::pair<const char*, RateClass> cases[] = {
        {"voiceJoin", RateClass::voice_join},    {"history", RateClass::history},
        {"historyShareResponse", RateClass::envelopes}, {"clientCapabilities", RateClass::realtime},
        {"reauthenticate", RateClass::commands}, {"", RateClass::commands},
        {"Envelope", RateClass::commands},
    };
    for (const auto& [type, cls] : cases) EXPECT_EQ(tw::message_rate_class(type), cls) << type;
}

}  // namespace
