// Opening a realtime connection: the exact answer to a good handshake, the
// refusal of every faulty one with its own status and text, and admission.

#include "realtime_support.hpp"
#include "support/eventually.hpp"

namespace {

using namespace std::chrono_literals;
using tw::Json;
using namespace twtest;

// One row of the table: what to pass to curl and what must come back. An empty body also means
// that no content type is expected.
struct Refusal {
    std::string name;
    std::vector<std::string> curl_args;
    std::string status;
    std::string body;
};

TEST(RealtimeUpgrade, AnswersAGoodHandshakeExactlyAndRefusesEveryFaultWithItsOwnText) {
    RealtimeCommunity community;
    const auto member = dev::new_signing_key_pair();
    const auto banned = dev::new_signing_key_pair();
    // The ban is seeded before the server starts; the banned account otherwise holds a ticket made
    // just like the good one.
    community.seed([&](Json& document) { document["bans"] = Json::array({{{"userId", dev::key_id(banned)}}}); });
    Server server(community);
    ASSERT_TRUE(server.start()) << server.process().err();
    const std::string ticket = community.ticket(member);

    // This request offers more than the server takes up: a third protocol item and a compression
    // extension. The checks below pin down what the answer leaves out as well as what it contains.
    RawSocket socket(server.port(), "tessellwind, " + ticket + ", tessellwind-permissions-v2",
                     "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n");
    // Adding 4 keeps the blank line, so even the last header ends in the line break that the
    // searches below include. If the blank line is missing, npos + 4 wraps to 3 and the first
    // check fails on a three-character head.
    const std::string head = socket.head.substr(0, socket.head.find("\r\n\r\n") + 4);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << head;
    // RFC 6455 derives this value from the client's key by SHA-1 and Base64, so the constant holds
    // only as long as the key sent in the request stays the same.
    EXPECT_NE(head.find("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nSec-WebSocket-Protocol: tessellwind\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nUpgrade: websocket\r\n"), std::string::npos) << head;
    // The ticket travels in the protocol offer, so the answer must select the plain name without
    // echoing any of the credential.
    EXPECT_EQ(head.find(ticket.substr(0, 40)), std::string::npos);
    EXPECT_EQ(head.find("Extensions"), std::string::npos) << head;

    // The complete, faultless set of upgrade headers. Rows whose fault lies in one of these
    // headers write out their own set, because with() can only add arguments and the good header
    // would still be sent.
    const std::vector<std::string> handshake = {"-H", "Connection: Upgrade", "-H", "Upgrade: websocket", "-H",
                                                "Sec-WebSocket-Version: 13", "-H",
                                                std::string("Sec-WebSocket-Key: ") + kSampleKey};
    // Takes the base by value and appends to that copy, so good_offer and handshake stay unchanged
    // and can be shared by many rows.
    auto with = [&](std::vector<std::string> extra, std::vector<std::string> base) {
        base.insert(base.end(), extra.begin(), extra.end());
        return base;
    };
    auto offer = [](const std::string& value) { return std::vector<std::string>{"-H", "Sec-WebSocket-Protocol: " + value}; };
    const auto good_offer = offer("tessellwind, " + ticket);
    // Each row departs from a good request in one respect, so the status and text can be pinned to
    // that fault. "other upgrade" sends "keep-alive, Upgrade" and is refused for its Upgrade
    // header, which shows that the Connection header is read as a list. "forged ticket" replaces
    // the last four characters and keeps the length. The banned member gets a different text from
    // the malformed offers, although the status is 403 for both.
    const std::vector<Refusal> refusals = {
        {"post", with({"-X", "POST"}, with(good_offer, handshake)), "405", ""},
        {"no connection upgrade",
         with(good_offer, {"-H", "Upgrade: websocket", "-H", "Sec-WebSocket-Version: 13", "-H",
                           std::string("Sec-WebSocket-Key: ") + kSampleKey}),
         "400", "Connection header did not include 'upgrade'"},
        {"other upgrade",
         with(good_offer, {"-H", "Connection: keep-alive, Upgrade", "-H", "Upgrade: h2c", "-H",
                           "Sec-WebSocket-Version: 13", "-H", std::string("Sec-WebSocket-Key: ") + kSampleKey}),
         "400", "`Upgrade` header did not include 'websocket'"},
        {"no key",
         with(good_offer, {"-H", "Connection: Upgrade", "-H", "Upgrade: websocket", "-H", "Sec-WebSocket-Version: 13"}),
         "400", "`Sec-WebSocket-Key` header missing"},
        {"old version",
         with(good_offer, {"-H", "Connection: Upgrade", "-H", "Upgrade: websocket", "-H", "Sec-WebSocket-Version: 8",
                           "-H", std::string("Sec-WebSocket-Key: ") + kSampleKey}),
         "400", "`Sec-WebSocket-Version` header did not include '13'"},
        {"origin with a slash", with(with({"-H", "Origin: tessellwind://app/"}, good_offer), handshake), "403",
         "Community access denied"},
        {"no offer", handshake, "403", "Community access denied"},
        {"one item", with(offer("tessellwind"), handshake), "403", "Community access denied"},
        {"four items", with(offer("tessellwind, " + ticket + ", tessellwind-permissions-v2, x"), handshake), "403",
         "Community access denied"},
        {"trailing comma", with(offer("tessellwind, " + ticket + ","), handshake), "403", "Community access denied"},
        {"other case", with(offer("Tessellwind, " + ticket), handshake), "403", "Community access denied"},
        {"ticket first", with(offer(ticket + ", tessellwind"), handshake), "403", "Community access denied"},
        {"bad third item", with(offer("tessellwind, " + ticket + ", tessellwind-permissions-v3"), handshake), "403",
         "Community access denied"},
        {"forged ticket", with(offer("tessellwind, " + ticket.substr(0, ticket.size() - 4) + "AAAA"), handshake),
         "403", "Community access denied"},
        {"banned member", with(offer("tessellwind, " + community.ticket(banned)), handshake), "403",
         "Server password required"},
        {"http/2", with({"--http2-prior-knowledge"}, with(good_offer, handshake)), "405",
         "Request method must be `CONNECT`"},
    };
    for (const auto& refusal : refusals) {
        auto args = refusal.curl_args;
        // curl writes this after the body, so body, status and type arrive in one string, such as
        // "Community access denied\n403 text/plain; charset=utf-8".
        args.insert(args.end(), {"-w", "\n%{http_code} %{content_type}", server.url("/socket")});
        const auto result = curl(args);
        const std::string expected_type = refusal.body.empty() ? "" : " text/plain; charset=utf-8";
        if (refusal.body.empty()) {
            // Without a content type the output ends in a space right after the status, for
            // example "\n405 ", so the trailing space is part of the check.
            EXPECT_TRUE(result.out.ends_with("\n" + refusal.status + " ")) << refusal.name << ": " << result.out;
        } else {
            EXPECT_EQ(result.out, refusal.body + "\n" + refusal.status + expected_type) << refusal.name;
        }
    }
    // With --head curl would print the response headers; sending them to /dev/null leaves just the
    // status code in the output.
    const auto head_request = curl({"--head", "-w", "%{http_code}", "-o", "/dev/null", server.url("/socket")});
    EXPECT_EQ(head_request.out, "405");
}

TEST(RealtimeUpgrade, AdmitsFourSocketsOfAnAccountAndTwentyAttemptsAMinute) {
    RealtimeCommunity community;
    Server server(community);
    ASSERT_TRUE(server.start()) << server.process().err();
    const auto member = dev::new_signing_key_pair();
    // One ticket serves every attempt of this account, so the limits below are reached by repeated
    // use of the same offer.
    const std::string offer = "tessellwind, " + community.ticket(member);
    const std::string refusal = "Connection limit reached. Retry in one minute.";

    // A socket counts its member online from its welcome on.
    const auto welcomed = [](RawSocket& socket) {
        return socket.client->read_until("snapshot", 20s).find("snapshot") != std::string::npos;
    };
    // Holding the sockets here keeps all four connections open until clear() destroys them.
    std::vector<std::unique_ptr<RawSocket>> open;
    for (int i = 0; i < 4; ++i) {
        open.push_back(std::make_unique<RawSocket>(server.port(), offer));
        ASSERT_TRUE(open.back()->upgraded()) << open.back()->head;
        ASSERT_TRUE(welcomed(*open.back()));
    }
    // Refused because four are open, yet it still counts as the fifth attempt of the minute, which
    // is why the loop below starts at 6.
    RawSocket fifth(server.port(), offer);
    EXPECT_TRUE(fifth.head.starts_with("HTTP/1.1 429 ")) << fifth.head;
    EXPECT_NE(fifth.client->read_until(refusal, 5s).find(refusal), std::string::npos);

    // A socket is gone for the admission once the server no longer counts
    // its member online.
    const auto all_gone = [&] {
        return twtest::eventually(
            [&] { return Json::parse(curl({server.url("/health")}).out)["onlineCount"] == 0; }, 20s, 20ms);
    };
    // Closing is noticed by the server with a delay. Without the wait, attempt 6 could still meet
    // four counted sockets and be refused for the wrong reason.
    open.clear();
    ASSERT_TRUE(all_gone());
    // Attempts 6 to 20 are admitted once the sockets are gone; the 21st of
    // the minute is not, though the account has none open.
    for (int attempt = 6; attempt <= 20; ++attempt) {
        // One socket at a time, each gone before the next, so the limit on open sockets never
        // comes into play. The five attempts above and these fifteen make twenty, and the whole
        // run has to fit into the same minute for the next one to be refused.
        RawSocket socket(server.port(), offer);
        ASSERT_TRUE(socket.upgraded()) << attempt << ": " << socket.head;
        ASSERT_TRUE(welcomed(socket)) << attempt;
        socket.client->close();
        ASSERT_TRUE(all_gone()) << attempt;
    }
    // Nothing is open at this point, so this 429 can come only from the number of attempts.
    RawSocket late(server.port(), offer);
    EXPECT_TRUE(late.head.starts_with("HTTP/1.1 429 ")) << late.head;
    // Another account is still let in.
    RawSocket other(server.port(), "tessellwind, " + community.ticket(dev::new_signing_key_pair()));
    // The request comes from the same machine as the refused one, so the limit follows the account
    // and not the client's address.
    EXPECT_TRUE(other.upgraded()) << other.head;
}

}  // namespace
