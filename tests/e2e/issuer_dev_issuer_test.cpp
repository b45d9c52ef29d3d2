// The development issuer as a local client uses it: its key set and the
// tickets it mints verify against a configuration made from that key set.

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/uuid.hpp"
#include "edge/access.hpp"
#include "messaging/devices.hpp"
#include "support/process.hpp"

namespace {

using twtest::ChildProcess;
using twtest::run_process;
using twtest::TempDir;

twtest::ProcessResult curl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/curl", "-sS", "--noproxy", "*", "--max-time", "10"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);
}

TEST(DevIssuer, MintedTicketsVerifyAgainstItsKeySet) {
    TempDir dir;
    ChildProcess issuer({TW_DEV_ISSUER_BIN, "--key-file", (dir.path() / "key.pem").string()});
    ASSERT_TRUE(issuer.wait_for_stdout("listening", std::chrono::seconds(10)));

    auto jwks = curl({"http://127.0.0.1:8787/.well-known/jwks.json"});
    ASSERT_EQ(jwks.status, 0) << jwks.err;
    auto key_set = tw::parse_json(jwks.out);
    ASSERT_TRUE(key_set);
    ASSERT_EQ((*key_set)["keys"].size(), 1u);
    EXPECT_FALSE((*key_set)["keys"][0].contains("d"));

    const std::string community = tw::new_uuid_v4();
    const tw::Json config = {{"id", community},
                             {"issuer", "http://127.0.0.1:8787"},
                             {"publicJwk", (*key_set)["keys"][0]}};
    const std::string seed(64, '7');
    auto minted = curl({"-X", "POST", "--data",
                        tw::Json{{"kind", "member"}, {"communityId", community}, {"accountSeed", seed},
                                 {"profile", {{"name", "Ada"}}}}
                            .dump(),
                        "http://127.0.0.1:8787/tickets"});
    auto reply = tw::parse_json(minted.out);
    ASSERT_TRUE(reply && reply->contains("ticket")) << minted.out;
    auto member = tw::verify_member_ticket(tw::TicketIssuer(config), (*reply)["ticket"].get<std::string>());
    ASSERT_TRUE(member) << member.error().message;

    // The same seed is the same member every time.
    auto again = tw::parse_json(curl({"-X", "POST", "--data",
                                      tw::Json{{"kind", "member"}, {"communityId", community}, {"accountSeed", seed}}
                                          .dump(),
                                      "http://127.0.0.1:8787/tickets"})
                                    .out);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["memberId"], (*reply)["memberId"]);

    auto management = tw::parse_json(
        curl({"-X", "POST", "--data",
              tw::Json{{"kind", "management"}, {"communityId", community}, {"subject", "tw_owner"},
                       {"scope", "owner:verify"}}
                  .dump(),
              "http://127.0.0.1:8787/tickets"})
            .out);
    ASSERT_TRUE(management && management->contains("ticket"));
    auto claims = tw::verify_access_ticket(tw::TicketIssuer(config), (*management)["ticket"].get<std::string>(),
                                           tw::ticket_audience(tw::TicketKind::management, config));
    EXPECT_TRUE(claims) << claims.error().message;

    auto unknown = curl({"-w", "%{http_code}", "-o", "/dev/null", "-X", "POST", "--data", R"({"kind":"other"})",
                         "http://127.0.0.1:8787/tickets"});
    EXPECT_EQ(unknown.out, "400");
}

}  // namespace
