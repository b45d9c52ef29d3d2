// Community commands over the socket, with python3-websockets and npm `ws`
// as the clients: claiming a new community, renaming it, handing it over,
// and kicking, banning and unbanning members.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "realtime_support.hpp"
#include "store/store.hpp"

namespace {

using namespace std::chrono_literals;
using tw::Json;
using twtest::PeerKind;
using twtest::RealtimeCommunity;
using twtest::ChildProcess;
using twtest::Server;
namespace dev = tw::dev_issuer;

// A well-formed request id, which the server repeats in its answer. The tests also send 7 and
// "abc" as request ids, and both are refused.
constexpr const char* kRequestId = "0e6f2b1c-3a4d-4e5f-8a9b-0c1d2e3f4a5b";
// The community stores just the SHA-256 hash of this text; the client sends the text itself.
const std::string kSetupCode = "a community's one-time setup code";

using twtest::events_of;
using twtest::expect;
using twtest::send;
// Declares that the client can handle moderation. The server answers with a new snapshot, so the
// scripts wait for one before they go on.
const Json kDeclare = send({{"type", "clientCapabilities"}, {"moderation", true}});

// The answers the peer received, each reduced to its type and its error
// text. Snapshots are left out (the snapshot loop sends them at its own
// pace), but every "success" must follow the requester's own snapshot.
std::vector<std::string> replies(const std::vector<Json>& events) {
    std::vector<std::string> out;
    const auto messages = twtest::messages_of(events);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const Json& m = messages[i];
        const std::string type = m.value("type", "");
        if (type == "snapshot") continue;
        if (type == "success") {
            // Looking one message back relies on the scripts waiting for a snapshot first, so a
            // success is not the first message and i is at least 1.
            EXPECT_EQ(messages[i - 1].value("type", ""), "snapshot") << "before " << m.dump();
        }
        // An error becomes, for example, "error: Invalid secret", while a success stays the bare
        // word. Other message types are kept as well, so an unexpected one makes a comparison
        // fail.
        out.push_back(type + (m.contains("error") ? ": " + m["error"].get<std::string>() : ""));
    }
    return out;
}

// Two clients run side by side: the heir in the background and the founder in the foreground. The
// founder claims the community, renames it and offers it; the heir, already connected, accepts.
// The audit list read at the end confirms the order.
TEST(RealtimeCommands, ClaimRenameAndHandOver) {
    RealtimeCommunity community;
    // With this hash in place the community can be claimed by whoever sends the matching code.
    community.seed([](Json& state) { state["setupHash"] = tw::sha256_hex(kSetupCode); });
    Server server(community);
    ASSERT_TRUE(server.start()) << server.process().err();
    const auto first = dev::new_signing_key_pair();
    const auto second = dev::new_signing_key_pair();

    // The heir waits, online, for the offer.
    auto heir = twtest::start_peer(
        PeerKind::node,
        twtest::peer_script(server, community.protocols(second, {{"name", "Heir"}}),
                            Json::array({expect("snapshot"),
                                         send({{"type", "updateServer"}, {"name", "Mine"}}),
                                         expect("error"),
                                         expect("ownershipOffer", 30),
                                         send({{"type", "acceptOwnership"}, {"requestId", 7}}),
                                         expect("error"),
                                         send({{"type", "acceptOwnership"}}),
                                         expect("success"),
                                         Json{{"listen", 1}}})));
    // The refusal in the heir's output proves that it is connected and has gone on to wait for the
    // offer. Starting the founder sooner could send the offer before the heir is there to receive
    // it.
    ASSERT_TRUE(heir->wait_for_stdout("Only the owner", 20s)) << heir->err();

    const std::string heir_id = dev::key_id(second);
    // The fifteen-character secret gets a different error from the longer wrong code: it is
    // refused as a secret and not as a mismatch. Neither failure uses up the claim, as the right
    // code then works even with spaces around it. Claiming once more fails because the community
    // now has an owner. "Claim" with a capital letter is unsupported, so command names are
    // case-sensitive.
    const auto events = twtest::run_peer(
        PeerKind::python,
        twtest::peer_script(
            server, community.protocols(first, {{"name", "Founder"}}),
            Json::array({expect("snapshot"),
                         send({{"type", "claim"}, {"secret", "not the setup code at all"}}), expect("error"),
                         send({{"type", "claim"}, {"secret", "fifteen chars!!"}}), expect("error"),
                         send({{"type", "claim"}, {"secret", " " + kSetupCode + " "}, {"requestId", kRequestId}}),
                         expect("success"),
                         send({{"type", "claim"}, {"secret", kSetupCode}}), expect("error"),
                         send({{"type", "updateServer"}, {"name", "  Renamed  "}}), expect("success"),
                         send({{"type", "Claim"}}), expect("error"),
                         // The target as the command reads it, trimmed, is
                         // the member told of the offer.
                         send({{"type", "offerOwnership"}, {"userId", " " + heir_id + " "}}), expect("success"),
                         Json{{"listen", 1}}})));
    EXPECT_EQ(replies(events), (std::vector<std::string>{
                                   "error: Invalid setup code",
                                   "error: Invalid secret",
                                   "success",
                                   "error: Server setup is already complete",
                                   "success",
                                   "error: Unsupported command",
                                   "success",
                               }));
    const auto messages = twtest::messages_of(events);
    // Finds the first success, which answers the claim. The message before it is the founder's own
    // snapshot, and it must already show the claimed community.
    std::size_t claim_success = 0;
    while (claim_success < messages.size() && messages[claim_success].value("type", "") != "success") ++claim_success;
    // Without a success the index would be past the end and the reads below would have nothing to
    // look at.
    ASSERT_LT(claim_success, messages.size());
    const Json& claimed = messages.at(claim_success - 1)["snapshot"];
    std::vector<std::string> room_names;
    for (const auto& room : claimed["rooms"]) room_names.push_back(room["name"]);
    EXPECT_EQ(room_names, (std::vector<std::string>{"general", "The lounge"}));
    // The whole object is compared, so an extra or missing key fails as well as a wrong request
    // id.
    EXPECT_EQ(messages.at(claim_success), (Json{{"type", "success"}, {"action", "claim"}, {"requestId", kRequestId}}));

    // The heir's output is read after its process has ended, so it is complete.
    ASSERT_EQ(heir->wait(20s), 0);
    const auto heir_messages = twtest::messages_of(events_of(heir->out()));
    // The offer carries the name from the founder's ticket, not an id.
    EXPECT_EQ(twtest::of_type(heir_messages, "ownershipOffer").at(0),
              (Json{{"type", "ownershipOffer"}, {"from", "Founder"}}));
    // The heir's first error was for renaming without being the owner, so the second belongs to
    // the numeric request id 7. That attempt did not use up the offer, since the next
    // acceptOwnership succeeds.
    EXPECT_EQ(twtest::of_type(heir_messages, "error").at(1)["error"], "Invalid request ID");

    ASSERT_EQ(server.interrupt(), 0);
    const auto document = community.stored_document();
    EXPECT_EQ(document.state["ownerId"], heir_id);
    // Stored without the spaces that were sent around it.
    EXPECT_EQ(document.state["name"], "Renamed");
    std::vector<std::string> actions;
    for (const auto& entry : document.audit) actions.push_back(entry["action"]);
    // Just the accepted commands are recorded. The failed claims, the heir's early rename and its
    // badly formed acceptance leave no entry.
    EXPECT_EQ(actions, (std::vector<std::string>{"claim", "updateServer", "offerOwnership", "acceptOwnership"}));
}

// Three rounds against one target: a kick by the junior, a ban by the moderator and an unban by
// the owner. After each, a new connection attempt shows whether the target may come back.
TEST(RealtimeCommands, KickAndBanEndTheTargetsConnections) {
    RealtimeCommunity community;
    const auto owner = dev::new_signing_key_pair();
    const auto moderator = dev::new_signing_key_pair();
    const auto junior = dev::new_signing_key_pair();
    const auto target = dev::new_signing_key_pair();
    const std::string target_id = dev::key_id(target);
    community.seed([&](Json& state) {
        state["ownerId"] = dev::key_id(owner);
        state["setupHash"] = nullptr;
        // The higher position outranks the lower: Mod at 2 may kick and ban, Junior at 1 may just
        // kick.
        state["roles"] = Json::array({Json{{"id", "6a0d3c1e-0000-4000-8000-000000000002"}, {"name", "Mod"},
                                           {"position", 2}, {"permissions", {"kickMembers", "banMembers"}}},
                                      Json{{"id", "6a0d3c1e-0000-4000-8000-000000000001"}, {"name", "Junior"},
                                           {"position", 1}, {"permissions", {"kickMembers"}}}});
        // The target is not listed and so holds no role, which puts it below the junior. The owner
        // is not listed either; its rights come from ownerId.
        state["members"] = Json::array(
            {Json{{"id", dev::key_id(moderator)}, {"roleIds", {"6a0d3c1e-0000-4000-8000-000000000002"}}},
             Json{{"id", dev::key_id(junior)}, {"roleIds", {"6a0d3c1e-0000-4000-8000-000000000001"}}}});
    });
    Server server(community);
    ASSERT_TRUE(server.start()) << server.process().err();

    // The target, twice over, through both client libraries.
    auto connect_target = [&] {
        std::vector<std::unique_ptr<ChildProcess>> peers;
        for (const auto kind : {PeerKind::python, PeerKind::node}) {
            peers.push_back(twtest::start_peer(
                kind, twtest::peer_script(server, community.protocols(target, {{"name", "Target"}}),
                                          Json::array({expect("snapshot"), Json{{"listen", 30}}}))));
            // Both connections must be up before anyone moderates, or there would be nothing for
            // the server to close.
            EXPECT_TRUE(peers.back()->wait_for_stdout("snapshot", 20s)) << peers.back()->err();
        }
        return peers;
    };
    // Each peer has to end with the given code. The wait of 20 seconds is shorter than the 30
    // seconds a peer listens, so the server's close should be what ends it. A failed ASSERT here
    // leaves the lambda but not the test.
    auto expect_closed = [](std::vector<std::unique_ptr<ChildProcess>>& peers, int code,
                            const std::string& reason) {
        for (auto& peer : peers) {
            ASSERT_EQ(peer->wait(20s), 0);
            const Json close = twtest::close_of(events_of(peer->out()));
            EXPECT_EQ(close["code"], code);
            // The close is queued when the lock's holder hands its messages
            // over; a session whose tick finds its pending close first ends
            // with the same code and the generic reason.
            const std::string got = close["reason"].is_string() ? close["reason"].get<std::string>() : "";
            EXPECT_TRUE(got == reason || got == "Your access to this server ended.") << got;
        }
    };
    // Runs one session as the given account and returns its answers without the snapshots. Through
    // replies() it also checks that each success came right after a snapshot.
    auto moderate = [&](const dev::SigningKeyPair& actor, Json steps) {
        return replies(twtest::run_peer(
            PeerKind::python, twtest::peer_script(server, community.protocols(actor, {{"name", "Actor"}}), steps)));
    };
    // Tries to connect as the target and looks at the first event. "refused" means that the
    // connection was turned down before any message was exchanged; an empty list of events counts
    // as not refused.
    auto upgrade_refused = [&] {
        const auto events = twtest::run_peer(
            PeerKind::python,
            twtest::peer_script(server, community.protocols(target, {{"name", "Target"}}),
                                Json::array({Json{{"listen", 1}}})));
        return !events.empty() && events.front()["event"] == "refused";
    };
    // The spaces around this reason are expected to be gone in the audit entry.
    const Json kick{{"type", "kickMember"}, {"userId", target_id}, {"reason", " spam "}};
    const Json ban{{"type", "banMember"}, {"userId", target_id}, {"reason", "more spam"}};

    // The junior's first kick fails for the missing declaration. After declaring, it fails against
    // the moderator, whose position 2 is above its own 1, and succeeds against the target, which
    // has no role.
    auto targets = connect_target();
    // Undeclared moderation, a junior above nobody's head, then a kick.
    EXPECT_EQ(moderate(junior, Json::array({expect("snapshot"), send(kick), expect("error"), kDeclare,
                                            expect("snapshot"),
                                            send({{"type", "kickMember"}, {"userId", dev::key_id(moderator)}}),
                                            expect("error"), send(kick), expect("success")})),
              (std::vector<std::string>{"error: Update Tessellwind to moderate members",
                                        "error: You can only moderate members below your highest role", "success"}));
    expect_closed(targets, 4005, "You were kicked from this server. You may join again.");
    // A kick ends the current connections and does not keep the account out.
    EXPECT_FALSE(upgrade_refused());

    // The kick closed the earlier pair, so the ban needs new connections to act on.
    targets = connect_target();
    EXPECT_EQ(moderate(moderator, Json::array({expect("snapshot"), kDeclare, expect("snapshot"), send(ban),
                                               expect("success")})),
              (std::vector<std::string>{"success"}));
    expect_closed(targets, 4006, "You were banned from this server.");
    // Unlike the kick, the ban also stops a new connection.
    EXPECT_TRUE(upgrade_refused());

    // The owner has no role with banMembers and can still lift a ban that someone else made.
    EXPECT_EQ(moderate(owner, Json::array({expect("snapshot"), kDeclare, expect("snapshot"),
                                           send({{"type", "unbanMember"}, {"userId", target_id}}),
                                           expect("success")})),
              (std::vector<std::string>{"success"}));
    EXPECT_FALSE(upgrade_refused());

    ASSERT_EQ(server.interrupt(), 0);
    const auto document = community.stored_document();
    // Entries with a targetId are the ones about members; others would shift the indices used
    // below.
    std::vector<Json> moderation;
    for (const auto& entry : document.audit)
        if (entry.contains("targetId")) moderation.push_back(entry);
    // One kick, one ban and one unban. The junior's two refused attempts are not recorded. The
    // assertion also guards the indexing that follows.
    ASSERT_EQ(moderation.size(), 3u);
    EXPECT_EQ(moderation[0]["action"], "kickMember");
    // In the audit entry userId is the member who acted, whereas in the command it named the
    // target, which is stored here as targetId.
    EXPECT_EQ(moderation[0]["userId"], dev::key_id(junior));
    EXPECT_EQ(moderation[0]["targetId"], target_id);
    EXPECT_EQ(moderation[0]["reason"], "spam");
    EXPECT_EQ(moderation[1]["action"], "banMember");
    EXPECT_EQ(moderation[1]["reason"], "more spam");
    EXPECT_EQ(moderation[2]["action"], "unbanMember");
}

// What a client gets for the features it has not declared, each refusal
// answered and the connection left open; then wrong-typed fields for every
// command, each answered with an error.
TEST(RealtimeCommands, UndeclaredFeaturesAndWrongTypesAreRefused) {
    RealtimeCommunity community;
    const auto owner = dev::new_signing_key_pair();
    const std::string mod_role = "6a0d3c1e-0000-4000-8000-000000000002";
    const std::string events_role = "6a0d3c1e-0000-4000-8000-000000000003";
    const std::string room = "6a0d3c1e-0000-4000-8000-00000000000a";
    const std::string big_room = "6a0d3c1e-0000-4000-8000-00000000000b";
    const std::string category = "6a0d3c1e-0000-4000-8000-00000000000c";
    community.seed([&](Json& state) {
        state["ownerId"] = dev::key_id(owner);
        state["setupHash"] = nullptr;
        // One role holds a moderation permission and the other an events permission, because
        // editing them is refused with different messages.
        state["roles"] = Json::array({Json{{"id", mod_role}, {"name", "Mod"}, {"permissions", {"banMembers"}}},
                                      Json{{"id", events_role}, {"name", "Events"}, {"permissions", {"manageEvents"}}}});
        // Gives the room and the category a stored permission that an undeclared client may not
        // edit. The commands below send empty lists, so they would erase it if they were let
        // through.
        const Json overwrite{{"type", "role"}, {"targetId", events_role}, {"allow", {"useSoundboard"}}};
        // The second room already has a limit of 8, so that even lowering it can be tested.
        state["rooms"] = Json::array({Json{{"id", room}, {"name", "a"}, {"overwrites", {overwrite}}},
                                      Json{{"id", big_room}, {"name", "b"}, {"userLimit", 8}}});
        state["categories"] = Json::array({Json{{"id", category}, {"name", "c"}, {"overwrites", {overwrite}}}});
    });
    Server server(community);
    ASSERT_TRUE(server.start()) << server.process().err();

    // Pairs of a message and the error it must get. Raising a limit to 7 and lowering the stored 8
    // to 2 are both refused, so the old value matters as well as the new one. The request id "abc"
    // is three characters long, hence "found 3". A message without a type is answered like one
    // with an unknown type.
    const std::vector<std::pair<Json, std::string>> refusals = {
        {{{"type", "setRoles"}, {"userId", dev::key_id(owner)}, {"roleIds", {mod_role}}},
         "Update Tessellwind to assign moderation roles"},
        {{{"type", "unbanMember"}, {"userId", dev::key_id(owner)}}, "Update Tessellwind to moderate members"},
        {{{"type", "createRole"}, {"name", "x"}, {"permissions", {"kickMembers"}}},
         "Update Tessellwind to edit moderation permissions"},
        {{{"type", "updateRole"}, {"roleId", mod_role}, {"name", "x"}},
         "Update Tessellwind before editing a role with moderation permissions"},
        {{{"type", "saveEvent"}}, "Update Tessellwind to use events"},
        {{{"type", "updateRole"}, {"roleId", events_role}, {"name", "x"}},
         "Update Tessellwind before editing these permissions"},
        {{{"type", "setRoomPermissions"}, {"roomId", room}, {"overwrites", Json::array()}},
         "Update Tessellwind before editing these permissions"},
        {{{"type", "setCategoryPermissions"}, {"categoryId", category}, {"overwrites", Json::array()}},
         "Update Tessellwind before editing these permissions"},
        {{{"type", "updateRoom"}, {"roomId", room}, {"userLimit", 7}},
         "Update Tessellwind to configure larger voice rooms"},
        {{{"type", "updateRoom"}, {"roomId", big_room}, {"userLimit", 2}},
         "Update Tessellwind to configure larger voice rooms"},
        {{{"type", "createRoom"}, {"requestId", "abc"}}, "invalid length: found 3"},
        {{{"type", "createroom"}}, "Unsupported command"},
        {{{"requestId", kRequestId}}, "Unsupported command"},
    };
    Json steps = Json::array({expect("snapshot")});
    std::vector<std::string> expected;
    // The steps and the expected answers grow in the same loop, so their order cannot drift apart.
    // Waiting for each error before the next message also shows that the connection outlived the
    // refusal.
    for (const auto& [message, error] : refusals) {
        steps.push_back(send(message));
        steps.push_back(expect("error"));
        expected.push_back("error: " + error);
    }
    // Declared large voice, but no bundled relay runs here.
    steps.push_back(send({{"type", "clientCapabilities"}, {"moderation", true}, {"largeVoice", true}}));
    steps.push_back(expect("snapshot"));
    // With large voice declared, the limit of 11 passes the check on the client and meets the one
    // on the server's own setup, which gives a different error.
    steps.push_back(send({{"type", "updateRoom"}, {"roomId", room}, {"userLimit", 11}}));
    steps.push_back(expect("error"));
    expected.push_back("error: Enable the bundled media relay to use larger voice rooms");

    const auto events = twtest::run_peer(
        PeerKind::node, twtest::peer_script(server, community.protocols(owner, {{"name", "Owner"}}), steps));
    EXPECT_EQ(replies(events), expected);

    // Every field read as the wrong type, spread over fresh members so that
    // no account's command budget runs out.
    const std::vector<std::string> types = {
        "claim", "offerOwnership", "acceptOwnership", "updateServer", "kickMember", "banMember", "unbanMember",
        "setRoles", "createRole", "updateRole", "deleteRole", "reorderRoles", "setRoomPermissions", "updateRoom",
        "createRoom", "deleteRoom", "envelope"};
    // None of these is a string. The -1 and 1.5 are numbers that a field for a whole, non-negative
    // count should not take either.
    const std::vector<Json> values = {nullptr, true, -1, 1.5, Json::array({1}), Json::object()};
    std::vector<Json> wrong;
    // Seventeen types times six values give 102 messages.
    for (const auto& type : types) {
        for (const auto& value : values) {
            Json message{{"type", type}};
            // The same wrong value goes into all nine keys at once, so a command finds it in
            // whichever of them it reads.
            for (const char* key : {"userId", "name", "secret", "roleId", "roleIds", "roomId", "permissions",
                                    "userLimit", "reason"})
                message[key] = value;
            wrong.push_back(message);
        }
    }
    // Batches of 40 split the 102 messages into 40, 40 and 22, each sent by a member of its own.
    for (std::size_t start = 0; start < wrong.size(); start += 40) {
        // Declared, so that every message reaches its command.
        Json fuzz = Json::array({expect("snapshot"),
                                 send({{"type", "clientCapabilities"}, {"moderation", true},
                                       {"communityFeatures", true}, {"largeVoice", true}}),
                                 expect("snapshot")});
        for (std::size_t i = start; i < std::min(wrong.size(), start + 40); ++i) {
            fuzz.push_back(send(wrong[i]));
            fuzz.push_back(expect("error"));
        }
        // Sent after the last bad message; an answer shows that the connection is still open and
        // served.
        fuzz.push_back(Json{{"ping", "still here"}});
        // The key pair is made anew on each pass, so each batch comes from a different account
        // with its own budget.
        const auto fuzz_events = twtest::run_peer(
            PeerKind::python,
            twtest::peer_script(server, community.protocols(dev::new_signing_key_pair(), {{"name", "Member"}}), fuzz));
        const auto got = replies(fuzz_events);
        // One answer per message: 40, 40 and, for the last batch, 102 - 80 = 22. Snapshots are not
        // counted, as replies() leaves them out.
        EXPECT_EQ(got.size(), std::min<std::size_t>(40, wrong.size() - start));
        for (const auto& reply : got) {
            EXPECT_TRUE(reply.starts_with("error: ")) << reply;
            // An answer about sending too many commands would also be an error, but it would mean
            // that the message was turned away before its fields were looked at.
            EXPECT_EQ(reply.find("Too many"), std::string::npos) << reply;
        }
        // Exactly one pong, matching the single ping at the end of the batch.
        EXPECT_EQ(std::count_if(fuzz_events.begin(), fuzz_events.end(),
                                [](const Json& e) { return e["event"] == "pong"; }),
                  1);
    }
}

}  // namespace
