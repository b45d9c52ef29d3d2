// The HTTP API's front end and the access routes, driven by curl over
// HTTP/1.1 and cleartext HTTP/2 against the real server.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <memory>
#include <utility>
#include <vector>

#include "realtime_support.hpp"
#include "support/net.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"

namespace {

using namespace twtest;
using tw::Json;

constexpr const char* kGeneric = R"({"error":"Request rejected. Check access and request details."})";

struct Reply {
    std::string status;
    std::map<std::string, std::string> headers;
    std::string body;
};

// One request with curl; the status, the last response's headers and body.
Reply call(const std::string& flag, const std::string& url, std::vector<std::string> extra) {
    std::vector<std::string> args = {flag, "-s", "-D", "/dev/stderr", "-o", "/dev/stdout"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    auto result = curl(args);
    Reply reply;
    reply.body = result.out;
    std::istringstream in(result.err.substr(result.err.rfind("HTTP/")));
    std::string line;
    std::getline(in, line);
    reply.status = line.substr(line.find(' ') + 1, 3);
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        reply.headers[name] = line.substr(colon + 2);
    }
    return reply;
}

std::vector<std::string> post(const std::string& ticket, const std::string& body,
                              std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"-X", "POST", "-H", "Authorization: Bearer " + ticket, "-H",
                                     "Content-Type: application/json", "--data-binary", body};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// The requests, each with its own options, sent one after the other by one
// curl, whose start is paid once: the status and body of each, in order.
// Attempt windows are a minute long, and a curl started for each request
// could take longer than that on a loaded machine. Each request has a
// connection of its own, as it would with a curl of its own: this curl
// fails a request on a reused prior-knowledge HTTP/2 connection, and a
// connection is only reused from the same local ports.
std::vector<std::pair<std::string, std::string>> in_one_curl(const std::string& url,
                                                             const std::vector<std::vector<std::string>>& requests) {
    // Ranges below the ephemeral ports, not used twice by one test.
    static std::atomic<int> next_range = 0;
    TempDir bodies;
    std::vector<std::string> args;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if (i > 0) args.push_back("--next");
        args.insert(args.end(), requests[i].begin(), requests[i].end());
        const int low = 20000 + 100 * (next_range++ % 120);
        args.insert(args.end(), {"--local-port", std::to_string(low) + "-" + std::to_string(low + 99), "-o",
                                 (bodies.path() / std::to_string(i)).string(), "-w",
                                 "%{http_code} " + std::to_string(i) + "\n", url});
    }
    const auto result = curl(args, std::chrono::seconds(180));
    std::vector<std::pair<std::string, std::string>> replies(requests.size());
    std::istringstream lines(result.out);
    for (std::string status, index; lines >> status >> index;) {
        const std::size_t i = std::stoul(index);
        replies.at(i) = {status, read_text(bodies.path() / index)};
    }
    return replies;
}

struct AccessCommunity : RealtimeCommunity {
    dev::SigningKeyPair owner = dev::new_signing_key_pair();
    dev::SigningKeyPair member = dev::new_signing_key_pair();
    dev::SigningKeyPair banned = dev::new_signing_key_pair();

    AccessCommunity() {
        seed([&](Json& state) {
            state["ownerId"] = dev::key_id(owner);
            state["members"] = Json::array({{{"id", dev::key_id(owner)}}, {{"id", dev::key_id(member)}},
                                            {{"id", dev::key_id(banned)}}});
            state["bans"] = Json::array({{{"userId", dev::key_id(banned)}}});
        });
    }
    std::string signed_claims(const Json& claims) const { return *dev::mint_ticket(key_pem, claims); }
    std::string issuer() const { return config["issuer"].get<std::string>(); }
};

TEST(ApiFrontEnd, StatusesBodiesAndHeaderSets) {
    AccessCommunity community;
    Server server(community);
    ASSERT_TRUE(server.start()) << server.process().err();
    const std::string ticket = community.ticket(community.member);
    const std::string app = "Origin: tessellwind://app";
    struct Case {
        std::string name, method, path;
        std::vector<std::string> extra;
        std::string status, body;
        bool cors;
    };
    const std::vector<Case> cases = {
        {"unknown path", "GET", "/access/", {"-H", app}, "404", "", true},
        {"case differs", "GET", "/FILES", {}, "404", "", false},
        {"preflight", "OPTIONS", "/access", {"-H", app}, "204", "", true},
        {"preflight without origin", "OPTIONS", "/access", {}, "204", "", false},
        {"foreign origin", "POST", "/access", {"-H", "Origin: tessellwind://app/"}, "400", kGeneric, false},
        {"no ticket", "POST", "/access", {"-H", app}, "400", kGeneric, true},
        {"lower-case bearer", "POST", "/access", {"-H", "Authorization: bearer " + ticket}, "400", kGeneric, false},
        {"empty bearer", "POST", "/access", {"-H", "Authorization: Bearer"}, "400", kGeneric, false},
        {"ticket of another key", "POST", "/access",
         {"-H", "Authorization: Bearer " + tw::dev_issuer::mint_ticket(*dev::generate_ticket_key_pem(),
                                                                      dev::member_ticket_claims(
                                                                          community.issuer(), kCommunityId,
                                                                          community.member, nullptr, Json::object(),
                                                                          unix_now() - 2, 600))
                                                 .value()},
         "400", kGeneric, false},
        {"invite body over its limit", "POST", "/access/invite",
         {"-H", "Authorization: Bearer " + ticket, "--data-binary", std::string(4097, 'x')}, "413", "", false},
        {"unsupported method", "GET", "/access/invite", {}, "400", kGeneric, false},
        {"member route not found", "GET", "/branding/x", {"-H", "Authorization: Bearer " + ticket}, "400", kGeneric,
         false},
        // Limits the dispatcher checks again answer the generic error, not 413.
        {"access body over its limit", "POST", "/access", post(ticket, std::string(2049, ' ')), "400", kGeneric,
         false},
        {"presence body over its limit", "POST", "/platform/presence/members", post(ticket, std::string(16'385, ' ')),
         "400", kGeneric, false},
        {"activity body over its limit", "POST", "/activity", post(ticket, std::string(65'537, ' ')), "400", kGeneric,
         false},
        {"public events posted", "POST", "/events/public", {}, "400", kGeneric, false},
        {"already approved", "POST", "/access", post(ticket, "{}"), "200", R"({"ok":true})", false},
    };
    for (std::string flag : {"--http1.1", "--http2-prior-knowledge"}) {
        for (const auto& c : cases) {
            auto args = c.extra;
            if (c.method != "GET") args.insert(args.begin(), {"-X", c.method});
            auto r = call(flag, server.url(c.path), args);
            SCOPED_TRACE(flag + " " + c.name);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.body, c.body);
            EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
            EXPECT_EQ(r.headers["cache-control"], "no-store");
            EXPECT_EQ(r.headers.contains("access-control-allow-origin"), c.cors);
            if (c.cors) {
                EXPECT_EQ(r.headers["access-control-allow-origin"], "tessellwind://app");
                EXPECT_EQ(r.headers["vary"], "Origin");
                EXPECT_EQ(r.headers["access-control-expose-headers"], "Retry-After");
                EXPECT_EQ(r.headers["access-control-allow-headers"], "Authorization, Content-Type");
            }
        }
    }
    EXPECT_EQ(server.interrupt(), 0);
}

TEST(ApiAccess, PasswordInvitesAndPresence) {
    AccessCommunity community;
    Server server(community);
    ASSERT_TRUE(server.start()) << server.process().err();
    const std::string owner = community.ticket(community.owner);
    const std::string member = community.ticket(community.member);
    const std::string url = server.url("/access");
    const std::string flag = "--http2-prior-knowledge";

    // Only the owner sets it, and only with 8 to 128 characters.
    EXPECT_EQ(call(flag, server.url("/access/password"), post(member, R"({"password":"correct horse"})")).body,
              kGeneric);
    EXPECT_EQ(call(flag, server.url("/access/password"), post(owner, R"({"password":"short77"})")).body, kGeneric);
    auto set = call(flag, server.url("/access/password"), post(owner, R"({"password":"correct horse"})"));
    EXPECT_EQ(set.status, "200");
    EXPECT_EQ(set.body, R"({"ok":true})");

    auto banned = call(flag, url, post(community.ticket(community.banned), R"({"password":"correct horse"})"));
    EXPECT_EQ(banned.status, "403");
    EXPECT_EQ(banned.body, R"({"code":"banned","error":"You are banned from this server."})");
    EXPECT_EQ(call(flag, url, post(member, "{}")).body, R"({"error":"Enter the server password."})");
    auto wrong = call(flag, url, post(member, R"({"password":"wrong horse"})"));
    EXPECT_EQ(wrong.status, "403");
    EXPECT_EQ(wrong.body, R"({"error":"Incorrect server password."})");
    auto right = call("--http1.1", url, post(member, R"({"password":"correct horse"})"));
    EXPECT_EQ(right.status, "200");
    // Approved: no more attempts are counted.
    EXPECT_EQ(call(flag, url, post(member, R"({"password":"anything"})")).body, R"({"ok":true})");

    // An invite naming the member in upper case admits that member.
    auto outsider = dev::new_signing_key_pair();
    std::string upper = dev::key_id(outsider);
    for (std::size_t i = 3; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
    auto invite = [&](const std::string& sub, const std::string& creator, std::int64_t issued) {
        return community.signed_claims(dev::invite_proof_claims(community.issuer(), kCommunityId, sub, creator, issued));
    };
    auto accepted = call(flag, server.url("/access/invite"),
                         post(invite(upper, dev::key_id(community.owner), unix_now() - 1), ""));
    EXPECT_EQ(accepted.status, "200");
    EXPECT_EQ(accepted.body, Json({{"id", kCommunityId}, {"ok", true}}).dump());
    EXPECT_EQ(call(flag, url, post(community.ticket(outsider), "{}")).body, R"({"ok":true})");
    auto foreign = dev::new_signing_key_pair();
    EXPECT_EQ(call(flag, server.url("/access/invite"),
                   post(invite(dev::key_id(foreign), dev::key_id(community.member), unix_now() - 1), ""))
                  .body,
              kGeneric);
    EXPECT_EQ(call(flag, server.url("/access/invite"),
                   post(invite(dev::key_id(foreign), dev::key_id(community.owner), unix_now() - 120), ""))
                  .body,
              kGeneric);

    // Presence: members with access, in request order, once each.
    auto presence = [&](const dev::SigningKeyPair& viewer, const Json& ids) {
        auto proof = community.signed_claims(
            dev::presence_proof_claims(community.issuer(), kCommunityId, dev::key_id(viewer), unix_now() - 1));
        return call(flag, server.url("/platform/presence/members"), post(proof, Json{{"ids", ids}}.dump()));
    };
    const Json ids = {dev::key_id(community.banned), dev::key_id(community.member), dev::key_id(community.owner),
                      dev::key_id(community.member), dev::key_id(foreign)};
    auto present = presence(community.owner, ids);
    EXPECT_EQ(present.status, "200");
    EXPECT_EQ(present.body, Json({{"members", {dev::key_id(community.member), dev::key_id(community.owner)}},
                                  {"viewerId", dev::key_id(community.owner)}})
                                .dump());

    // Clearing the password opens the community again.
    EXPECT_EQ(call(flag, server.url("/access/password"), post(owner, R"({"password":""})")).body, R"({"ok":true})");
    EXPECT_EQ(call(flag, url, post(community.ticket(foreign), "{}")).body, R"({"ok":true})");
    EXPECT_EQ(server.interrupt(), 0);
}

// The attempt-window tests' server: running, with the owner's password
// "correct horse" (kRight) set; kWrong is any other.
const std::string kRight = R"({"password":"correct horse"})";
const std::string kWrong = R"({"password":"wrong horse"})";

void start_with_password(Server& server, AccessCommunity& community) {
    ASSERT_TRUE(server.start()) << server.process().err();
    ASSERT_EQ(call("--http1.1", server.url("/access/password"), post(community.ticket(community.owner), kRight)).body,
              R"({"ok":true})");
}

TEST(ApiAccess, AttemptWindowsPerAccountAndServerWide) {
    const std::string per_account = R"({"error":"Try again in one minute."})";
    const std::string server_wide = R"({"error":"Server busy. Try again in one minute."})";
    // Sixty attempts within the minute of the server's window. The accounts
    // make theirs side by side, so that few of them wait for a password
    // check: beyond the checks the server makes together, an attempt is
    // counted and turned away as busy. Should a round take longer than the
    // window all the same, it shows nothing either way, and another is made
    // on a fresh server.
    for (int round = 0; round < 3; ++round) {
        AccessCommunity community;
        Server server(community);
        ASSERT_NO_FATAL_FAILURE(start_with_password(server, community));
        const std::string url = server.url("/access");
        const auto start = std::chrono::steady_clock::now();

        // Twelve accounts, each from an address of its own, spend their five
        // attempts each: sixty in the window.
        std::vector<std::string> tickets;
        for (int i = 0; i < 13; ++i) tickets.push_back(community.ticket(dev::new_signing_key_pair()));
        auto from = [](int i) { return std::vector<std::string>{"--interface", "127.0.0." + std::to_string(10 + i)}; };
        std::vector<std::future<std::vector<std::pair<std::string, std::string>>>> accounts;
        for (int i = 0; i < 12; ++i) {
            std::vector<std::vector<std::string>> attempts;
            for (int attempt = 0; attempt < 5; ++attempt) {
                attempts.push_back(post(tickets[i], kWrong, from(i)));
                attempts.back().push_back("--http1.1");
            }
            accounts.push_back(std::async(std::launch::async, [&url, attempts] { return in_one_curl(url, attempts); }));
        }
        std::vector<std::pair<std::string, std::string>> replies;
        for (auto& account : accounts) {
            const auto made = account.get();
            replies.insert(replies.end(), made.begin(), made.end());
        }
        // Then: a sixth attempt is refused before the password is looked at,
        // and before it would count against the server. The 61st attempt of
        // the window is refused for a fresh account, even with the right
        // password, and still counts against that account.
        std::vector<std::vector<std::string>> after = {post(tickets[0], kRight, from(0))};
        after.back().push_back("--http1.1");
        for (int attempt = 0; attempt < 6; ++attempt) {
            after.push_back(post(tickets[12], kRight, from(12)));
            after.back().push_back(attempt < 5 ? "--http2-prior-knowledge" : "--http1.1");
        }
        const auto refusals = in_one_curl(url, after);
        if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(55)) {
            EXPECT_EQ(server.interrupt(), 0);
            continue;
        }
        const std::pair<std::string, std::string> incorrect("403", R"({"error":"Incorrect server password."})"),
            busy("429", R"({"error":"Server busy. Try again shortly."})");
        int checked = 0;
        for (std::size_t i = 0; i < replies.size(); ++i) {
            if (replies[i] == incorrect) ++checked;
            else ASSERT_EQ(replies[i], busy) << i / 5 << " " << i % 5;
        }
        EXPECT_GT(checked, 0);
        EXPECT_EQ(refusals[0], std::pair(std::string("429"), per_account));
        for (int attempt = 1; attempt <= 5; ++attempt)
            EXPECT_EQ(refusals[attempt], std::pair(std::string("429"), server_wide)) << attempt;
        EXPECT_EQ(refusals[6].second, per_account);
        EXPECT_EQ(server.interrupt(), 0);
        return;
    }
    FAIL() << "no round made its sixty attempts within a minute";
}

// Many accounts from one address spend only that address's share of the
// server-wide window: the right password still gets in from elsewhere, and
// wrong ones there are still counted. The address is the TCP peer's; a
// forwarded-for header changes nothing.
TEST(ApiAccess, OneAddressSpendsOnlyItsShareOfTheAttempts) {
    AccessCommunity community;
    Server server(community);
    ASSERT_NO_FATAL_FAILURE(start_with_password(server, community));
    const std::string url = server.url("/access");
    const std::string incorrect = R"({"error":"Incorrect server password."})";
    const std::string refused = R"({"error":"Try again in one minute."})";
    const std::vector<std::string> crowd = {"--interface", "127.0.0.1", "-H", "X-Forwarded-For: 127.0.0.2"};

    // Seventy accounts from 127.0.0.1: seven attempts are looked at, the
    // rest refused before the password, over either protocol.
    std::vector<std::vector<std::string>> attempts;
    for (int i = 0; i < 70; ++i) {
        attempts.push_back(post(community.ticket(dev::new_signing_key_pair()), kWrong, crowd));
        attempts.back().push_back(i % 2 == 0 ? "--http1.1" : "--http2-prior-knowledge");
    }
    int looked_at = 0;
    const auto replies = in_one_curl(url, attempts);
    for (std::size_t i = 0; i < replies.size(); ++i) {
        const auto& [status, body] = replies[i];
        SCOPED_TRACE(i);
        if (body == incorrect) {
            ++looked_at;
        } else {
            EXPECT_EQ(status, "429");
            EXPECT_EQ(body, refused);
        }
    }
    EXPECT_EQ(looked_at, 7);
    // The member, from 127.0.0.1 too, is refused with them.
    EXPECT_EQ(call("--http1.1", url, post(community.ticket(community.member), kRight, crowd)).body, refused);

    // From 127.0.0.2 the right password is let in; a wrong one there counts
    // against that address: it has six more looks, then it is refused too.
    const std::vector<std::string> elsewhere = {"--interface", "127.0.0.2"};
    auto joined = call("--http1.1", url, post(community.ticket(community.member), kRight, elsewhere));
    EXPECT_EQ(joined.status, "200");
    EXPECT_EQ(joined.body, R"({"ok":true})");
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(call("--http1.1", url, post(community.ticket(dev::new_signing_key_pair()), kWrong, elsewhere)).body,
                  incorrect)
            << i;
    EXPECT_EQ(call("--http1.1", url, post(community.ticket(dev::new_signing_key_pair()), kRight, elsewhere)).body,
              refused);
    EXPECT_EQ(server.interrupt(), 0);
}

// The framing of a request whose body stalls after its first byte. The
// client asks to continue: the server's "100 Continue" says that the body
// is being read and counts against the account.
const std::string kStalledFraming = "Content-Length: 10\r\nExpect: 100-continue\r\n";

// A connection that sent `head` (framed by kStalledFraming), was told to
// continue, and sent one byte of the body.
std::unique_ptr<RawClient> stalled_body(std::uint16_t port, const std::string& head) {
    auto client = std::make_unique<RawClient>(port);
    client->send(head);
    const std::string answer = client->read_until("\r\n\r\n", std::chrono::seconds(20));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 100 ")) << answer;
    client->send("{");
    return client;
}

TEST(ApiFrontEnd, StalledBodiesAndSmuggledRequests) {
    AccessCommunity community;
    Server server(community);
    ASSERT_TRUE(server.start()) << server.process().err();
    const std::string member = community.ticket(community.member);
    const std::string owner = community.ticket(community.owner);
    auto head = [&](const std::string& ticket, std::string_view framing) {
        return "POST /access HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + ticket + "\r\n" +
               std::string(framing) + "\r\n";
    };

    // Three bodies of one account still arriving: the fourth is refused at
    // once, while another account is served.
    std::vector<std::unique_ptr<RawClient>> stalled;
    for (int i = 0; i < 3; ++i) stalled.push_back(stalled_body(server.port(), head(member, kStalledFraming)));
    auto fourth = call("--http1.1", server.url("/access"), post(member, "{}"));
    EXPECT_EQ(fourth.status, "429");
    EXPECT_EQ(fourth.headers["retry-after"], "1");
    EXPECT_EQ(fourth.body, R"({"code":"rate_limited","error":"Too many requests from your account. Try again in 1 )"
                           R"(seconds.","retryAfterMs":1000})");
    EXPECT_EQ(call("--http2-prior-knowledge", server.url("/access"), post(owner, "{}")).body, R"({"ok":true})");
    stalled.clear();

    // Framing that could hide a second request is refused and the
    // connection closed; an unread body is never parsed as a request.
    const std::string second = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    struct Case {
        std::string name, request;
    };
    const std::vector<Case> cases = {
        {"length and chunked", head(member, "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n") +
                                   "0\r\n\r\n" + second},
        {"two lengths", head(member, "Content-Length: 2\r\nContent-Length: 40\r\n") + "{}" + second},
        {"unread body", head("x", "Content-Length: " + std::to_string(second.size()) + "\r\n") + second},
    };
    for (const auto& c : cases) {
        RawClient client(server.port());
        client.send(c.request);
        const std::string answer = client.read_to_end(std::chrono::seconds(5));
        EXPECT_TRUE(client.closed()) << c.name;
        EXPECT_EQ(answer.find("HTTP/1.1 200"), std::string::npos) << c.name << answer;
        EXPECT_EQ(answer.find("HTTP/1.1 ", 1), std::string::npos) << c.name << answer;
    }
    EXPECT_EQ(server.interrupt(), 0);
}

// Bodies that stall while they arrive hold no server-wide permit: 33 of
// them, three per account (the accounts' own limit), leave "/health" and
// another member's request answered long before the 30 s body deadline. A
// ticket minted for another community is refused before its body is read.
TEST(ApiFrontEnd, StalledBodiesLeaveTheServerAnswering) {
    AccessCommunity community;
    Server server(community);
    ASSERT_TRUE(server.start()) << server.process().err();
    auto stalled_post = [&](const std::string& ticket, const std::string& framing) {
        return "POST /activity HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + ticket + "\r\n" + framing +
               "\r\n";
    };
    std::vector<std::unique_ptr<RawClient>> stalled;
    for (int account = 0; account < 11; ++account) {
        const std::string ticket = community.ticket(dev::new_signing_key_pair());
        for (int body = 0; body < 3; ++body) stalled.push_back(stalled_body(server.port(), stalled_post(ticket, kStalledFraming)));
    }

    // Answered at all well before the deadline; how fast is not the point.
    const std::vector<std::string> bounded = {"--max-time", "10"};
    auto health = call("--http1.1", server.url("/health"), bounded);
    EXPECT_EQ(health.status, "200");
    auto access = call("--http1.1", server.url("/access"), post(community.ticket(community.member), "{}", bounded));
    EXPECT_EQ(access.status, "200");
    EXPECT_EQ(access.body, R"({"ok":true})");

    auto foreign = dev::member_ticket_claims(community.issuer(), "another-community", community.member, nullptr,
                                             Json::object(), unix_now() - 2, 600);
    RawClient outsider(server.port());
    outsider.send(stalled_post(community.signed_claims(foreign), "content-length: 10\r\n") + "{");
    const std::string refused = outsider.read_until("\r\n\r\n", std::chrono::seconds(10));
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 400 ")) << refused;
    stalled.clear();
    EXPECT_EQ(server.interrupt(), 0);
}

TEST(ApiAccess, APasswordClosesTheSessionsOfMembersWithoutAccess) {
    AccessCommunity community;
    Server server(community);
    ASSERT_TRUE(server.start()) << server.process().err();
    const Json steps = Json::array({Json{{"expect", "snapshot"}}, Json{{"listen", 15}}});
    auto peer = start_peer(PeerKind::python,
                           peer_script(server, {"tessellwind", community.ticket(community.member)}, steps));
    ASSERT_TRUE(peer->wait_for_stdout("snapshot", std::chrono::seconds(15))) << peer->err();
    auto set = call("--http1.1", server.url("/access/password"),
                    post(community.ticket(community.owner), R"({"password":"correct horse"})"));
    EXPECT_EQ(set.body, R"({"ok":true})");
    // The session notices at its next tick.
    auto line = peer->wait_for_stdout(R"("close")", std::chrono::seconds(10));
    ASSERT_TRUE(line) << peer->out();
    const Json closed = Json::parse(*line);
    EXPECT_EQ(closed["code"], 4004);
    EXPECT_EQ(closed["reason"], "Server password changed");
    EXPECT_EQ(server.interrupt(), 0);
}

TEST(ApiAccess, TheSameAnswersOverTlsHttp2) {
    AccessCommunity community;
    ServeOptions options;
    options.tls = make_tls_files(community.dir.path());
    Server server(community, options);
    ASSERT_TRUE(server.start()) << server.process().err();
    auto set = call("--http2", server.url("/access/password"),
                    post(community.ticket(community.owner), R"({"password":"correct horse"})", {"-k", "-w", "%{http_version}"}));
    EXPECT_EQ(set.body, R"({"ok":true}2)");
    auto refused = call("--http2", server.url("/access"),
                        post(community.ticket(community.member), "{}", {"-k", "-H", "Origin: http://127.0.0.1:5173"}));
    EXPECT_EQ(refused.status, "401");
    EXPECT_EQ(refused.body, R"({"error":"Enter the server password."})");
    EXPECT_EQ(refused.headers["access-control-allow-origin"], "http://127.0.0.1:5173");
    EXPECT_EQ(server.interrupt(), 0);
}

}  // namespace
