/*
 * Runs webhook requests against a real store in a temporary directory, from the permission check
 * through storing to the push on open connections. A request goes to the handler, its staged
 * writes are settled, and the outbox is then handed over, so a test can read from a connection's
 * queue what a client would be sent. Room events and webhook deliveries share one sequence and one
 * set of ids, which the delivery tests depend on. Several tests close and reopen the store to show
 * that the result is on disk. The ticket check is tested on its own, without a store.
 */
#include "api/webhooks.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "community/roles.hpp"
#include "messaging/room_events.hpp"
#include "platform/file_lock.hpp"
#include "server/outbound.hpp"
#include "store/store.hpp"
#include "support/process.hpp"
#include "support/staged_writes.hpp"

namespace {

using tw::Json;

std::string hex_id(char digit) { return "tw_" + std::string(64, digit); }
// The text is 36 characters long, and the buffer has one more for the terminator. The number fills
// the last group with leading zeros, so uid(7) ends in 000000000007; an int has at most ten digits
// and fits the twelve.
std::string uid(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

const std::string kOwner = hex_id('a');
const std::string kManager = hex_id('b');
const std::string kMember = hex_id('c');
const std::string kBlind = hex_id('d');
const std::string kBanned = hex_id('e');
const std::string kMuted = hex_id('f');
// Not among the members of community() below.
const std::string kStranger = hex_id('9');

const std::string kRoom = uid(9001);
const std::string kOtherRoom = uid(9002);
const std::string kPrivateRoom = uid(9003);
// No room in community() has this id.
const std::string kUnlisted = uid(9009);
const std::string kHook = uid(7001);

// An overwrite for one member that allows nothing and denies the given permissions.
Json member_deny(const std::string& member, std::vector<std::string> deny) {
    return {{"type", "member"}, {"targetId", member}, {"allow", Json::array()}, {"deny", deny}};
}

// Four members hold the mgr role and differ in one point each: kManager has nothing against him,
// kBlind may not view kRoom, kMuted may not send there, and kBanned is on the ban list. A refusal
// of one of the last three thus has a single cause. The owner stands first in the list, which a
// test below uses to remove that entry by index.
Json community() {
    auto member = [](const std::string& id, Json roles) { return Json{{"id", id}, {"roleIds", roles}}; };
    return {
        {"id", uid(1234)},
        {"ownerId", kOwner},
        {"roles",
         Json::array({{{"id", std::string(tw::kEveryoneRoleId)}, {"permissions", {"viewChannel", "sendMessages"}}},
                      {{"id", "mgr"}, {"permissions", {"manageRooms"}}}})},
        {"members", Json::array({member(kOwner, Json::array()), member(kManager, {"mgr"}),
                                 member(kMember, Json::array()), member(kBlind, {"mgr"}), member(kBanned, {"mgr"}),
                                 member(kMuted, {"mgr"})})},
        {"bans", Json::array({{{"userId", kBanned}}})},
        {"rooms", Json::array({
                      {{"id", kRoom},
                       {"type", "chat"},
                       {"creatorId", kOwner},
                       {"overwrites", Json::array({member_deny(kBlind, {"viewChannel"}),
                                                   member_deny(kMuted, {"sendMessages"})})}},
                      {{"id", kOtherRoom}, {"type", "chat"}, {"creatorId", kOwner}},
                      {{"id", kPrivateRoom}, {"type", "chat"}, {"creatorId", kOwner}, {"shareHistory", false}},
                  })},
    };
}

Json envelope(const std::string& kind, int id, const std::string& room = kRoom) {
    return {{"type", "envelope"}, {"kind", kind}, {"id", uid(id)}, {"roomId", room}, {"data", "AAAA"}};
}

// The extra fields replace the defaults of the same name. A null value is stored as null and does
// not remove a field, so a case that needs one to be absent must erase it from the result.
Json upsert(Json extra = Json::object()) {
    Json r{{"action", "upsert"}, {"id", kHook}, {"roomId", kRoom}, {"name", "Build bot"}};
    for (auto& [key, value] : extra.items()) r[key] = value;
    return r;
}

// The default revision of 1 suits a webhook that has just been created; after a change the caller
// must give the new number.
Json deliver(int job, Json extra = Json::object()) {
    Json r{{"action", "deliver"}, {"id", kHook}, {"revision", 1}, {"jobId", uid(job)}, {"content", "Build passed"}};
    for (auto& [key, value] : extra.items()) r[key] = value;
    return r;
}

// A server state over a real store, reopened from disk on demand.
struct Stored {
    twtest::TempDir dir;
    std::optional<tw::ServerState> state;
    // A clock of the test's own, moved on by one millisecond for each request or envelope, so
    // later calls carry later times without sleeping.
    tw::SystemTime now = tw::SystemTime(std::chrono::milliseconds(1'765'000'000'000));

    Stored() { reopen(); }
    // Closes the store if one is open and opens it again from the same file. It is a separate void
    // function because the ASSERT macros return without a value and cannot be used in a
    // constructor.
    void reopen() {
        if (state) {
            ASSERT_TRUE(state->store.close().has_value());
            // The store was given the file lock when it was opened, so the old state has to go
            // before the lock is taken again.
            state.reset();
        }
        auto lock = tw::FileLock::try_lock(dir.path() / "community.lock");
        ASSERT_TRUE(lock.has_value());
        // The key must be the same at each opening for the file to be readable. community() is
        // passed each time too, but the tests find their webhooks again after a reopening, so an
        // existing file takes precedence over it.
        auto store = tw::open_store(dir.path() / "community.enc", tw::Bytes(32, 3), community(), std::move(*lock));
        ASSERT_TRUE(store.has_value()) << store.error().message;
        // The new state starts without connections; senders made before a reopening are no longer
        // served.
        state.emplace(std::move(*store), std::make_shared<std::atomic<bool>>(false), std::nullopt);
    }
    // The reply body, "409 " and the body for another status, or the error.
    std::string run(const std::string& subject, const Json& request) {
        now += std::chrono::milliseconds(1);
        auto reply = twtest::settled(*state, tw::handle_webhook_request(*state, subject, request, now));
        // What the release of the server lock does.
        state->outbox->hand_over();
        // A failed result gives its bare message, whereas a refusal with a status keeps the number
        // in front, which lets a test tell the 409 of the encryption gate from the other refusals.
        if (!reply) return reply.error().message;
        return reply->status == 200 ? reply->body : std::to_string(reply->status) + " " + reply->body;
    }
    // Returns "seq " and the number the event was given, or the error text, so that a test can
    // follow the sequence.
    std::string accept(const std::string& sender, const Json& e) {
        now += std::chrono::milliseconds(1);
        auto event = twtest::accepted_envelope(*state, sender, sender, e, now);
        return event ? "seq " + event->at("sequence").dump() : event.error().message;
    }
    tw::ConnectionSender connect(const std::string& member) {
        tw::ConnectionSender sender{std::make_shared<tw::OutboundQueue>(), std::make_shared<std::atomic<bool>>(false)};
        tw::Id16 id{};
        // The present number of connections plus one serves as the id. Nothing here removes a
        // connection, so the ids stay distinct.
        id[0] = static_cast<std::uint8_t>(state->realtime.connections.size() + 1);
        tw::ConnectionEntry entry;
        entry.identity = Json{{"id", member}};
        // The entry and the returned sender share one queue, which is how a test sees what the
        // server pushes.
        entry.sender = sender;
        state->realtime.connections.emplace(id, std::move(entry));
        return sender;
    }
    // Null as long as no webhook was stored, but an empty object once the last one is deleted; the
    // tests check for the one or the other.
    Json webhooks() { return tw::field(state->store.document().state_json(), "webhooks"); }
    std::size_t event_count() { return state->store.document().events.size(); }
};

const std::string kOk = R"({"ok":true})";

// The pushed event, or null when nothing was queued.
Json popped(const tw::ConnectionSender& sender) {
    // Takes one message at a time, so a second call shows whether more was queued.
    auto message = sender.queue->try_pop();
    if (!message) return nullptr;
    return Json::parse(std::get<tw::OutboundText>(*message).text->flat());
}

// Managing needs membership, no ban, and the rights to see, write in and manage the room. That is
// why kBlind is refused in kRoom and allowed in kOtherRoom, and why kMuted fails despite the mgr
// role. An unknown or empty room is refused even to the owner.
TEST(Webhooks, WhoMayManage) {
    Stored s;
    struct Case {
        std::string user, room;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {kOwner, kRoom, true},       {kManager, kRoom, true},       {kManager, kOtherRoom, true},
        {kMember, kRoom, false},     {kBlind, kRoom, false},        {kBlind, kOtherRoom, true},
        {kMuted, kRoom, false},      {kBanned, kRoom, false},       {kStranger, kRoom, false},
        {kOwner, kUnlisted, false},  {kOwner, "", false},           {"", kRoom, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tw::can_manage_webhooks(s.state->store, c.user, c.room), c.allowed) << c.user << " " << c.room;
    // The owner too must be listed among the members.
    tw::CommunityDocument unlisted_owner = s.state->store.document();
    // Index 0 is the owner's member entry. The ownerId field stays as it was, so the refusal that
    // follows comes from the missing entry alone.
    unlisted_owner.lists.edit_whole(tw::LongList::members)->erase(0);
    ASSERT_TRUE(tw::commit_change(s.state->store, std::move(unlisted_owner)).has_value());
    EXPECT_FALSE(tw::can_manage_webhooks(s.state->store, kOwner, kRoom));
    EXPECT_TRUE(tw::can_manage_webhooks(s.state->store, kManager, kRoom));
}

// Requests with two faults show the order of the checks. A bad room id is reported before an empty
// name, the missing right before the name, and the name before the wrong revision: ids,
// permission, profile, then revision.
TEST(Webhooks, UpsertChecksInOrderAndStoresNothingOnFailure) {
    Stored s;
    const std::string prefix = "data:image/png;base64,";
    const std::string profile = "Invalid webhook profile";
    struct Case {
        std::string subject;
        Json request;
        std::string result;
    };
    // An id that is not a string is read as empty text, hence "found 0" for the number 7. The
    // limits are 80 characters for a name, where 81 fail, and an avatar of 45001 characters
    // including its prefix is too long.
    const std::vector<Case> cases = {
        {kOwner, upsert({{"id", "not-a-uuid"}}), "invalid character: found `n` at 1"},
        {kOwner, upsert({{"id", 7}}), "invalid length: found 0"},
        {kOwner, upsert({{"roomId", "room"}, {"name", ""}}), "invalid character: found `r` at 1"},
        {kMember, upsert({{"name", ""}}), "Manage channel permission required"},
        {kOwner, upsert({{"roomId", kUnlisted}}), "Manage channel permission required"},
        {kOwner, upsert({{"name", ""}, {"previousRevision", 3}}), profile},
        {kOwner, upsert({{"name", " \u3000\t "}}), profile},
        {kOwner, upsert({{"name", 5}}), profile},
        {kOwner, upsert({{"name", std::string(81, 'x')}}), profile},
        {kOwner, upsert({{"avatar", prefix + "a b"}}), profile},
        {kOwner, upsert({{"avatar", prefix + "a-b"}}), profile},
        {kOwner, upsert({{"avatar", prefix + std::string(45'001 - prefix.size(), 'A')}}), profile},
        {kOwner, upsert({{"avatar", "data:image/jpeg;base64,AAAA"}}), profile},
        {kOwner, upsert({{"avatar", 12}}), profile},
        {kOwner, upsert({{"avatar", false}}), profile},
        {kOwner, upsert({{"previousRevision", 3}}), "Webhook changed; refresh first"},
    };
    for (const auto& c : cases) EXPECT_EQ(s.run(c.subject, c.request), c.result) << c.request.dump();
    // Still null and not an empty object: the refused requests did not even create the collection.
    EXPECT_TRUE(s.webhooks().is_null());

    // 80 characters of three bytes each pass, with the spaces kept; a
    // 22-byte avatar passes; a missing one is stored as null.
    std::string name = "  ";
    // Two spaces and 78 letters make 80 characters but 158 bytes in UTF-8, so the limit counts
    // characters.
    for (int i = 0; i < 78; ++i) name += "\u00e9";
    // A previousRevision given as text counts as not given: the number 3 was refused above for a
    // webhook that does not exist, while "1" lets the record be created.
    EXPECT_EQ(s.run(kOwner, upsert({{"name", name}, {"previousRevision", "1"}})), kOk);
    EXPECT_EQ(s.webhooks()[kHook], (Json{{"roomId", kRoom}, {"name", name}, {"avatar", nullptr},
                                         {"ownerId", kOwner}, {"revision", 1}}));
    // The same request again is answered without a write; with the stored
    // revision as "previousRevision" it changes the record.
    const auto audit = s.state->store.document().audit.size();
    EXPECT_EQ(s.run(kOwner, upsert({{"name", name}})), kOk);
    EXPECT_EQ(s.webhooks()[kHook]["revision"], 1);
    // The request replaces the whole profile, so the name falls back to the helper's default. The
    // revision goes from 1 to 2.
    EXPECT_EQ(s.run(kOwner, upsert({{"avatar", prefix}, {"previousRevision", 1}})), kOk);
    EXPECT_EQ(s.webhooks()[kHook]["revision"], 2);
    EXPECT_EQ(s.webhooks()[kHook]["avatar"], prefix);
    EXPECT_EQ(s.run(kOwner, upsert({{"previousRevision", 1}})), "Webhook changed; refresh first");
    // The number 2.0 equals the stored revision but is not an integer, and is refused like a stale
    // one.
    EXPECT_EQ(s.run(kOwner, upsert({{"previousRevision", 2.0}})), "Webhook changed; refresh first");
    // Neither the repeat nor the accepted change above added an audit entry.
    EXPECT_EQ(s.state->store.document().audit.size(), audit);

    // Moving needs the right in both rooms; the manager who upserts becomes
    // the owner. A record is keyed by the id as given.
    EXPECT_EQ(s.run(kMember, upsert({{"roomId", kOtherRoom}, {"previousRevision", 2}})),
              "Manage channel permission required");
    // kBlind has the right in the target room but cannot see kRoom, where the webhook still is, so
    // the second of the two checks refuses the move.
    EXPECT_EQ(s.run(kBlind, upsert({{"roomId", kOtherRoom}, {"previousRevision", 2}})),
              "Manage previous channel permission required");
    EXPECT_EQ(s.run(kManager, upsert({{"roomId", kOtherRoom}, {"previousRevision", 2}})), kOk);
    EXPECT_EQ(s.webhooks()[kHook]["ownerId"], kManager);
    EXPECT_EQ(s.webhooks()[kHook]["roomId"], kOtherRoom);
    std::string compact = kHook;
    // The same UUID without its dashes is still a valid id but makes a different key, so a second
    // record appears with a revision of its own.
    std::erase(compact, '-');
    EXPECT_EQ(s.run(kOwner, upsert({{"id", compact}})), kOk);
    EXPECT_EQ(s.webhooks().size(), 2u);

    s.reopen();
    EXPECT_EQ(s.webhooks()[kHook]["revision"], 3);
    EXPECT_EQ(s.webhooks()[compact]["revision"], 1);
}

TEST(Webhooks, AtMostAHundred) {
    Stored s;
    for (int i = 0; i < 100; ++i) ASSERT_EQ(s.run(kOwner, upsert({{"id", uid(i)}})), kOk);
    // The hundred records use the numbers 0 to 99, so this is a new id. The next request changes
    // an existing record, which the limit does not prevent.
    EXPECT_EQ(s.run(kOwner, upsert({{"id", uid(100)}})), "Too many webhooks");
    EXPECT_EQ(s.run(kOwner, upsert({{"id", uid(5)}, {"name", "Renamed"}, {"previousRevision", 1}})), kOk);
    EXPECT_EQ(s.webhooks().size(), 100u);
}

TEST(Webhooks, DispatchAuthorizeAndDelete) {
    Stored s;
    const std::string authorized = Json{{"ok", true}, {"serverId", uid(1234)}}.dump();
    struct Case {
        std::string subject;
        Json request;
        std::string result;
    };
    // With no webhook stored, deleting one still succeeds, so a repeated delete does no harm. A
    // request that is an array has no fields, and its id is read as empty text.
    const std::vector<Case> before = {
        {kManager, {{"action", "authorize"}, {"roomId", kRoom}}, authorized},
        {kManager, {{"action", "authorize"}, {"roomId", ""}}, "Manage channel permission required"},
        {kMember, {{"action", "authorize"}, {"roomId", kRoom}}, "Manage channel permission required"},
        {kOwner, {{"action", "authorize"}}, "Manage channel permission required"},
        {kOwner, {{"action", "delete"}, {"id", kHook}}, kOk},
        {kOwner, {{"action", "delete"}, {"id", "x"}}, "invalid character: found `x` at 1"},
        {kOwner, {{"action", "Upsert"}, {"id", kHook}}, "Webhook unavailable"},
        {kOwner, deliver(1), "Webhook unavailable"},
        {kOwner, Json::array({1}), "invalid length: found 0"},
    };
    for (const auto& c : before) EXPECT_EQ(s.run(c.subject, c.request), c.result) << c.request.dump();
    EXPECT_TRUE(s.webhooks().is_null());

    ASSERT_EQ(s.run(kOwner, upsert()), kOk);
    // The answers change now that the webhook exists. An unknown action or none gets the post-only
    // text. kManager may manage the room but does not own the webhook, and so can neither deliver
    // through it nor delete it.
    const std::vector<Case> after = {
        {kOwner, {{"action", "Upsert"}, {"id", kHook}}, "Post-only webhook operation required"},
        {kOwner, {{"id", kHook}}, "Post-only webhook operation required"},
        {kMember, deliver(1), "Webhook unavailable"},
        {kManager, deliver(1), "Post-only webhook operation required"},
        {kManager, {{"action", "delete"}, {"id", kHook}}, "Webhook unavailable"},
    };
    for (const auto& c : after) EXPECT_EQ(s.run(c.subject, c.request), c.result) << c.request.dump();
    EXPECT_FALSE(s.webhooks()[kHook].is_null());
    EXPECT_EQ(s.run(kOwner, {{"action", "delete"}, {"id", kHook}}), kOk);
    // The collection stays behind as an empty object, before and after the reopening.
    EXPECT_TRUE(s.webhooks().empty());
    s.reopen();
    EXPECT_TRUE(s.webhooks().empty());
}

// The digest covers the body's bytes as received. Its JSON written without the space after the
// colon has the same meaning but another digest, and is refused; so is the right digest in capital
// letters.
TEST(Webhooks, TicketLifetimeAndDigest) {
    const std::string body = R"({"action": "deliver"})";
    const std::string digest = tw::sha256_hex(body);
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string lifetime = "Invalid webhook ticket lifetime";
    const std::string mismatch = "Webhook body mismatch";
    struct Case {
        Json iat, exp, digest;
        std::string result;
    };
    // A ticket may last from 0 to 60 seconds: 1000 to 1060 passes, 1061 is too long and 999 ends
    // before it starts. Both times must be whole numbers that are not negative; -5 to 10 spans 15
    // seconds and still fails. On success the subject is returned. Nothing here depends on the
    // present time.
    const std::vector<Case> cases = {
        {1000, 1060, digest, kOwner},
        {1000, 1000, digest, kOwner},
        {1000, 1061, digest, lifetime},
        {1000, 999, digest, lifetime},
        {1000.5, 1010, digest, lifetime},
        {1000.0, 1010, digest, lifetime},
        {-5, 10, digest, lifetime},
        {nullptr, 1010, digest, lifetime},
        {"1000", 1010, digest, lifetime},
        {1000, 1010, upper, mismatch},
        {1000, 1010, tw::sha256_hex(R"({"action":"deliver"})"), mismatch},
        {1000, 1010, nullptr, mismatch},
        {1000, 1010, 5, mismatch},
    };
    for (const auto& c : cases) {
        Json claims{{"sub", kOwner}};
        // Null in a case means that the claim is left out, which gives the missing claims their
        // own rows.
        if (!c.iat.is_null()) claims["iat"] = c.iat;
        claims["exp"] = c.exp;
        if (!c.digest.is_null()) claims["digest"] = c.digest;
        auto checked = tw::check_webhook_ticket(claims, body);
        EXPECT_EQ(checked ? *checked : checked.error().message, c.result) << claims.dump();
    }
}

TEST(Webhooks, DeliveryChecksAndTheEncryptionGate) {
    Stored s;
    ASSERT_EQ(s.run(kOwner, upsert()), kOk);
    // A room takes no deliveries before its init envelope. The refusal stores nothing and does not
    // use up the job id, which succeeds at the end of this test.
    EXPECT_EQ(s.run(kOwner, deliver(1)), R"(409 {"error":"Channel encryption is still being initialized"})");
    EXPECT_EQ(s.event_count(), 0u);
    // This event has the id uid(100), so the delivery with job 100 below meets it and is refused:
    // webhook jobs and members' envelopes share their ids.
    ASSERT_EQ(s.accept(kOwner, envelope("init", 100)), "seq 1");

    const std::string content = "Invalid webhook content";
    const std::string changed = "Webhook settings changed";
    // The revision must be an integer equal to the stored one, so 1.0, "1", null and a missing
    // field are all refused. The lambda erases the field because deliver can only add or replace.
    const std::vector<std::pair<Json, std::string>> cases = {
        {deliver(1, {{"revision", 1.0}}), changed},
        {deliver(1, {{"revision", "1"}}), changed},
        {deliver(1, {{"revision", nullptr}}), changed},
        {[] { Json r = deliver(1); r.erase("revision"); return r; }(), changed},
        {deliver(1, {{"jobId", "job-1"}}), "invalid character: found `j` at 1"},
        {deliver(1, {{"jobId", 5}}), "invalid length: found 0"},
        {deliver(1, {{"content", " \n\t "}}), content},
        {deliver(1, {{"content", 42}}), content},
        {deliver(1, {{"content", std::string(4'001, 'x')}}), content},
        {deliver(100), "Delivery ID conflict"},
    };
    for (const auto& [request, result] : cases) EXPECT_EQ(s.run(kOwner, request), result) << request.dump();
    EXPECT_EQ(s.event_count(), 1u);
    // 4000 characters are the longest content accepted, one fewer than the case refused above.
    EXPECT_EQ(s.run(kOwner, deliver(1, {{"content", std::string(4'000, 'x')}})),
              Json({{"ok", true}, {"id", uid(1)}}).dump());
}

TEST(Webhooks, DeliveredMessageTakesTheNextSequenceAndSurvivesReopening) {
    Stored s;
    ASSERT_EQ(s.run(kOwner, upsert({{"avatar", "data:image/png;base64,iVBO"}})), kOk);
    ASSERT_EQ(s.accept(kOwner, envelope("init", 100)), "seq 1");
    // Fills the sequence numbers 2 to 7, so the delivery below must take 8.
    for (int i = 2; i <= 7; ++i) ASSERT_EQ(s.accept(kOwner, envelope("message", 100 + i)), "seq " + std::to_string(i));
    // Connected after those seven envelopes, so the first message in the queue can only come from
    // the delivery.
    const auto viewer = s.connect(kMember);
    const auto blind = s.connect(kBlind);

    const std::string ok = Json({{"ok", true}, {"id", uid(1)}}).dump();
    EXPECT_EQ(s.run(kOwner, deliver(1, {{"content", "  Build passed"}})), ok);
    const Json* stored = tw::event_by_id(s.state->store, uid(1));
    ASSERT_NE(stored, nullptr);
    // Holds its own copy, which is still valid for the comparison after the reopening, when the
    // pointer is not. The creation time is taken from the stored event, so this comparison does
    // not test it; the check for the final Z does.
    const Json expected{{"id", uid(1)},
                        {"roomId", kRoom},
                        {"senderId", "webhook:" + kHook},
                        {"kind", "message"},
                        {"data", "AA=="},
                        {"sequence", 8},
                        {"createdAt", stored->at("createdAt")},
                        {"webhook",
                         {{"id", kHook},
                          {"name", "Build bot"},
                          {"avatar", "data:image/png;base64,iVBO"},
                          {"content", "  Build passed"}}}};
    EXPECT_EQ(*stored, expected);
    EXPECT_TRUE(stored->at("createdAt").get<std::string>().ends_with("Z"));
    EXPECT_EQ(popped(viewer), (Json{{"type", "envelope"}, {"event", expected}}));
    // kBlind is denied viewChannel in this room, so nothing is queued.
    EXPECT_TRUE(popped(blind).is_null());

    // A repeat stores nothing and pushes the stored event again; the same id
    // with other content is refused.
    EXPECT_EQ(s.run(kOwner, deliver(1, {{"content", "  Build passed"}})), ok);
    EXPECT_EQ(popped(viewer), (Json{{"type", "envelope"}, {"event", expected}}));
    // The stored content begins with two spaces and this one does not. The comparison is exact, so
    // the same job id now stands for another message.
    EXPECT_EQ(s.run(kOwner, deliver(1, {{"content", "Build passed"}})), "Delivery ID conflict");
    EXPECT_TRUE(popped(viewer).is_null());
    EXPECT_EQ(s.event_count(), 8u);
    // Number 9 follows 8 directly: neither the repeat nor the conflict used a sequence number.
    EXPECT_EQ(s.accept(kOwner, envelope("message", 200)), "seq 9");

    // A new revision refuses posts prepared for the old one.
    ASSERT_EQ(s.run(kOwner, upsert({{"name", "Deploy bot"}, {"previousRevision", 1}})), kOk);
    EXPECT_EQ(s.run(kOwner, deliver(2)), "Webhook settings changed");
    // The job refused one line earlier goes through with the new revision, under the same id.
    EXPECT_EQ(s.run(kOwner, deliver(2, {{"revision", 2}})), Json({{"ok", true}, {"id", uid(2)}}).dump());

    s.reopen();
    EXPECT_EQ(*tw::event_by_id(s.state->store, uid(1)), expected);
    EXPECT_EQ(tw::event_by_id(s.state->store, uid(2))->at("sequence"), 10);
    // A repeat is recognised after the reopening too. The webhook has since got another name and
    // lost its avatar, but the stored event keeps the old profile, and the repeat is matched
    // without regard to that.
    EXPECT_EQ(s.run(kOwner, deliver(1, {{"content", "  Build passed"}, {"revision", 2}})), ok);
    EXPECT_EQ(s.event_count(), 10u);
}

// The room has shareHistory set to false, and three connections see the same delivery differently.
// Its creator gets the content, a member gets the event without it, and somebody who is not a
// member gets nothing.
TEST(Webhooks, PushHidesContentWhereTheRoomKeepsHistoryFromNewcomers) {
    Stored s;
    ASSERT_EQ(s.run(kOwner, upsert({{"roomId", kPrivateRoom}})), kOk);
    ASSERT_EQ(s.accept(kOwner, envelope("init", 100, kPrivateRoom)), "seq 1");
    const auto creator = s.connect(kOwner);
    const auto newcomer = s.connect(kMember);
    const auto stranger = s.connect(kStranger);
    ASSERT_EQ(s.run(kOwner, deliver(1)), Json({{"ok", true}, {"id", uid(1)}}).dump());

    const Json full = popped(creator);
    EXPECT_EQ(full["event"]["webhook"]["content"], "Build passed");
    const Json hidden = popped(newcomer);
    EXPECT_FALSE(hidden["event"].contains("webhook"));
    // The mark tells the client that something was held back, and the sequence number is still
    // sent, so the event keeps its place in the order.
    EXPECT_EQ(hidden["event"]["webhookOmitted"], true);
    EXPECT_EQ(hidden["event"]["sequence"], 2);
    EXPECT_TRUE(popped(stranger).is_null());
}

}  // namespace
