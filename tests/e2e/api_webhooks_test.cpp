// Integration webhooks against the real server: tickets signed with the
// test's own issuer key, curl as the integration, a member's socket
// (python3-websockets) receiving the post live and reading it back through
// "history", and npm `ws` reading it again after a restart.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "community/roles.hpp"
#include "realtime_support.hpp"
#include "support/net.hpp"

namespace {

using namespace std::chrono_literals;
using namespace twtest;
using tw::Json;

constexpr const char* kGeneric = R"({"error":"Request rejected. Check access and request details."})";
constexpr const char* kRoom = "44444444-4444-4444-8444-444444444444";
constexpr const char* kBareRoom = "55555555-5555-4555-8555-555555555555";
constexpr const char* kHook = "66666666-6666-4666-8666-666666666666";
constexpr const char* kInit = "77777777-7777-4777-8777-777777777777";
constexpr const char* kJob = "88888888-8888-4888-8888-888888888888";

struct Reply {
    std::string status, body;
};

struct WebhookCommunity : RealtimeCommunity {
    dev::SigningKeyPair owner = dev::new_signing_key_pair();
    dev::SigningKeyPair member = dev::new_signing_key_pair();

    WebhookCommunity() {
        seed([&](Json& state) {
            state["ownerId"] = dev::key_id(owner);
            state["setupHash"] = nullptr;
            state["roles"] = Json::array(
                {{{"id", std::string(tw::kEveryoneRoleId)}, {"permissions", {"viewChannel", "sendMessages"}}}});
            state["members"] = Json::array({{{"id", dev::key_id(owner)}}, {{"id", dev::key_id(member)}}});
            state["rooms"] = Json::array({{{"id", kRoom}, {"name", "builds"}, {"type", "chat"}},
                                          {{"id", kBareRoom}, {"name", "new"}, {"type", "chat"}}});
        });
        append_events({{{"id", kInit}, {"roomId", kRoom}, {"kind", "init"}, {"sequence", 1},
                        {"senderId", dev::key_id(owner)}, {"data", "AA=="},
                        {"createdAt", "2026-12-01T10:00:00.000Z"}}});
    }
    std::string issuer() const { return config["issuer"].get<std::string>(); }

    // A webhook ticket for `body`, changed by `edit` before it is signed.
    std::string webhook(const std::string& body, const std::function<void(Json&)>& edit = {}) const {
        Json claims = dev::webhook_ticket_claims(issuer(), kCommunityId, dev::key_id(owner), body, unix_now() - 1);
        if (edit) edit(claims);
        return *dev::mint_ticket(key_pem, claims);
    }
};

Reply post_once(const Server& server, const std::string& ticket, const std::string& body,
                const std::string& method = "POST") {
    const auto result = curl({"-s", "-w", "\n%{http_code}", "-X", method, "-H", "Authorization: Bearer " + ticket,
                              "-H", "Content-Type: application/json", "--data-binary", body,
                              server.url("/integrations/webhooks")});
    const auto cut = result.out.rfind('\n');
    return {result.out.substr(cut + 1), result.out.substr(0, cut)};
}

// Each account may post 12 requests at once and one a second after that: a
// refused request waits for the delay the server names and goes again.
Reply post(const Server& server, const std::string& ticket, const std::string& body,
           const std::string& method = "POST") {
    for (;;) {
        Reply reply = post_once(server, ticket, body, method);
        if (reply.status != "429") return reply;
        const Json refusal = Json::parse(reply.body);
        EXPECT_EQ(refusal["code"], "rate_limited");
        std::this_thread::sleep_for(std::chrono::milliseconds(refusal["retryAfterMs"].get<int>() + 20));
    }
}

std::string upsert(const Json& extra = Json::object()) {
    Json r{{"action", "upsert"}, {"id", kHook}, {"roomId", kRoom}, {"name", "Build bot"}};
    r.update(extra);
    return r.dump();
}

std::string deliver(const Json& extra = Json::object()) {
    Json r{{"action", "deliver"}, {"id", kHook}, {"revision", 1}, {"jobId", kJob}, {"content", " Build #42 passed"}};
    r.update(extra);
    return r.dump();
}

Json webhook_events(const std::vector<Json>& messages) {
    Json out = Json::array();
    for (const Json& m : messages) {
        if (m.value("type", "") == "envelope") out.push_back(m["event"]);
        if (m.value("type", "") == "history")
            for (const Json& e : m["events"])
                if (e.contains("webhook")) out.push_back(e);
    }
    return out;
}

TEST(ApiWebhooks, ManageDeliverAndReadBack) {
    WebhookCommunity community;
    Server server(community);
    ASSERT_TRUE(server.start()) << server.process().err();

    // The member listens in the room before anything is posted.
    auto listener = start_peer(
        PeerKind::python,
        peer_script(server, community.protocols(community.member),
                    Json::array({expect("snapshot"), expect("Build #42", 60), expect("Build #42", 60),
                                 send({{"type", "history"}, {"roomId", kRoom}}), expect("\"type\":\"history\"")})));
    ASSERT_TRUE(listener->wait_for_stdout("snapshot", 20s)) << listener->err();

    const std::string ok = R"({"ok":true})";
    const std::string sent = R"({"id":")" + std::string(kJob) + R"(","ok":true})";
    const std::string other_audience = "tessellwind-webhook:99999999-9999-4999-8999-999999999999";
    const std::string signed_body = deliver();
    const std::string reformatted = Json::parse(signed_body).dump(2);
    struct Case {
        std::string name, ticket_body, body;
        std::function<void(Json&)> edit;
        std::string status, reply;
    };
    const auto claim = [](const char* key, Json value) {
        return [key, value](Json& claims) { claims[key] = value; };
    };
    const std::vector<Case> cases = {
        {"authorize", R"({"action":"authorize","roomId":")" + std::string(kRoom) + "\"}", "", {}, "200",
         Json{{"ok", true}, {"serverId", kCommunityId}}.dump()},
        {"deliver before the webhook exists", deliver(), "", {}, "400", kGeneric},
        {"oversized name", upsert({{"name", std::string(81, 'n')}}), "", {}, "400", kGeneric},
        {"JPEG avatar", upsert({{"avatar", "data:image/jpeg;base64,AAAA"}}), "", {}, "400", kGeneric},
        {"numeric room", upsert({{"roomId", 5}}), "", {}, "400", kGeneric},
        {"digest of another body", upsert(), upsert({{"name", "Other"}}), {}, "400", kGeneric},
        {"upper-case digest", upsert(), "",
         [](Json& c) {
             std::string d = c["digest"];
             for (char& ch : d) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             c["digest"] = d;
         },
         "400", kGeneric},
        {"another audience", upsert(), "", claim("aud", other_audience), "400", kGeneric},
        {"member audience", upsert(), "", claim("aud", "tessellwind-server:" + std::string(kCommunityId)), "400",
         kGeneric},
        {"expired", upsert(), "",
         [](Json& c) {
             c["iat"] = unix_now() - 120;
             c["exp"] = unix_now() - 60;
         },
         "400", kGeneric},
        {"not yet valid", upsert(), "", claim("nbf", unix_now() + 30), "400", kGeneric},
        {"61 seconds", upsert(), "", [](Json& c) { c["exp"] = c["iat"].get<std::int64_t>() + 61; }, "400", kGeneric},
        {"fractional issue time", upsert(), "", [](Json& c) { c["iat"] = c["iat"].get<double>() + 0.5; }, "400",
         kGeneric},
        {"upsert", upsert(), "", {}, "200", ok},
        {"same upsert again", upsert(), "", {}, "200", ok},
        {"stale revision", upsert({{"name", "Renamed"}}), "", {}, "400", kGeneric},
        {"bare room", upsert({{"id", kInit}, {"roomId", kBareRoom}}), "", {}, "200", ok},
        {"deliver into the bare room", deliver({{"id", kInit}}), "", {}, "409",
         R"({"error":"Channel encryption is still being initialized"})"},
        {"revision as 1.0", deliver({{"revision", 1.0}}), "", {}, "400", kGeneric},
        {"job id not a UUID", deliver({{"jobId", "job"}}), "", {}, "400", kGeneric},
        {"content as a number", deliver({{"content", 42}}), "", {}, "400", kGeneric},
        {"re-serialised body", signed_body, reformatted, {}, "400", kGeneric},
        {"deliver", signed_body, "", {}, "200", sent},
        {"deliver again", signed_body, "", {}, "200", sent},
        {"same job, other text", deliver({{"content", "Build #43"}}), "", {}, "400", kGeneric},
        {"job id of the init event", deliver({{"jobId", kInit}}), "", {}, "400", kGeneric},
        {"delete an unknown webhook", R"({"action":"delete","id":"99999999-9999-4999-8999-999999999999"})", "", {},
         "200", ok},
    };
    for (const auto& c : cases) {
        const std::string body = c.body.empty() ? c.ticket_body : c.body;
        const auto r = post(server, community.webhook(c.ticket_body, c.edit), body);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.body, c.reply) << c.name;
    }
    // The charge is the subject's: the owner's budget is spent, another
    // account's is not. Forty of the owner's requests at once meet a refusal
    // unless serving them takes the half minute that gives back what they
    // spent beyond the twelve; only then is another round sent.
    const std::string owner_ticket = community.webhook(upsert());
    std::vector<std::string> burst = {"-Z", "--parallel-max", "40", "-w", "%{http_code}\n",
                                      "-H", "Authorization: Bearer " + owner_ticket, "-H",
                                      "Content-Type: application/json", "--data-binary", upsert()};
    for (int i = 0; i < 40; ++i) burst.insert(burst.end(), {"-o", "/dev/null", server.url("/integrations/webhooks")});
    bool spent = false;
    for (int round = 0; round < 5 && !spent; ++round) {
        const auto statuses = curl(burst, 60s).out;
        spent = statuses.find("429") != std::string::npos;
        EXPECT_EQ(std::count(statuses.begin(), statuses.end(), '\n'), 40) << statuses;
    }
    EXPECT_TRUE(spent);
    const std::string authorize = R"({"action":"authorize","roomId":")" + std::string(kRoom) + "\"}";
    const auto member_ticket = [&](const std::string& body) {
        return *dev::mint_ticket(community.key_pem,
                                 dev::webhook_ticket_claims(community.issuer(), kCommunityId,
                                                            dev::key_id(community.member), body, unix_now() - 1));
    };
    EXPECT_EQ(post_once(server, member_ticket(authorize), authorize).body, kGeneric);

    // A member ticket is no webhook ticket; GET is no webhook request; the
    // body is capped before anything else.
    EXPECT_EQ(post(server, community.ticket(community.owner), upsert()).body, kGeneric);
    EXPECT_EQ(post(server, community.webhook(""), "", "GET").body, kGeneric);
    const std::string huge = upsert({{"pad", std::string(65'537, 'p')}});
    EXPECT_NE(post(server, community.webhook(huge), huge).status, "200");

    ASSERT_EQ(listener->wait(40s), 0) << listener->err();
    const auto heard = webhook_events(messages_of(events_of(listener->out())));
    ASSERT_EQ(heard.size(), 3u) << listener->out();
    const Json& event = heard[0];
    EXPECT_EQ(event["id"], kJob);
    EXPECT_EQ(event["roomId"], kRoom);
    EXPECT_EQ(event["senderId"], "webhook:" + std::string(kHook));
    EXPECT_EQ(event["kind"], "message");
    EXPECT_EQ(event["data"], "AA==");
    EXPECT_EQ(event["sequence"], 2);
    EXPECT_EQ(event["webhook"],
              (Json{{"id", kHook}, {"name", "Build bot"}, {"avatar", nullptr}, {"content", " Build #42 passed"}}));
    EXPECT_EQ(heard[1], event);  // the repeat, pushed again
    EXPECT_EQ(heard[2], event);  // read back through history

    // The activity summary counts it as the member's unread message.
    const auto activity = curl({"-s", "-X", "POST", "-H", "Authorization: Bearer " + community.ticket(community.member),
                                "--data-binary", R"({"reads":[]})", server.url("/activity")});
    const Json rooms = Json::parse(activity.out)["rooms"];
    ASSERT_EQ(rooms.size(), 1u) << activity.out;
    EXPECT_EQ(rooms[0]["sequence"], 2);
    EXPECT_EQ(rooms[0]["unread"], 1);

    // The owner deletes; the webhook is gone for good.
    EXPECT_EQ(post(server, community.webhook(R"({"action":"delete","id":")" + std::string(kInit) + "\"}"),
                   R"({"action":"delete","id":")" + std::string(kInit) + "\"}")
                  .body,
              ok);
    ASSERT_EQ(server.interrupt(), 0);

    // After a restart the message is still in the room's history.
    Server again(community);
    ASSERT_TRUE(again.start()) << again.process().err();
    const auto later = run_peer(PeerKind::node,
                                peer_script(again, community.protocols(community.member),
                                            Json::array({expect("snapshot"),
                                                         send({{"type", "history"}, {"roomId", kRoom}}),
                                                         expect("\"type\":\"history\"")})),
                                40s);
    const auto read_back = webhook_events(messages_of(later));
    ASSERT_EQ(read_back.size(), 1u);
    EXPECT_EQ(read_back[0], event);
    // The job is still known: a retry is answered without a second event.
    EXPECT_EQ(post(again, community.webhook(signed_body), signed_body).body, sent);
    ASSERT_EQ(again.interrupt(), 0);

    const auto stored = community.stored_document();
    EXPECT_EQ(stored.events.size(), 2u);
    EXPECT_EQ(stored.state["webhooks"],
              (Json{{kHook, {{"roomId", kRoom}, {"name", "Build bot"}, {"avatar", nullptr},
                             {"ownerId", dev::key_id(community.owner)}, {"revision", 1}}}}));
}

}  // namespace
