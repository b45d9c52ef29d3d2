// The owner's routes, leaving the community and community events, against
// the real server: curl for HTTP, python3-websockets and npm `ws` for the
// sockets.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "activities/community_events.hpp"
#include "realtime_support.hpp"
#include "store/store.hpp"
#include "support/net.hpp"

namespace {

using namespace std::chrono_literals;
using namespace twtest;
using tw::Json;

// The HTTP refusals below are compared with this exact text, whatever the cause, so a reply that
// told the caller which check had failed would break these tests.
constexpr const char* kGeneric = R"({"error":"Request rejected. Check access and request details."})";
constexpr const char* kEventId = "5b0c8f3e-2d4a-4b6c-9e8f-7a6b5c4d3e2f";

// The status stays text, so it compares directly with values such as "200" and needs no parsing
// when curl gave none.
struct Reply {
    std::string status, body;
};

Reply call(std::vector<std::string> args, const std::string& url) {
    // curl appends a newline and the status code after the body. The options go in front and the
    // URL last, so the caller's arguments sit between them.
    args.insert(args.begin(), {"-s", "-w", "\n%{http_code}"});
    args.push_back(url);
    const auto result = curl(args);
    // The last newline is the one curl added, so a body with newlines of its own stays whole. For
    // `{"ok":true}` followed by "\n200" the cut is at 11: the body is the first 11 characters and
    // the status is what follows.
    const auto cut = result.out.rfind('\n');
    return {result.out.substr(cut + 1), result.out.substr(0, cut)};
}

// An empty body means no body and no content type at all. A request that should carry an empty
// object has to pass "{}", as the PUT case does.
std::vector<std::string> bearer(const std::string& ticket, const std::string& method, const std::string& body = "") {
    std::vector<std::string> args = {"-X", method, "-H", "Authorization: Bearer " + ticket};
    if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    return args;
}

using twtest::events_of;
using twtest::expect;
using twtest::send;
// The owner's scripts send this after their first snapshot and wait for a second one before giving
// commands. It must draw no "success" of its own, or the lists compared with answers() would be
// one entry too long.
const Json kDeclare = send({{"type", "clientCapabilities"}, {"moderation", true}, {"communityFeatures", true}});

// The answers to commands, in order: "success" or the error's text.
std::vector<std::string> answers(const std::vector<Json>& events) {
    // Snapshots and other messages are dropped and the order of arrival is kept, so the nth entry
    // belongs to the nth command of a script that waits for each answer before sending the next.
    std::vector<std::string> out;
    for (const Json& m : messages_of(events)) {
        if (m.value("type", "") == "success") out.push_back("success");
        if (m.value("type", "") == "error") out.push_back(m.value("error", ""));
    }
    return out;
}

// A community with one owner and one plain member, whose key pairs are new for each instance.
// Tests sign tickets with these keys and look for the ids made from them in the stored state.
struct MembershipCommunity : RealtimeCommunity {
    dev::SigningKeyPair owner = dev::new_signing_key_pair();
    dev::SigningKeyPair member = dev::new_signing_key_pair();

    // `more` runs last, so it can add to or replace what is set here. Seeding again later works on
    // the state already stored: leave_twice appends a third member that way.
    explicit MembershipCommunity(const std::function<void(Json&)>& more = {}) {
        seed([&](Json& state) {
            state["ownerId"] = dev::key_id(owner);
            state["setupHash"] = nullptr;
            state["members"] = Json::array({{{"id", dev::key_id(owner)}}, {{"id", dev::key_id(member)}}});
            if (more) more(state);
        });
    }
    std::string issuer() const { return config["issuer"].get<std::string>(); }
    // A management ticket issued `age` seconds ago that itself expires only
    // in ten minutes.
    std::string management(const dev::SigningKeyPair& account, const std::string& scope, std::int64_t age = 1) const {
        // The claims are built as if issued `age` seconds in the past, for one scope and one
        // account.
        Json claims =
            dev::management_ticket_claims(issuer(), kCommunityId, dev::key_id(account), scope, unix_now() - age);
        // Moving the expiry leaves age as the sole reason to refuse an old ticket: one issued 36
        // seconds ago still has 600 seconds to run, and must be turned down all the same.
        claims["exp"] = unix_now() + 600;
        return *dev::mint_ticket(key_pem, claims);
    }
};

// Each refused row differs from an accepted request in a single respect, such as scope, age,
// method or account. The tickets themselves are properly signed, so a row shows that one
// particular check is made.
TEST(ApiOwnership, VerifyAndRenameWithAFreshTicketOfTheRightScope) {
    MembershipCommunity community;
    Server server(community);
    ASSERT_TRUE(server.start()) << server.process().err();
    const std::string url = server.url("/platform/ownership");
    const std::string owner_id = dev::key_id(community.owner);
    // The reply is compared as text and not as parsed JSON, so an extra field or another key order
    // would fail too.
    auto identity = [&](const std::string& name) {
        return Json{{"id", kCommunityId}, {"ownerId", owner_id}, {"name", name}}.dump();
    };
    // These two tickets are used for several rows and grow older while the table runs. At 36
    // seconds a ticket is refused, so slow cases placed before the last rows could make those
    // fail.
    const std::string verify = community.management(community.owner, "owner:verify");
    const std::string configure = community.management(community.owner, "owner:configure");
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string status, body;
    };
    // The order of rows matters: the first expects the name Harbour, and the last sees what the
    // rename before it left. That rename sends spaces around the name and an extra "icon"; the
    // name comes back trimmed and the icon is not echoed. The "member ticket" row uses the owner's
    // own ordinary ticket, so being the owner is not enough without a management ticket.
    const std::vector<Case> cases = {
        {"owner verifies", bearer(verify, "GET"), "200", identity("Harbour")},
        {"36 seconds old", bearer(community.management(community.owner, "owner:verify", 36), "GET"), "400", kGeneric},
        {"configure scope on GET", bearer(configure, "GET"), "400", kGeneric},
        {"verify scope on POST", bearer(verify, "POST", R"({"name":"Quay"})"), "400", kGeneric},
        {"member ticket", bearer(community.ticket(community.owner), "GET"), "400", kGeneric},
        {"not the owner", bearer(community.management(community.member, "owner:verify"), "GET"), "400", kGeneric},
        {"PUT", bearer(verify, "PUT", "{}"), "400", kGeneric},
        {"blank name", bearer(configure, "POST", R"({"name":"   "})"), "400", kGeneric},
        {"rename", bearer(configure, "POST", R"({"name":"  Lighthouse  ","icon":"x"})"), "200", identity("Lighthouse")},
        {"verified again", bearer(verify, "GET"), "200", identity("Lighthouse")},
    };
    for (const auto& c : cases) {
        const auto r = call(c.args, url);
        // EXPECT lets the remaining rows run after a failure, and the row's name tells which one
        // it was.
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.body, c.body) << c.name;
    }
    // The stored document is read after the server has exited, so the check is on what was saved
    // and not on what a running process holds.
    ASSERT_EQ(server.interrupt(), 0);
    EXPECT_EQ(community.stored_document().state["name"], "Lighthouse");
}

// ASSERT macros need a function returning void and leave just that function. A failure here ends
// one round, and the caller's loop still runs the other.
void leave_twice(bool password) {
    // The member holds the pending ownership offer and an overwrite of
    // their own; a second member stays.
    MembershipCommunity community;
    const std::string member_id = dev::key_id(community.member);
    const std::string stayer = dev::key_id(dev::new_signing_key_pair());
    community.seed([&](Json& state) {
        state["members"].push_back({{"id", stayer}});
        // Both members are approved, so the later check can tell removing one approval from
        // emptying the list.
        if (password) {
            state["access"] = {{"passwordHash", "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFzaA"},
                               {"approved", {{member_id, true}, {stayer, true}}},
                               {"revision", 1}};
        }
        state["transfer"] = {{"from", dev::key_id(community.owner)}, {"to", member_id}, {"expires", 1}};
        state["rooms"] = Json::array({{{"id", "6a0d3c1e-0000-4000-8000-00000000000a"},
                                       {"name", "general"},
                                       {"type", "chat"},
                                       {"overwrites", Json::array({{{"type", "member"}, {"targetId", member_id}}})}}});
    });
    Server server(community);
    ASSERT_TRUE(server.start()) << server.process().err();
    const std::string url = server.url("/membership/leave");

    // The member on two devices, one per client library.
    std::vector<std::unique_ptr<ChildProcess>> peers;
    // Each device must have its snapshot before the next step. Otherwise the leave could come
    // before a socket is open, and there would be nothing to close.
    for (const auto kind : {PeerKind::python, PeerKind::node}) {
        // Listening for 30 seconds keeps the socket open until the server closes it, which is what
        // the close code and reason below are about.
        peers.push_back(start_peer(kind, peer_script(server, {"tessellwind", community.ticket(community.member)},
                                                     Json::array({expect("snapshot"), Json{{"listen", 30}}}))));
        ASSERT_TRUE(peers.back()->wait_for_stdout("snapshot", 20s)) << peers.back()->err();
    }
    // The owner cannot leave. This comes while both of the member's devices are connected and must
    // not disturb them.
    EXPECT_EQ(call(bearer(community.ticket(community.owner), "POST"), url).body, kGeneric);
    const auto left = call(bearer(community.ticket(community.member), "POST"), url);
    EXPECT_EQ(left.status, "200");
    EXPECT_EQ(left.body, R"({"ok":true})");
    for (auto& peer : peers) {
        ASSERT_EQ(peer->wait(20s), 0);
        const Json close = close_of(events_of(peer->out()));
        EXPECT_EQ(close["code"], 4003);
        EXPECT_EQ(close["reason"], "Left server");
    }
    // Leaving again succeeds although the id is no longer among the members, so a client that
    // missed the first answer can repeat the request. The audit count below shows that the repeat
    // is not recorded.
    EXPECT_EQ(call(bearer(community.ticket(community.member), "POST"), url).body, R"({"ok":true})");

    ASSERT_EQ(server.interrupt(), 0);
    const auto document = community.stored_document();
    std::vector<std::string> members;
    for (const auto& m : document.state["members"]) members.push_back(m["id"]);
    // The whole list is compared, in order: the owner and the other member keep their places.
    EXPECT_EQ(members, (std::vector<std::string>{dev::key_id(community.owner), stayer}));
    // An ownership offer made to someone who has left must not remain open, so it goes with them.
    EXPECT_FALSE(document.state.contains("transfer"));
    if (password) {
        EXPECT_EQ(document.state["access"]["approved"], (Json{{stayer, true}}));
    }
    // The room's overwrite is kept on purpose of this check: leaving removes the membership, not
    // the permission entries that name the member.
    EXPECT_EQ(document.state["rooms"][0]["overwrites"][0]["targetId"], member_id);
    std::size_t leaves = 0;
    // Each entry adds 1 if both the action and the user match and 0 otherwise. Two successful
    // leaves must still give a sum of 1.
    for (const auto& entry : document.audit) leaves += entry["action"] == "member.left" && entry["userId"] == member_id;
    EXPECT_EQ(leaves, 1u);
}

// With a server password the member's approval goes too, and their
// connections still close as left, not as locked out.
TEST(ApiMembership, LeavingClosesEveryConnectionOnce) {
    // Each round builds its own community and server, so the second does not start with a member
    // who has already left.
    for (const bool password : {false, true}) {
        SCOPED_TRACE(password ? "password" : "open");
        leave_twice(password);
    }
}

// Offsets count from the moment of the call, so the events lie ahead whenever the tests are run.
std::string at(std::int64_t seconds_from_now) { return tw::format_rfc3339_instant({unix_now() + seconds_from_now, 0}); }

// Builds a valid save that starts in one hour and ends in two; `changes` replaces fields by key,
// so a test names just what it wants different. The revision is a Json value so that a test can
// send 1.0 where the server expects 1. A new event is saved with revision 0.
Json save_event(const std::string& id, const Json& revision, const Json& changes = Json::object()) {
    Json command = {{"type", "saveEvent"}, {"eventId", id},         {"expectedRevision", revision},
                    {"name", "Launch"},    {"location", "Harbour"}, {"startsAt", at(3'600)},
                    {"endsAt", at(7'200)}, {"status", "scheduled"}, {"public", true}};
    command.update(changes);
    return command;
}

TEST(ApiEvents, CommandsOverTheSocketAndThePublicListing) {
    // A password-protected community whose listing already holds 199 old
    // events, one of them with a full interest list.
    MembershipCommunity community([](Json& state) {
        state["access"] = {{"passwordHash", "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFzaA"},
                           {"approved", Json::object()},
                           {"revision", 1}};
        Json events = Json::array();
        // With 199 events stored there is room for one more. The first new event fits as the
        // 200th, and the next is told to remove old ones.
        for (int i = 0; i < 199; ++i) {
            char id[37];
            // The number is padded to 12 digits to fill the last group of the id: 198 gives
            // "000000000198". The id takes 36 characters, and the 37th place holds the terminator.
            std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
            events.push_back({{"id", id}, {"revision", 1}, {"status", "scheduled"}, {"public", false},
                              {"endsAt", "2999-01-01T00:00:00+00:00"}});
        }
        // The first event's list is filled to its limit, so a single further interest must be
        // refused. The script below sends that one to the id ending in zeros.
        Json full = Json::array();
        for (std::size_t i = 0; i < tw::kMaxInterestedIds; ++i) full.push_back("tw_" + std::to_string(i));
        events[0]["interestedIds"] = full;
        state["scheduledEvents"] = events;
    });
    Server server(community);
    ASSERT_TRUE(server.start()) << server.process().err();
    const std::string public_url = server.url("/events/public");
    // The listing is fetched without a ticket. The lambda returns a value, which rules out ASSERT;
    // a body that is not JSON makes the parse throw and fails the test.
    auto listing = [&] {
        const auto r = call({}, public_url);
        EXPECT_EQ(r.status, "200");
        return Json::parse(r.body);
    };
    // Comparing the whole object shows that the 199 private events are left out and that nothing
    // else about the community is given away.
    EXPECT_EQ(listing(), (Json{{"id", kCommunityId}, {"issuer", community.issuer()}, {"passwordProtected", true},
                               {"publicEventsAllowed", false}, {"events", Json::array()}}));
    EXPECT_EQ(call({"-X", "POST"}, public_url).body, kGeneric);

    // The owner's commands, answered in order.
    auto owner_commands = [&](PeerKind kind, const Json& steps) {
        // Each call opens a new connection with a new ticket, which is why the scripts start over
        // with snapshot, declaration and snapshot.
        return run_peer(kind, peer_script(server,
                                          {"tessellwind", community.ticket(community.owner),
                                           "tessellwind-permissions-v2"},
                                          steps));
    };
    const std::string second_id = "5b0c8f3e-2d4a-4b6c-9e8f-7a6b5c4d3e30";
    // Two revisions advance here, and refusals move neither. Privacy goes from 0 to 1, so the
    // attempt expecting 1 comes too early. The event goes 0, 1, 2: it is created with 0, refused
    // with 1.0, then edited with 1, which works even though the list is full. Interest does not
    // raise the revision. The horizon case lies 60 seconds past the limit, so the time between
    // building and sending the script does not bring it back inside. The closing listen lets late
    // snapshots arrive.
    const Json steps = Json::array({
        expect("snapshot"),
        kDeclare,
        expect("snapshot"),
        send(save_event(kEventId, 0)), expect("error"),
        send({{"type", "setEventPrivacy"}, {"expectedRevision", 1}, {"allowPublicEventsWithPassword", true}}),
        expect("error"),
        send({{"type", "setEventPrivacy"}, {"expectedRevision", 0}, {"allowPublicEventsWithPassword", true}}),
        expect("success"),
        send(save_event(kEventId, 0, {{"endsAt", at(3'600 + tw::kMaxEventSeconds + 1)}})), expect("error"),
        send(save_event(kEventId, 0, {{"startsAt", at(tw::kEventHorizonSeconds + 60)},
                                      {"endsAt", at(tw::kEventHorizonSeconds + 120)}})),
        expect("error"),
        send(save_event(kEventId, 0, {{"startsAt", at(3'600) + "x"}})), expect("error"),
        send(save_event(kEventId, 0)), expect("success"),
        send(save_event(second_id, 0)), expect("error"),
        send(save_event(kEventId, 1.0, {{"name", "Launch party"}})), expect("error"),
        send(save_event(kEventId, 1, {{"name", "Launch party"}})), expect("success"),
        send({{"type", "eventInterest"}, {"eventId", kEventId}, {"interested", true}}), expect("success"),
        send({{"type", "eventInterest"}, {"eventId", "00000000-0000-4000-8000-000000000000"}, {"interested", true}}),
        expect("error"),
        Json{{"listen", 1}},
    });
    const auto events = owner_commands(PeerKind::python, steps);
    // Twelve commands, twelve answers. Where several rules could refuse a save, the text shows
    // which one did.
    EXPECT_EQ(answers(events), (std::vector<std::string>{
                                   "This password-protected server keeps events private. Only its owner can allow "
                                   "public announcements.",
                                   "Privacy settings changed. Reopen events before saving.",
                                   "success",
                                   "End must follow start, within 31 days",
                                   "Plan events within two years",
                                   "trailing input",
                                   "success",
                                   "Remove old events before adding more",
                                   "Event changed. Reload before saving.",
                                   "success",
                                   "success",
                                   "Interest list is full",
                               }));
    // The owner's own snapshot counts the interest and marks it as theirs.
    Json seen;
    // Each snapshot replaces the one before, so the last remains. The new event was added after
    // the 199 seeded ones and is therefore at the back.
    for (const Json& m : messages_of(events))
        if (m.value("type", "") == "snapshot") seen = m["snapshot"]["scheduledEvents"].back();
    EXPECT_EQ(seen["interestedCount"], 1);
    EXPECT_EQ(seen["interested"], true);
    EXPECT_EQ(seen["creatorId"], dev::key_id(community.owner));

    const Json announced = listing();
    EXPECT_TRUE(announced["publicEventsAllowed"]);
    // This has to stop the test on failure, because the next line takes the first element.
    ASSERT_EQ(announced["events"].size(), 1u);
    const Json& event = announced["events"][0];
    EXPECT_EQ(event["name"], "Launch party");
    EXPECT_EQ(event["revision"], 2);
    EXPECT_EQ(event["interestedCount"], 1);
    // The public sees how many are interested but not who created the event, which the owner's
    // snapshot above does contain.
    EXPECT_FALSE(event.contains("creatorId"));
    EXPECT_TRUE(event["startsAt"].get<std::string>().ends_with("+00:00"));

    // Cancelled, it leaves the public listing; deleted, it leaves the store.
    const Json later = Json::array({
        expect("snapshot"),
        kDeclare,
        expect("snapshot"),
        send(save_event(kEventId, 2, {{"name", "Launch party"}, {"status", "cancelled"}})), expect("success"),
        send({{"type", "deleteEvent"}, {"eventId", kEventId}, {"expectedRevision", 2}}), expect("error"),
    });
    // Cancelling is a save like any other and raises the revision from 2 to 3, so a delete that
    // still expects 2 is refused.
    EXPECT_EQ(answers(owner_commands(PeerKind::node, later)),
              (std::vector<std::string>{"success", "Event changed. Reload before saving."}));
    // The delete was refused, so the event is still stored at this point; its status alone keeps
    // it out of the listing.
    EXPECT_EQ(listing()["events"], Json::array());
    const Json last = Json::array({
        expect("snapshot"),
        kDeclare,
        expect("snapshot"),
        send({{"type", "deleteEvent"}, {"eventId", kEventId}, {"expectedRevision", 3}}), expect("success"),
    });
    EXPECT_EQ(answers(owner_commands(PeerKind::python, last)),
              (std::vector<std::string>{"success"}));

    ASSERT_EQ(server.interrupt(), 0);
    const auto document = community.stored_document();
    // The 199 seeded events remain, so the delete took the one event it named.
    EXPECT_EQ(document.state["scheduledEvents"].size(), 199u);
    // Of the two privacy commands one was accepted, hence 1.
    EXPECT_EQ(document.state["eventPrivacyRevision"], 1);
    EXPECT_EQ(document.state["allowPublicEventsWithPassword"], true);
}

}  // namespace
