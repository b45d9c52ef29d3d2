/*
 * Checks which envelopes a room accepts, what the stored events look like and who is sent them.
 * Room works on a community document in memory: send moves the clock, has judge run the envelope
 * over the full history and over the indexed selection, and appends what was accepted, so a later
 * step sees the earlier ones. The slow-mode wait is also computed by itself from a single message.
 * Stored does the same work through a real store in a temporary directory, which has to be closed
 * and let go before it can be opened again. The last test pushes an event to connection queues and
 * changes the community between pushes.
 */
#include "messaging/room_events.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "community/event_index.hpp"
#include "messaging/slow_mode.hpp"
#include "store/store.hpp"
#include "support/process.hpp"
#include "support/staged_writes.hpp"

namespace {

using tw::Json;

// Lowercase on purpose: the same form with 64 capital letters is among the recipients that must be
// refused.
std::string hex_id(char digit) { return "tw_" + std::string(64, digit); }
// The buffer holds the 36 characters of a UUID and the closing null. The number fills the last
// group: uid(9001) ends in 000000009001, so small numbers for events and those from 9001 for rooms
// do not meet.
std::string uid(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

const std::string kOwner = hex_id('a');
const std::string kAlice = hex_id('b');
const std::string kBob = hex_id('c');
const std::string kReader = hex_id('d');
const std::string kMod = hex_id('e');
const std::string kHidden = hex_id('f');
// For a one-digit n this has the same length as hex_id, 64 characters after the prefix, and stays
// apart from the account ids above, which are made of letters.
std::string alice_device(int n) { return "tw_" + std::string(63, '1') + std::to_string(n); }

const std::string kRoom = uid(9001);
const std::string kOtherRoom = uid(9002);
const std::string kHiddenRoom = uid(9003);
const std::string kStage = uid(9004);
const std::string kParent = uid(9005);
const std::string kTemporary = uid(9006);

// An overwrite for one member in one room. It wins over what the everyone role grants, which is
// how kReader loses sending and kHidden loses the view of kRoom.
Json member_deny(const std::string& member, std::vector<std::string> deny) {
    return {{"type", "member"}, {"targetId", member}, {"allow", Json::array()}, {"deny", deny}};
}

// The smallest community that gives each check someone to fail it. The everyone role grants
// viewing and sending, so the exceptions come from overwrites: kReader may pin but not send in
// kRoom, and kHidden may not see it. kMod may delete messages but still has to join first. The
// owner is not in the members list and gets the rights from ownerId. kTemporary sets slow mode to
// 0 itself but has a parent with 30 seconds.
Json community() {
    Json devices = Json::array();
    // Alice is the one account with device records; the others connect with the account id as
    // their device.
    for (int n = 1; n <= 10; ++n) devices.push_back({{"id", alice_device(n)}, {"accountId", kAlice}});
    return {
        {"ownerId", kOwner},
        {"roles",
         Json::array({{{"id", std::string(tw::kEveryoneRoleId)}, {"permissions", {"viewChannel", "sendMessages"}}},
                      {{"id", "pinner"}, {"permissions", {"pinMessages"}}},
                      {{"id", "mod"}, {"permissions", {"deleteMessages"}}}})},
        {"members", Json::array({{{"id", kAlice}, {"roleIds", Json::array()}},
                                 {{"id", kBob}, {"roleIds", Json::array()}},
                                 {{"id", kReader}, {"roleIds", {"pinner"}}},
                                 {{"id", kMod}, {"roleIds", {"mod"}}},
                                 {{"id", kHidden}, {"roleIds", Json::array()}}})},
        {"devices", devices},
        {"rooms", Json::array({
                      {{"id", kRoom},
                       {"type", "chat"},
                       {"creatorId", kOwner},
                       {"overwrites",
                        Json::array({member_deny(kReader, {"sendMessages"}), member_deny(kHidden, {"viewChannel"})})}},
                      {{"id", kOtherRoom}, {"type", "call"}, {"creatorId", kOwner}},
                      {{"id", kHiddenRoom},
                       {"type", "chat"},
                       {"creatorId", kOwner},
                       {"overwrites", Json::array({{{"type", "role"},
                                                    {"targetId", std::string(tw::kEveryoneRoleId)},
                                                    {"allow", Json::array()},
                                                    {"deny", {"viewChannel"}}}})}},
                      {{"id", kStage}, {"type", "stage"}, {"creatorId", kOwner}},
                      {{"id", kParent}, {"type", "chat"}, {"creatorId", kOwner}, {"slowModeSeconds", 30}},
                      {{"id", kTemporary},
                       {"type", "chat"},
                       {"creatorId", kOwner},
                       {"temporaryParentId", kParent},
                       {"slowModeSeconds", 0}},
                  })},
    };
}

// A valid envelope to start from. Entries in extra replace the defaults as well as add to them, so
// a test can spoil roomId or data through the same argument.
Json envelope(const std::string& kind, int id, Json extra = Json::object(), const std::string& room = kRoom) {
    Json e{{"type", "envelope"}, {"kind", kind}, {"id", uid(id)}, {"roomId", room}, {"data", "AAAA"}};
    for (auto& [key, value] : extra.items()) e[key] = value;
    return e;
}
// The target is given as a number and turned into an id with uid, so action("react", 6) points at
// the event sent as envelope 6.
Json action(const std::string& type, int target, Json extra = Json::object()) {
    Json a{{"type", type}, {"targetId", uid(target)}};
    for (auto& [key, value] : extra.items()) a[key] = value;
    return a;
}
Json notification(Json mentions = Json::array()) {
    return {{"everyone", false}, {"mentions", std::move(mentions)}, {"here", Json::array()}};
}

// The events so far and a clock; every envelope is judged twice, over the
// whole history and over the events the index picks, and both answers must
// agree.
struct Room {
    tw::CommunityDocument document = tw::CommunityDocument::from_json(community());
    tw::SystemTime now = tw::SystemTime(std::chrono::milliseconds(1'765'000'000'000));

    Room() = default;

    tw::Result<Json> judge(const std::string& sender, const std::string& device, const Json& e) {
        tw::RoomEvents all;
        // The pointers refer to document.events, which send appends to, so they are collected
        // again on each call and not kept.
        for (const Json& event : document.events) all.push_back(&event);
        // Built from the document as it is now, so tests that edit the community or add an event
        // by hand need not update an index.
        const auto index = tw::build_event_index(document);
        const tw::ResolvedMember member = tw::resolve_member(document, sender);
        const auto by_scan = tw::append_envelope(document, all, member, device, e, now);
        const auto picked = tw::envelope_context(index, document.events, sender, device, e);
        const auto by_index = tw::append_envelope(document, picked, member, device, e, now);
        // These checks do not stop the test. The answer over the whole history is returned, and
        // nothing is stored here, so judge can be used to look at an error in full.
        EXPECT_EQ(by_scan.has_value(), by_index.has_value()) << e.dump();
        if (by_scan && by_index) {
            EXPECT_EQ(*by_scan, *by_index) << e.dump();
        } else if (!by_scan && !by_index) {
            EXPECT_EQ(by_scan.error(), by_index.error()) << e.dump();
        }
        return by_scan;
    }

    // "ok" (stored), "repeat" (the stored event came back) or the error.
    std::string send(const std::string& sender, const std::string& device, const Json& e) {
        // The clock moves by a millisecond for refused envelopes too, which matters where a test
        // works out exact waits.
        now += std::chrono::milliseconds(1);
        auto event = judge(sender, device, e);
        if (!event) return event.error().message;
        // A resend is answered with the event already stored, equal in every field, so equality
        // tells a repeat from a new event. It is not appended a second time.
        for (const Json& stored : document.events)
            if (stored == *event) return "repeat";
        document.events.push_back(*event);
        return "ok";
    }
};

struct Step {
    std::string sender;
    std::string device;
    Json envelope;
    std::string expected;
};

TEST(RoomEvents, MembershipActionsAndRefusalsInOrder) {
    Room room;
    const std::string a1 = alice_device(1);
    const std::string long_target(101, 'x');
    // The steps build on each other: each is judged against the events stored before it. A refused
    // envelope leaves its id free, which is why ids such as 1 and 10 come back until one is
    // accepted. Where an envelope has two faults, the expected text shows which check comes first:
    // the opening step has both a stray notification and a bad roomId and is refused for the
    // notification.
    const std::vector<Step> steps = {
        // Form before anything else.
        {kOwner, kOwner, envelope("commit", 1, {{"notification", notification()}, {"roomId", "nope"}}),
         "Unexpected notification metadata"},
        {kOwner, kOwner,
         envelope("message", 1,
                  {{"notification", {{"everyone", 1}, {"mentions", Json::array()}, {"here", Json::array()}}}}),
         "Invalid notification metadata"},
        {kOwner, kOwner, envelope("message", 1, {{"notification", notification({kAlice, "x"})}}), "Invalid recipients"},
        {kOwner, kOwner, envelope("message", 1, {{"notification", notification({"tw_" + std::string(64, 'A')})}}),
         "Invalid recipients"},
        {kOwner, kOwner,
         envelope("message", 1, {{"notification", notification(Json(std::vector<std::string>(257, kBob)))}}),
         "Invalid recipients"},
        {kOwner, kOwner, envelope("commit", 1, {{"welcome", std::string(180'001, 'A')}}), "Invalid welcome"},
        {kOwner, kOwner, envelope("commit", 1, {{"targetId", long_target}}), "Invalid target"},
        {kOwner, kOwner, envelope("message", 1, {{"roomId", 7}}), "Invalid roomId"},
        {kOwner, kOwner, envelope("message", 1, {{"data", "  "}}), "Invalid data"},
        {kOwner, kOwner, envelope("message", 1, {{"data", "AB-_"}}), "Invalid encrypted envelope"},
        {kOwner, kOwner, envelope("message", 1, {}, kStage), "Channel not found"},
        {kOwner, kOwner, envelope("message", 1, {}, uid(1)), "Channel not found"},
        {kHidden, kHidden, envelope("nonsense", 1), "View channel permission required"},
        {kOwner, kOwner, envelope("nonsense", 1), "Invalid envelope kind"},
        {kReader, kReader, envelope("message", 1), "Send messages permission required"},
        // Encryption membership.
        {kOwner, kOwner, envelope("message", 1), "Join the encrypted room first"},
        {kAlice, a1, envelope("join", 1), "Cannot request room keys"},
        {kAlice, a1, envelope("init", 1), "Only the room creator can initialize encryption once"},
        {kOwner, kOwner, envelope("init", 1), "ok"},
        {kOwner, kOwner, envelope("init", 2), "Only the room creator can initialize encryption once"},
        {kOwner, kOwner, envelope("init", 2, {}, kOtherRoom), "ok"},
        {kOwner, kOwner, envelope("message", 3, {{"data", "  QUJD  "}}), "ok"},
        {kOwner, kOwner, envelope("message", 3, {{"data", "  QUJD  "}}), "repeat"},
        {kOwner, kOwner, envelope("message", 3, {{"data", "QUJD"}}), "repeat"},
        {kOwner, kOwner, envelope("join", 4), "Cannot request room keys"},
        {kAlice, a1, envelope("join", 4, {{"data", std::string(32'769, 'A')}}), "Key request too large"},
        {kAlice, a1, envelope("join", 4, {{"targetId", "x"}}), "Unexpected membership fields"},
        {kAlice, a1, envelope("join", 4), "ok"},
        {kAlice, a1, envelope("join", 5), "Room keys were already requested"},
        {kAlice, a1, envelope("message", 5), "Join the encrypted room first"},
        {kAlice, a1, envelope("commit", 5, {{"targetId", a1}, {"welcome", "AA"}}), "Invalid membership commit"},
        {kOwner, kOwner, envelope("commit", 5, {{"targetId", alice_device(2)}, {"welcome", "AA"}}),
         "Invalid membership commit"},
        {kOwner, kOwner, envelope("commit", 5, {{"targetId", a1}}), "Invalid membership commit"},
        {kOwner, kOwner, envelope("commit", 5, {{"targetId", a1}, {"welcome", "AA"}}), "ok"},
        {kOwner, kOwner, envelope("commit", 6, {{"targetId", a1}, {"welcome", "AA"}}), "Invalid membership commit"},
        {kAlice, a1, envelope("join", 6), "Cannot request room keys"},
        // Messages and resends.
        {kAlice, a1, envelope("message", 6, {{"notification", notification({kBob})}}), "ok"},
        {kAlice, a1, envelope("message", 6, {{"notification", notification({kBob})}}), "repeat"},
        {kAlice, a1, envelope("message", 6, {{"data", "AAAB"}, {"notification", notification({kBob})}}),
         "Message ID already used"},
        {kAlice, alice_device(2), envelope("message", 6, {{"notification", notification({kBob})}}),
         "Message ID already used"},
        {kAlice, a1, envelope("message", 7, {{"action", action("react", 6)}}), "Unexpected message action"},
        {kAlice, a1, envelope("message", 7, {{"welcome", "AA"}}), "Unexpected membership fields"},
        {kBob, kBob, envelope("join", 7), "ok"},
        {kOwner, kOwner, envelope("commit", 8, {{"targetId", kBob}, {"welcome", "AA"}}), "ok"},
        // Actions.
        {kBob, kBob, envelope("action", 9, {{"action", action("react", 6, {{"emoji", "👍"}, {"active", true}})}}), "ok"},
        {kBob, kBob, envelope("action", 10, {{"action", action("react", 6, {{"emoji", "👍👍"}, {"active", false}})}}),
         "Choose one emoji"},
        {kBob, kBob, envelope("action", 10, {{"action", action("react", 6, {{"emoji", "👍"}})}}),
         "Invalid reaction state"},
        {kBob, kBob, envelope("action", 10, {{"action", action("react", 7, {{"emoji", "👍"}, {"active", true}})}}),
         "Message not found"},
        {kBob, kBob, envelope("action", 10, {{"action", action("react", 1, {{"emoji", "👍"}, {"active", true}})}}),
         "Message not found"},
        {kBob, kBob, envelope("action", 10, {{"action", action("edit", 6)}}), "You can only edit your own messages"},
        {kBob, kBob, envelope("action", 10, {{"action", action("wave", 6)}}), "Invalid message action"},
        {kBob, kBob,
         envelope(
             "action", 10,
             {{"action", action("react", 6, {{"emoji", "👍"}, {"active", true}})}, {"notification", notification()}}),
         "Unexpected notification metadata"},
        {kAlice, alice_device(1),
         envelope("action", 10, {{"action", action("edit", 6)}, {"notification", notification()}}), "ok"},
        {kOwner, kOwner, envelope("action", 11, {{"action", action("pin", 6)}}), "Pin messages permission required"},
        {kBob, kBob, envelope("action", 11, {{"action", action("pin", 6, {{"active", true}})}}),
         "Pin messages permission required"},
        {kOwner, kOwner, envelope("action", 11, {{"action", action("pin", 6, {{"active", true}})}}), "ok"},
        {kReader, kReader, envelope("join", 12), "ok"},
        {kOwner, kOwner, envelope("commit", 13, {{"targetId", kReader}, {"welcome", "AA"}}), "ok"},
        {kReader, kReader, envelope("action", 14, {{"action", action("pin", 6, {{"active", false}})}}), "ok"},
        {kReader, kReader, envelope("message", 15), "Send messages permission required"},
        {kBob, kBob, envelope("action", 15, {{"action", action("delete", 6)}}), "Delete messages permission required"},
        {kMod, kMod, envelope("action", 15, {{"action", action("delete", 3)}}), "Join the encrypted room first"},
        {kAlice, a1, envelope("action", 15, {{"action", action("delete", 6)}}), "ok"},
        {kBob, kBob, envelope("action", 16, {{"action", action("react", 6, {{"emoji", "👍"}, {"active", false}})}}),
         "Message was deleted"},
        {kOwner, kOwner, envelope("action", 16, {{"action", action("delete", 6)}}), "Message was deleted"},
    };
    for (const auto& step : steps)
        EXPECT_EQ(room.send(step.sender, step.device, step.envelope), step.expected)
            << step.envelope.dump().substr(0, 200);

    std::uint64_t expected_sequence = 0;
    for (const Json& event : room.document.events) {
        // Rooms number their events separately, so the other room's init is left out. The rest
        // must run 1, 2, 3 and on without a gap, since refused and repeated envelopes take no
        // number.
        if (event["roomId"] != kRoom) continue;
        EXPECT_EQ(event["sequence"], ++expected_sequence);
        // In these steps Alice alone sends from a device whose id differs from her account, and
        // the device is recorded just for her.
        EXPECT_EQ(event.contains("senderDeviceId"), event["senderId"] == kAlice) << event.dump();
    }
    // The first six events are the two inits, message 3, the join, the commit and Alice's message
    // 6. Message 3 was sent with spaces around its data and stored without them, which is why the
    // resend without spaces counted as a repeat.
    EXPECT_EQ(room.document.events[2]["data"], "QUJD");
    EXPECT_EQ(room.document.events[1]["sequence"], 1u);
    EXPECT_EQ(room.document.events[5]["notification"], notification({kBob}));
}

// Seven other devices of one account may wait for the keys; an eighth
// waiting device is one too many. A device asks again only a day later.
TEST(RoomEvents, JoinLimits) {
    Room room;
    ASSERT_EQ(room.send(kOwner, kOwner, envelope("init", 1)), "ok");
    // The eighth device still passes, with seven others waiting; the ninth would find eight. Bob's
    // request is then accepted because the count is per account, and admitting device 8 takes it
    // off the waiting list and makes room for device 9.
    for (int n = 1; n <= 8; ++n) ASSERT_EQ(room.send(kAlice, alice_device(n), envelope("join", 10 + n)), "ok") << n;
    EXPECT_EQ(room.send(kAlice, alice_device(9), envelope("join", 30)), "Too many devices are waiting for room keys");
    EXPECT_EQ(room.send(kBob, kBob, envelope("join", 31)), "ok");
    ASSERT_EQ(room.send(kOwner, kOwner, envelope("commit", 32, {{"targetId", alice_device(8)}, {"welcome", "AA"}})),
              "ok");
    EXPECT_EQ(room.send(kAlice, alice_device(9), envelope("join", 33)), "ok");

    // Device 1 asked at 2 ms and the clock stands at 13 ms. With send's own millisecond, the first
    // retry comes 48 ms before the day is up and the second 13 ms after it. The refused retry does
    // not start the day again.
    room.now += std::chrono::hours(24) - std::chrono::milliseconds(60);
    EXPECT_EQ(room.send(kAlice, alice_device(1), envelope("join", 34)), "Room keys were already requested");
    room.now += std::chrono::milliseconds(60);
    EXPECT_EQ(room.send(kAlice, alice_device(1), envelope("join", 34)), "ok");
}

TEST(RoomEvents, SlowModeHoldsMessagesOnly) {
    Room room;
    // The owner's init makes the owner part of the encrypted room at once; Bob has to join and be
    // admitted before he may send.
    for (const auto& r : {kParent, kTemporary})
        ASSERT_EQ(room.send(kOwner, kOwner, envelope("init", r == kParent ? 1 : 2, {}, r)), "ok");
    for (const auto& sender : {kBob}) {
        ASSERT_EQ(room.send(sender, sender, envelope("join", 3, {}, kTemporary)), "ok");
        ASSERT_EQ(
            room.send(kOwner, kOwner, envelope("commit", 4, {{"targetId", sender}, {"welcome", "AA"}}, kTemporary)),
            "ok");
    }
    ASSERT_EQ(room.send(kOwner, kOwner, envelope("message", 5, {}, kParent)), "ok");
    // The parent's setting applies, but the parent's messages do not count.
    ASSERT_EQ(room.send(kOwner, kOwner, envelope("message", 6, {}, kTemporary)), "ok");
    ASSERT_EQ(room.send(kBob, kBob, envelope("message", 7, {}, kTemporary)), "ok");
    // judge neither moves the clock nor stores anything. The owner's last message here is one
    // millisecond old, so 30,000 less 1 leaves 29,999 ms, which the text rounds up to 30 seconds.
    // Envelope id 8 stays free for the reaction below, which the same sender may send during the
    // wait.
    const auto held = room.judge(kOwner, kOwner, envelope("message", 8, {}, kTemporary));
    ASSERT_FALSE(held.has_value());
    EXPECT_EQ(held.error().kind, tw::ErrorKind::slow_mode);
    EXPECT_EQ(held.error().retry_after_ms, 29'999u);
    EXPECT_EQ(held.error().message, "Slow mode: wait 30 seconds before sending another message");
    EXPECT_EQ(room.send(kOwner, kOwner,
                        envelope("action", 8, {{"action", action("react", 6, {{"emoji", "👍"}, {"active", true}})}},
                                 kTemporary)),
              "ok");
}

// The admitted device's account must still see the room when the commit
// comes.
TEST(RoomEvents, CommitNeedsTheTargetsViewRight) {
    Room room;
    ASSERT_EQ(room.send(kOwner, kOwner, envelope("init", 1)), "ok");
    ASSERT_EQ(room.send(kMod, kMod, envelope("join", 2)), "ok");
    // Edits the document in place. The reference stays good across the sends, which append to the
    // events and leave the room list alone.
    Json& overwrites = room.document.lists.edit_whole(tw::LongList::rooms)[0]["overwrites"];
    overwrites.push_back(member_deny(kMod, {"viewChannel"}));
    const Json commit = envelope("commit", 3, {{"targetId", kMod}, {"welcome", "AA"}});
    EXPECT_EQ(room.send(kOwner, kOwner, commit), "Invalid membership commit");
    // With the deny entry gone the very same envelope is accepted, so the refusal had stored
    // nothing under its id.
    overwrites.erase(overwrites.size() - 1);
    EXPECT_EQ(room.send(kOwner, kOwner, commit), "ok");
}

// The last place of the range is taken: the room refuses rather than wrap.
TEST(RoomEvents, SequenceNeverWraps) {
    Room room;
    ASSERT_EQ(room.send(kOwner, kOwner, envelope("init", 1)), "ok");
    Json last = room.document.events.back();
    last["id"] = uid(2);
    last["kind"] = "message";
    // The largest 64-bit value. Adding one for the next event would give 0, which would put it
    // before the rest of the room.
    last["sequence"] = std::numeric_limits<std::uint64_t>::max();
    room.document.events.push_back(last);
    EXPECT_EQ(room.send(kOwner, kOwner, envelope("message", 3)), "Invalid sequence");
}

TEST(SlowMode, Wait) {
    const Json base = community();
    const auto t0 = tw::SystemTime(std::chrono::milliseconds(1'765'000'000'000));
    // The one message in the history, from Bob at t0. The cases move the clock around it and
    // change the room's setting or the sender.
    const Json sent{{"roomId", kRoom}, {"kind", "message"}, {"senderId", kBob}, {"createdAt", tw::format_rfc3339(t0)}};
    struct Case {
        Json seconds;
        std::int64_t after_ms;
        std::string sender;
        std::uint64_t wait;
    };
    // Ten seconds leave 1 ms to wait after 9,999 ms and nothing after 10,000. Zero, negative and
    // fractional settings mean no slow mode. A setting of a day is cut to 21,600,000 ms, which is
    // six hours. With the clock a minute before the message the wait is the full 10,000 ms and not
    // 70,000. Alice has sent nothing and need not wait.
    const std::vector<Case> cases = {
        {nullptr, 0, kBob, 0},       {0, 0, kBob, 0},       {-5, 0, kBob, 0},
        {2.5, 0, kBob, 0},           {10, 0, kBob, 10'000}, {10, 9'999, kBob, 1},
        {10, 10'000, kBob, 0},       {10, 0, kAlice, 0},    {86'400, 0, kBob, 21'600'000},
        {10, -60'000, kBob, 10'000},
    };
    for (const auto& c : cases) {
        Json room = base["rooms"][0];
        // A null case leaves the field out altogether and does not store a null in it.
        if (!c.seconds.is_null()) room["slowModeSeconds"] = c.seconds;
        const tw::RoomEvents events{&sent};
        EXPECT_EQ(tw::slow_mode_wait_ms(tw::StateRef(base), room, events, c.sender, t0 + std::chrono::milliseconds(c.after_ms)),
                  c.wait)
            << c.seconds << " " << c.after_ms;
    }
}

// ---- Against a real store ------------------------------------------------------

struct Stored {
    twtest::TempDir dir;
    std::optional<tw::ServerState> state;
    tw::SystemTime now = tw::SystemTime(std::chrono::milliseconds(1'765'000'000'000));

    // The work is in a separate void function because the fatal assertions of the test library
    // cannot be used in a constructor.
    Stored() { reopen(); }
    void reopen() {
        if (state) {
            // The store took over the lock when it was opened. It has to be closed and the state
            // destroyed before the lock is tried again below, or the same process would stand in
            // its own way.
            ASSERT_TRUE(state->store.close().has_value());
            state.reset();
        }
        auto lock = tw::FileLock::try_lock(dir.path() / "community.lock");
        ASSERT_TRUE(lock.has_value());
        // The community to begin with. On a reopening the stored events are still there, so this
        // does not replace what the directory already holds.
        Json first = community();
        first["id"] = uid(1234);
        auto store = tw::open_store(dir.path() / "community.enc", tw::Bytes(32, 3), first, std::move(*lock));
        ASSERT_TRUE(store.has_value()) << store.error().message;
        state.emplace(std::move(*store), std::make_shared<std::atomic<bool>>(false), std::nullopt);
    }
    // The account id serves as the device too. A resend gives the number of the stored event, so
    // the result alone does not tell a new event from a repeat.
    std::string accept(const std::string& sender, const Json& e) {
        now += std::chrono::milliseconds(1);
        auto event = twtest::accepted_envelope(*state, sender, sender, e, now);
        return event ? "seq " + event->at("sequence").dump() : event.error().message;
    }
    tw::ConnectionSender connect(const std::string& member) {
        tw::ConnectionSender sender{std::make_shared<tw::OutboundQueue>(), std::make_shared<std::atomic<bool>>(false)};
        tw::Id16 id{};
        // The first byte counts the connections, from 1. That keeps the ids distinct as long as
        // connections are just added, which is how the test uses it.
        id[0] = static_cast<std::uint8_t>(state->realtime.connections.size() + 1);
        tw::ConnectionEntry entry;
        entry.identity = Json{{"id", member}};
        // The table gets a copy that shares the queue through its pointer, so the test can pop
        // from the returned sender what the server pushes.
        entry.sender = sender;
        state->realtime.connections.emplace(id, std::move(entry));
        return sender;
    }
};

TEST(RoomEvents, StoredDurablyAndSequenceContinuesAfterReopening) {
    Stored s;
    EXPECT_EQ(s.accept(kOwner, envelope("init", 1)), "seq 1");
    EXPECT_EQ(s.accept(kOwner, envelope("message", 2)), "seq 2");
    EXPECT_EQ(s.accept(kOwner, envelope("message", 2)), "seq 2");
    EXPECT_EQ(s.accept(kOwner, envelope("message", 2, {{"data", "BBBB"}})), "Message ID already used");
    s.reopen();
    // Four envelopes were sent but the store holds two events: neither the resend nor the envelope
    // that reused id 2 with other data was stored. After the reopening the resend is still
    // recognised and the next new message gets 3.
    EXPECT_EQ(s.state->store.document().events.size(), 2u);
    EXPECT_EQ(s.accept(kOwner, envelope("message", 2)), "seq 2");
    EXPECT_EQ(s.accept(kOwner, envelope("message", 3)), "seq 3");
}

TEST(RoomEvents, PushReachesViewersOnceSerialised) {
    Stored s;
    ASSERT_EQ(s.accept(kOwner, envelope("init", 1)), "seq 1");
    const auto owner = s.connect(kOwner);
    const auto bob_phone = s.connect(kBob);
    const auto bob_laptop = s.connect(kBob);
    const auto hidden = s.connect(kHidden);
    const auto stranger = s.connect(hex_id('9'));
    // Stored before the connections were made, so nothing has been pushed yet and the queues start
    // empty.
    const auto* event = tw::event_by_id(s.state->store, uid(1));
    tw::push_envelope(*s.state, *event);
    s.state->outbox->hand_over();

    std::vector<tw::SharedTextPtr> texts;
    for (const auto* sender : {&owner, &bob_phone, &bob_laptop}) {
        auto message = sender->queue->try_pop();
        ASSERT_TRUE(message.has_value());
        texts.push_back(std::get<tw::OutboundText>(*message).text);
    }
    for (const auto* sender : {&hidden, &stranger}) EXPECT_TRUE(sender->queue->empty());
    // Compares pointers, not contents: the event is written out once and the three connections
    // share that text.
    EXPECT_EQ(texts[0], texts[1]);
    EXPECT_EQ(texts[1], texts[2]);
    EXPECT_EQ(Json::parse(texts[0]->flat()), (Json{{"type", "envelope"}, {"event", *event}}));

    // Later changes to the community are seen by the next push: a member
    // who leaves the list or is banned gets nothing more, one who joins it
    // gets the events.
    const Json stranger_record{{"id", hex_id('9')}, {"roleIds", Json::array()}};
    struct Change {
        std::function<void(Json&)> edit;
        std::vector<const tw::ConnectionSender*> reached;
    };
    // The edits add up, so each row starts from the community the row before it left. The first
    // removes index 1, which is Bob. The second puts the stranger at the front and shifts the
    // others along. The third brings Bob back at the end, and the fourth bans him while he is
    // still in the list.
    const std::vector<Change> changes = {
        {[&](Json& state) { state["members"].erase(1); }, {&owner}},
        {[&](Json& state) { state["members"].insert(state["members"].begin(), stranger_record); }, {&owner, &stranger}},
        {[&](Json& state) {
             state["members"].push_back({{"id", kBob}});
         },
         {&owner, &bob_phone, &bob_laptop, &stranger}},
        {[&](Json& state) {
             state["bans"] = Json::array({{{"userId", kBob}}});
         },
         {&owner, &stranger}},
    };
    for (const auto& change : changes) {
        ASSERT_TRUE(twtest::commit_state(s.state->store, [&](Json& state) -> tw::Result<void> {
                        change.edit(state);
                        return {};
                    }).has_value());
        // Looked up again after the commit, so the test does not lean on the earlier pointer
        // staying valid.
        tw::push_envelope(*s.state, *tw::event_by_id(s.state->store, uid(1)));
        s.state->outbox->hand_over();
        for (const auto* sender : {&owner, &bob_phone, &bob_laptop, &hidden, &stranger}) {
            // reached holds the addresses of the same local senders that this loop goes through,
            // so comparing pointers is enough.
            const bool reached =
                std::find(change.reached.begin(), change.reached.end(), sender) != change.reached.end();
            // Popping also empties the queue again, so a message from one row cannot be taken for
            // one from the next.
            EXPECT_EQ(sender->queue->try_pop().has_value(), reached);
        }
    }
}

}  // namespace
