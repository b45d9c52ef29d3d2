// Voice sessions, their endings and what members are told, called directly
// on a real server state; and the voice messages through the handler, with
// the relay-access task running on a real runtime.

#include "realtime/dispatch.hpp"
#include "voice/voice.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/io_context.hpp>

#include "base/encoding.hpp"
#include "base/runtime.hpp"
#include "base/uuid.hpp"
#include "edge/abuse.hpp"
#include "support/eventually.hpp"
#include "support/manual_clock.hpp"
#include "support/process.hpp"
#include "support/server_fixture.hpp"
#include "support/staged_writes.hpp"
#include "voice/relay_supervisor.hpp"

namespace {

using tw::Json;

// One fixed wall time in milliseconds for the tests below. The session tests pass it to the voice
// functions directly, and the handler tests start their manual clock at it, so a limit can be
// written as an offset such as kNow + 75'000.
constexpr std::int64_t kNow = 1'800'000'000'000;
const std::string kCall = "7b1e0c2a-0000-4000-8000-00000000000b";
const std::string kBig = "7b1e0c2a-0000-4000-8000-00000000000c";
const std::string kHidden = "7b1e0c2a-0000-4000-8000-00000000000d";
const std::string kChat = "7b1e0c2a-0000-4000-8000-00000000000a";

// Removing a member from the document later in these tests compares whole values with what this
// returns, so a field added here has to be present in both places, which it is as long as both go
// through this function.
Json member(const std::string& id) { return {{"id", id}, {"roleIds", Json::array()}}; }
// A room overwrite against one member. Tests append it to a room's "overwrites", or set it as the
// whole list, to take a single permission away while the others stay as they were.
Json deny(const std::string& id, const char* permission) {
    return {{"type", "member"}, {"targetId", id}, {"deny", {permission}}};
}

// tw_a .. tw_l may use every call room; tw_blind may not see the hidden
// one; tw_out has no community access.
Json document() {
    Json members = Json::array();
    Json approved = Json::object();
    // Twelve members, tw_a to tw_l, each entered in the member list and in the approvals. The
    // six-place, seven-place and ten-participant tests draw their users from this range, so
    // shortening it would leave some of them without access.
    for (char c = 'a'; c <= 'l'; ++c) {
        members.push_back(member(std::string("tw_") + c));
        approved[std::string("tw_") + c] = true;
    }
    members.push_back(member("tw_blind"));
    approved["tw_blind"] = true;
    // This one is a member without an entry in `approved`. That alone separates it from the
    // others, and a join from it is answered with "Server password required".
    members.push_back(member("tw_out"));
    // The order of the rooms matters, because tests edit them by position: 0 is the chat room, 1
    // kCall, 2 kBig, 3 kHidden. Presence messages leave the chat room out, so there the same rooms
    // sit one lower: 0 is kCall, 1 kBig, 2 kHidden. Among the call rooms kBig alone has a user
    // limit, and it is the one whose joins need the SFU.
    return {{"members", members},
            {"access", {{"passwordHash", "set"}, {"approved", approved}}},
            {"rooms", Json::array({{{"id", kChat}, {"name", "chat"}, {"type", "chat"}},
                                   {{"id", kCall}, {"name", "call"}, {"type", "call"}},
                                   {{"id", kBig}, {"name", "big"}, {"type", "call"}, {"userLimit", 20}},
                                   {{"id", kHidden},
                                    {"name", "hidden"},
                                    {"type", "call"},
                                    {"overwrites", {deny("tw_blind", "viewChannel")}}}})}};
}

// Pads the number with zeros to the twelve digits of the last group, so 31 ends in 000000000031.
// Different numbers give different ids, and a test can name a session again by its number alone.
std::string session_id(int n) { return "5e551000-0000-4000-8000-" + std::string(12 - std::to_string(n).size(), '0') + std::to_string(n); }

// The request waiting first in the SFU queue, if any.
std::optional<tw::SfuRequest> next_request(const tw::SfuReceiver& receiver) {
    // This can be used once per channel: it closes the queue to take its first request, and a
    // second call finds it closed and returns nothing even if more requests were waiting.
    if (receiver.queue->closed()) return std::nullopt;
    // Closed before the pop, so that an empty queue ends the wait with no request instead of
    // leaving the coroutine waiting for one. A request queued before the close is still handed
    // out.
    receiver.queue->close();
    boost::asio::io_context io;
    std::optional<tw::SfuRequest> out;
    boost::asio::co_spawn(io, receiver.queue->pop(), [&](std::exception_ptr, std::optional<tw::SfuRequest> r) {
        out = std::move(r);
    });
    io.run();
    return out;
}

// Picks from a list that has already been drained and leaves that list as it was. When a test
// needs two message types from the same broadcast, it drains the queue once and calls this for
// each type.
std::vector<Json> of_type(const std::vector<Json>& messages, const std::string& type) {
    std::vector<Json> out;
    for (const auto& m : messages)
        if (m["type"] == type) out.push_back(m);
    return out;
}

// The test's end of one connection. The server's connection table gets a copy of `sender`, which
// shares the queue through its pointer, so what the server sends can be read here even after the
// connection was erased from the table or this value was copied.
struct Peer {
    tw::Id16 id;
    tw::ConnectionSender sender{std::make_shared<tw::OutboundQueue>(), std::make_shared<std::atomic<bool>>(false)};
    // What waits for the lock's release reaches the queues first.
    tw::DeliveryOutbox* outbox = nullptr;

    // Drains the queue, so a second call returns just what arrived in between. With the lock held
    // for a whole test, messages would stay in the outbox, which is why it is handed over first.
    // The handler tests leave `outbox` null, since there the handler takes and releases the lock
    // itself.
    std::vector<Json> received() {
        if (outbox != nullptr) outbox->hand_over();
        std::vector<Json> out;
        while (auto message = sender.queue->try_pop())
            out.push_back(Json::parse(std::get<tw::OutboundText>(*message).text->flat()));
        return out;
    }
    // Messages of other types are taken from the queue too and dropped. Asking for "voiceState"
    // and then for "voicePresence" loses the presence that came with the first. To keep both, call
    // the plain received() and split its result with of_type().
    std::vector<Json> received(const std::string& type) {
        std::vector<Json> out;
        for (auto& m : received())
            if (m["type"] == type) out.push_back(std::move(m));
        return out;
    }
};

// Calls the voice functions directly on the state, with the server lock held from construction to
// the end of the test. The members depend on each other in the order they are declared: the guard
// comes from the context and `state` refers into the guard. Destruction runs the other way, so the
// lock is let go before the context is destroyed.
class VoiceSessions : public testing::Test {
protected:
    twtest::TempDir dir;
    std::shared_ptr<tw::ServerContext> context =
        twtest::make_context(dir.path(), Json::object(), std::make_shared<tw::IceProvider>(), document());
    // Taken without waiting: the context was made a line earlier and nothing else has its lock
    // yet. The next member dereferences the guard unchecked and depends on that.
    std::optional<tw::ServerStateLock::Guard> guard = context->server_state.try_lock();
    tw::ServerState& state = **guard;

    // Puts a connection into the table without a voice session. `n` becomes the connection's id
    // and must differ between the peers of a test. Without a device the identity has no "device"
    // field at all, and the member's own id then serves as the device id in session().
    Peer connect(std::uint8_t n, const std::string& user, Json device = nullptr, tw::ClientCapabilities caps = {}) {
        Peer p{tw::Id16{n}};
        p.outbox = state.outbox.get();
        // The field is left out instead of being set to null, as a connection that named no device
        // has it.
        Json identity = {{"id", user}};
        if (!device.is_null()) identity["device"] = device;
        state.realtime.connections.emplace(p.id, tw::ConnectionEntry{identity, p.sender, true, caps});
        return p;
    }
    // Places a session straight into the table, joined and without relay expiry, and returns it so
    // that a test can change the one field it is about. No join runs, so nobody is told, and a
    // test that has already swept must also call note_voice_session() for the sweep to learn of
    // the new session.
    tw::VoiceSession& session(const Peer& p, const std::string& user, const std::string& room, int n,
                              std::string device = {}) {
        tw::VoiceSession s;
        s.user_id = user;
        // A session without a device of its own is filed under the user id. That is why
        // replace_device_voice_sessions() is called with "tw_a" twice to mean the member's plain
        // connection.
        s.device_id = device.empty() ? user : device;
        s.room_id = room;
        s.session_id = session_id(n);
        s.relay_provider = "server";
        s.joined = true;
        s.ice_servers = {Json{{"urls", {"stun:stun.example"}}}};
        // The old entry goes first because emplace keeps an existing one: without this, calling
        // session() twice for a connection would return the earlier session unchanged.
        state.voice.voice_sessions.erase(p.id);
        return state.voice.voice_sessions.emplace(p.id, std::move(s)).first->second;
    }
};

// The grace of a closed connection: kept and shown reconnecting until more
// than 74,999 ms have passed, then ended without a message to anyone gone.
TEST_F(VoiceSessions, ClosedConnectionsKeepAJoinedSessionForTheGrace) {
    auto a = connect(1, "tw_a");
    auto b = connect(2, "tw_b");
    session(a, "tw_a", kCall, 1);
    session(b, "tw_b", kCall, 2);
    auto never_joined = connect(3, "tw_c");
    // A session that has not finished joining gets no grace. It is gone as soon as its connection
    // closes, while the joined one beside it is kept.
    session(never_joined, "tw_c", kCall, 3).joined = false;

    // The connection leaves the table first and the voice code is told second. Both tests that
    // close a connection keep this order, so voice_connection_closed() runs when there is nobody
    // left to send to under that id.
    state.realtime.connections.erase(a.id);
    tw::voice_connection_closed(state, a.id, kNow);
    state.realtime.connections.erase(never_joined.id);
    tw::voice_connection_closed(state, never_joined.id, kNow);
    EXPECT_FALSE(state.voice.voice_sessions.contains(never_joined.id));
    ASSERT_TRUE(state.voice.voice_sessions.contains(a.id));
    auto states = b.received("voiceState");
    ASSERT_FALSE(states.empty());
    bool reconnecting = false;
    // The flag is read with a default because a participant who is still connected need not carry
    // it. The newest state is examined, since b may have been sent more than one.
    for (const Json& p : states.back()["participants"])
        if (p["userId"] == "tw_a") reconnecting = p.value("reconnecting", false);
    EXPECT_TRUE(reconnecting);

    // The two sweeps sit on either side of the limit: at 74,999 ms the session is still there, at
    // exactly 75,000 ms it is removed.
    tw::sweep_voice_sessions(state, kNow + 74'999);
    EXPECT_TRUE(state.voice.voice_sessions.contains(a.id));
    tw::sweep_voice_sessions(state, kNow + 75'000);
    EXPECT_FALSE(state.voice.voice_sessions.contains(a.id));
    EXPECT_TRUE(b.received("voiceEnded").empty());
    EXPECT_TRUE(a.received("voiceEnded").empty());
}

TEST_F(VoiceSessions, NewerConnectionOfTheSameDeviceReplacesTheOld) {
    auto old_connection = connect(1, "tw_a");
    session(old_connection, "tw_a", kCall, 1);
    auto phone = connect(2, "tw_a", Json{{"id", "tw_phone"}});
    // The phone's session is already in its grace, and its connection is erased on the next line.
    // It therefore does not count as a live device and cannot keep the new connection out.
    session(phone, "tw_a", kCall, 2, "tw_phone").disconnected_at = kNow;
    state.realtime.connections.erase(phone.id);

    // The same device again: the old session ends with a message, the
    // phone's disconnected one silently; nothing of the member is left.
    EXPECT_FALSE(tw::replace_device_voice_sessions(state, "tw_a", "tw_a", kNow));
    EXPECT_TRUE(state.voice.voice_sessions.empty());
    const auto ended = old_connection.received("voiceEnded");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0], (Json{{"type", "voiceEnded"},
                              {"sessionId", session_id(1)},
                              {"reason", "This device joined the call from a newer connection."}}));

    // Another live device of the member keeps its session and refuses.
    auto laptop = connect(3, "tw_a", Json{{"id", "tw_laptop"}});
    // The laptop has not finished joining, yet it still counts as the member's live device: the
    // call below returns true, and the laptop's session stays without a message.
    session(laptop, "tw_a", kCall, 3, "tw_laptop").joined = false;
    EXPECT_TRUE(tw::replace_device_voice_sessions(state, "tw_a", "tw_a", kNow));
    EXPECT_TRUE(state.voice.voice_sessions.contains(laptop.id));
    EXPECT_TRUE(laptop.received("voiceEnded").empty());
}

// Sets up one session for each reason to end and two that must go on, then sweeps once. Denied
// loses its connect right, expired is at its relay expiry, in_sfu loses its SFU. Mesh and active
// share the room and the SFU's absence with them but are untouched, because neither has an SFU
// link, an expiry or a withdrawn right.
TEST_F(VoiceSessions, SweepEndsWhatMayNotContinue) {
    auto [sfu, receiver] = tw::new_sfu_channel(true);
    auto denied = connect(1, "tw_a");
    session(denied, "tw_a", kCall, 1);
    auto expired = connect(2, "tw_b");
    // Exactly the time of the sweep, not earlier: relay access counts as expired from the
    // millisecond it names.
    session(expired, "tw_b", kCall, 2).ice_expires_at = kNow;
    auto in_sfu = connect(3, "tw_c");
    session(in_sfu, "tw_c", kBig, 3).sfu.emplace(sfu, "peer-3", session_id(3), 0);
    auto mesh = connect(4, "tw_d");
    session(mesh, "tw_d", kCall, 4);
    auto active = connect(5, "tw_e", nullptr, tw::ClientCapabilities{.room_games = true});
    session(active, "tw_e", kCall, 5);

    EXPECT_TRUE(tw::voice_session_active(state, active.id, kCall, session_id(5), kNow));
    // Three calls tell the conditions apart. Active passes, mesh differs from it in not having
    // declared room games, and expired is refused at the very time its relay access runs out.
    EXPECT_FALSE(tw::voice_session_active(state, mesh.id, kCall, session_id(4), kNow));  // no room games
    EXPECT_FALSE(tw::voice_session_active(state, expired.id, kCall, session_id(2), kNow));

    auto next = state.store.document();
    // Position 1 is kCall. Only tw_a is named, so the other sessions in the same room keep their
    // right to connect.
    next.lists.edit_whole(tw::LongList::rooms)[1]["overwrites"] = Json::array({deny("tw_a", "connect")});
    ASSERT_TRUE(tw::commit_change(state.store, next));
    // The receiver and the link in the session share this flag. Clearing it stands for a relay
    // that has stopped, without running one.
    receiver.available->store(false);
    tw::sweep_voice_sessions(state, kNow);

    const Json ended = {{"type", "voiceEnded"}, {"reason", "Your access to this call ended. Rejoin if relay access expired."}};
    for (auto* peer : {&denied, &expired, &in_sfu}) {
        auto got = peer->received("voiceEnded");
        ASSERT_EQ(got.size(), 1u);
        // Only the reason is compared, because the three messages carry different session ids. The
        // same text serves a withdrawn right, expired access and a lost SFU.
        EXPECT_EQ(got[0]["reason"], ended["reason"]);
        EXPECT_FALSE(state.voice.voice_sessions.contains(peer->id));
    }
    EXPECT_TRUE(state.voice.voice_sessions.contains(mesh.id));
    EXPECT_TRUE(state.voice.voice_sessions.contains(active.id));
    // The SFU link said goodbye as its session went.
    auto leave = next_request(receiver);
    // Ending the session destroyed its SFU link, and that put a "leave" for peer-3 into the queue.
    // It is there although the SFU had been marked unavailable before the sweep.
    ASSERT_TRUE(leave);
    EXPECT_EQ(leave->request()["op"], "leave");
    EXPECT_EQ(leave->request()["peer"], "peer-3");
}

// After its first look the sweep looks only at what happened since: each
// way a session can come to its end is still seen, and a session nothing
// happened to goes on.
TEST_F(VoiceSessions, LaterSweepsSeeEveryWayASessionEnds) {
    auto [sfu, receiver] = tw::new_sfu_channel(true);
    auto stays = connect(1, "tw_a");
    session(stays, "tw_a", kCall, 1);
    auto dropped = connect(2, "tw_b");
    session(dropped, "tw_b", kCall, 2);
    auto in_sfu = connect(3, "tw_c");
    session(in_sfu, "tw_c", kBig, 3).sfu.emplace(sfu, "peer-3", session_id(3), 0);
    auto denied = connect(4, "tw_d");
    session(denied, "tw_d", kCall, 4);
    // The first look covers the four sessions placed so far. None has a reason to end, so all four
    // remain, and from here on the later sweeps must notice each change by themselves.
    tw::sweep_voice_sessions(state, kNow);
    ASSERT_EQ(state.voice.voice_sessions.size(), 4u);

    // Relay access issued after the first look, and a connection that
    // closed: each ends when its time comes, not before.
    auto expiring = connect(5, "tw_e");
    session(expiring, "tw_e", kCall, 5).ice_expires_at = kNow + 10;
    // The session was placed in the table by hand, after the first look. This call is what brings
    // it to the sweep's attention, including the expiry set on the line before, so it has to come
    // after that field is filled in.
    tw::note_voice_session(state, expiring.id);
    auto closing = connect(6, "tw_f");
    session(closing, "tw_f", kCall, 6);
    tw::note_voice_session(state, closing.id);
    state.realtime.connections.erase(closing.id);
    tw::voice_connection_closed(state, closing.id, kNow);
    // At kNow + 9 neither has reached its time. One millisecond later the relay access ends and
    // that session goes, while the closed connection still has most of its 75,000 ms left.
    tw::sweep_voice_sessions(state, kNow + 9);
    EXPECT_TRUE(state.voice.voice_sessions.contains(expiring.id));
    EXPECT_TRUE(state.voice.voice_sessions.contains(closing.id));
    tw::sweep_voice_sessions(state, kNow + 10);
    EXPECT_FALSE(state.voice.voice_sessions.contains(expiring.id));
    EXPECT_TRUE(state.voice.voice_sessions.contains(closing.id));
    tw::sweep_voice_sessions(state, kNow + 75'000);
    EXPECT_FALSE(state.voice.voice_sessions.contains(closing.id));

    // A connection gone from the table without a close of its own.
    state.realtime.connections.erase(dropped.id);
    // No grace applies here. voice_connection_closed() was not called, so the session has no
    // disconnection time to count from, and the next sweep removes it at once.
    tw::sweep_voice_sessions(state, kNow + 75'000);
    EXPECT_FALSE(state.voice.voice_sessions.contains(dropped.id));

    // The SFU gone.
    receiver.available->store(false);
    tw::sweep_voice_sessions(state, kNow + 75'000);
    EXPECT_FALSE(state.voice.voice_sessions.contains(in_sfu.id));

    // A right withdrawn.
    auto next = state.store.document();
    // Position 1 is kCall, where tw_a stays in the same room. The new document makes the sweep
    // look at rights again, and just the member it names loses the session.
    next.lists.edit_whole(tw::LongList::rooms)[1]["overwrites"] = Json::array({deny("tw_d", "connect")});
    ASSERT_TRUE(tw::commit_change(state.store, next));
    tw::sweep_voice_sessions(state, kNow + 75'000);
    EXPECT_FALSE(state.voice.voice_sessions.contains(denied.id));

    // Six sessions were placed in all: four before the first look and two after it. Five ended,
    // each in its own way, and the one nothing happened to is left.
    EXPECT_EQ(state.voice.voice_sessions.size(), 1u);
    EXPECT_TRUE(state.voice.voice_sessions.contains(stays.id));
    // Told, but for the connection that is gone.
    EXPECT_TRUE(dropped.received("voiceEnded").empty());
    for (auto* peer : {&expiring, &in_sfu, &denied}) {
        // The first byte of the id is the number given to connect(), so a failure in this loop
        // shows which peer it was.
        SCOPED_TRACE(peer->id[0]);
        EXPECT_EQ(peer->received("voiceEnded").size(), 1u);
    }
    EXPECT_TRUE(stays.received("voiceEnded").empty());
}

// The two pushes, compared whole.
TEST_F(VoiceSessions, StateAndPresenceShapes) {
    // Here the member and the device have different ids, which shows which one each message uses:
    // participants list tw_a_phone, while presence lists tw_a.
    auto a = connect(1, "tw_a", Json{{"id", "tw_a_phone"}});
    auto b = connect(2, "tw_b", nullptr, tw::ClientCapabilities{.large_voice = true});
    auto blind = connect(3, "tw_blind");
    auto out = connect(4, "tw_out");
    auto& sa = session(a, "tw_a", kHidden, 1, "tw_a_phone");
    // Only `deafened` is set, but the presence below expects tw_a as muted too: someone who is
    // deafened is shown as muted. tw_b, who is only muted, is shown with deafened false.
    sa.deafened = true;
    sa.ice_expires_at = kNow + 1000;
    sa.trickle_ice = true;
    auto& sb = session(b, "tw_b", kHidden, 2);
    sb.muted = true;
    auto pending = connect(5, "tw_c");
    // An unfinished join is invisible in both directions: this peer gets no voice state, and
    // neither the participants nor the presence of the room counts it, so both have two entries.
    session(pending, "tw_c", kHidden, 3).joined = false;

    tw::broadcast_voice_state(state, kNow);
    const auto to_a = a.received();
    const auto state_a = of_type(to_a, "voiceState");
    ASSERT_EQ(state_a.size(), 1u);
    Json participants = state_a[0]["participants"];
    // The order of participants is not part of what is promised, so they are sorted before
    // comparing. The remaining fields are then compared as a whole, which also catches a field
    // that should not be there.
    std::sort(participants.begin(), participants.end(),
              [](const Json& x, const Json& y) { return x["sessionId"] < y["sessionId"]; });
    EXPECT_EQ(participants, Json::array({{{"userId", "tw_a_phone"}, {"sessionId", session_id(1)}, {"trickleIce", true}, {"slot", nullptr}},
                                         {{"userId", "tw_b"}, {"sessionId", session_id(2)}, {"trickleIce", false}, {"slot", nullptr}}}));
    Json without = state_a[0];
    without.erase("participants");
    EXPECT_EQ(without, (Json{{"type", "voiceState"},
                             {"room", kHidden},
                             {"sessionId", session_id(1)},
                             {"iceServers", {{{"urls", {"stun:stun.example"}}}}},
                             {"relayProvider", "server"},
                             {"transport", "mesh"},
                             {"iceExpiresAt", kNow + 1000}}));
    // A session without relay expiry leaves the field out instead of sending null. This call also
    // empties the rest of b's queue.
    EXPECT_FALSE(b.received("voiceState")[0].contains("iceExpiresAt"));
    EXPECT_TRUE(pending.received("voiceState").empty());
    EXPECT_TRUE(out.received().empty());

    const auto presence = blind.received("voicePresence");
    // The member who may not see kHidden gets no entry for it at all, not an empty one. The two
    // rooms it may see are listed although nobody is in them, and the chat room does not appear.
    ASSERT_EQ(presence.size(), 1u);
    EXPECT_EQ(presence[0], (Json{{"type", "voicePresence"},
                                 {"serverId", twtest::kServerTestCommunityId},
                                 {"rooms",
                                  {{{"roomId", kCall}, {"states", Json::array()}, {"userIds", Json::array()}},
                                   {{"roomId", kBig}, {"states", Json::array()}, {"userIds", Json::array()}}}}}));
    const auto seen = of_type(to_a, "voicePresence");
    ASSERT_EQ(seen.size(), 1u);
    Json hidden = seen[0]["rooms"][2];
    ASSERT_EQ(hidden["roomId"], kHidden);
    std::sort(hidden["states"].begin(), hidden["states"].end(),
              [](const Json& x, const Json& y) { return x["userId"] < y["userId"]; });
    EXPECT_EQ(hidden["states"], Json::array({{{"userId", "tw_a"}, {"muted", true}, {"deafened", true}},
                                             {{"userId", "tw_b"}, {"muted", true}, {"deafened", false}}}));
    EXPECT_EQ(hidden["userIds"].size(), 2u);

    // Past its relay expiry a session leaves the presence, not the
    // participants.
    b.received();
    // Exactly the expiry of tw_a's relay access. The state still has both participants, as no
    // sweep has run, but presence drops tw_a and keeps tw_b. The indexes used below rely on the
    // state being sent before the presence.
    tw::broadcast_voice_state(state, kNow + 1000);
    const auto later = b.received();
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ(later[0]["participants"].size(), 2u);
    EXPECT_EQ(later[1]["rooms"][2]["userIds"], Json::array({"tw_b"}));
}

TEST_F(VoiceSessions, PresenceCapsAtSixWithoutLargeVoice) {
    // The two viewers get ids 100 and 101, clear of the ids 1 to 10 that the loop gives to tw_c
    // through tw_l. Both see the same ten participants, and the number shown depends on what the
    // viewer declared: six without large voice, ten with it.
    auto small = connect(100, "tw_a");
    auto large = connect(101, "tw_b", nullptr, tw::ClientCapabilities{.large_voice = true});
    for (int i = 0; i < 10; ++i) {
        auto p = connect(static_cast<std::uint8_t>(i + 1), std::string("tw_") + static_cast<char>('c' + i));
        session(p, std::string("tw_") + static_cast<char>('c' + i), kBig, i + 1);
    }
    tw::broadcast_voice_presence(state, kNow);
    const Json small_room = small.received("voicePresence")[0]["rooms"][1];
    const Json large_room = large.received("voicePresence")[0]["rooms"][1];
    EXPECT_EQ(small_room["states"].size(), 6u);
    EXPECT_EQ(small_room["userIds"].size(), 6u);
    EXPECT_EQ(large_room["states"].size(), 10u);
    EXPECT_EQ(large_room["userIds"].size(), 10u);
}

// The broadcasts keep answers about rights and the texts of sessions from
// one call to the next. After every change of the document (through either
// way of writing it), of a viewer's capabilities or of a session, what they
// send equals what a server that kept nothing sends, and every text is the
// compact form of its value.
TEST_F(VoiceSessions, KeptAnswersFollowEveryChange) {
    // The viewer has no session and no large voice, so it receives presence alone and sees at most
    // six people per room. The caller below has both a session and large voice. In the checks,
    // got[0] belongs to the viewer and got[1] to the caller.
    auto viewer = connect(1, "tw_a");
    std::vector<Peer> big;
    for (int i = 0; i < 9; ++i) {
        const std::string user = std::string("tw_") + static_cast<char>('c' + i);
        big.push_back(connect(static_cast<std::uint8_t>(10 + i), user));
        session(big.back(), user, kBig, i + 1);
    }
    auto caller = connect(30, "tw_b", nullptr, tw::ClientCapabilities{.large_voice = true});
    session(caller, "tw_b", kHidden, 30);

    std::vector<Peer*> everyone = {&viewer, &caller};
    // Pointers into `big` are taken once it is full. Adding another peer after this point could
    // move its elements and leave the pointers dangling.
    for (auto& p : big) everyone.push_back(&p);
    // Every peer's texts of one broadcast, checked for their form.
    const auto pushes = [&] {
        // Sends one broadcast and drains every peer's queue, giving the texts by peer in the order
        // of `everyone`. Because nothing is left behind, two calls in a row can be compared with
        // each other directly.
        tw::broadcast_voice_state(state, kNow);
        state.outbox->hand_over();
        std::vector<std::vector<std::string>> texts;
        for (Peer* p : everyone) {
            texts.emplace_back();
            while (auto message = p->sender.queue->try_pop()) {
                std::string text = std::get<tw::OutboundText>(*message).text->flat();
                // Parsing a text and writing it compactly must give the same bytes. A text put
                // together from kept pieces would differ here if a separator or the order of its
                // keys were off.
                EXPECT_EQ(text, tw::json_compact(Json::parse(text)));
                texts.back().push_back(std::move(text));
            }
        }
        return texts;
    };
    const auto forget = [&] {
        // Clears what the broadcasts keep between calls, so that the next one works everything out
        // again. Anything new that is kept has to be cleared here as well, or the comparison below
        // would set a kept answer against itself.
        state.voice.rights_version = 0;
        state.voice.presence = {};
        state.voice.session_rights.clear();
        state.voice.state_texts.clear();
    };
    const auto commit = [&](const std::function<void(Json&)>& change) {
        auto next = state.store.document();
        twtest::edit_whole(next, change);
        ASSERT_TRUE(tw::commit_change(state.store, next));
    };
    // Three results are told apart: the room's entry, null when there is a presence without that
    // room, and a string when no presence came at all. A check for null therefore proves that the
    // room was hidden, not that the message was missing.
    const auto room_of = [](const std::vector<std::string>& texts, const std::string& room) {
        for (const auto& text : texts) {
            const Json message = Json::parse(text);
            if (message["type"] != "voicePresence") continue;
            for (const Json& r : message["rooms"])
                if (r["roomId"] == room) return r;
            return Json();
        }
        return Json("no presence");
    };
    const auto lists = [](const Json& room, const std::string& user) {
        return std::find(room["userIds"].begin(), room["userIds"].end(), user) != room["userIds"].end();
    };

    struct Case {
        const char* change;
        std::function<void()> apply;
        std::function<void(const std::vector<std::vector<std::string>>&)> check;
    };
    const std::vector<Case> cases = {
        {"viewChannel withdrawn from the viewer", [&] {
             // Appended, because kHidden already has the overwrite against tw_blind, which must
             // stay. The next case sets the whole list, since kBig starts without one.
             commit([](Json& d) { d["rooms"][3]["overwrites"].push_back(deny("tw_a", "viewChannel")); });
         },
         [&](const auto& got) {
             EXPECT_TRUE(room_of(got[0], kHidden).is_null());
             EXPECT_TRUE(lists(room_of(got[1], kHidden), "tw_b"));
         }},
        {"connect withdrawn from a participant", [&] {
             commit([](Json& d) { d["rooms"][2]["overwrites"] = Json::array({deny("tw_c", "connect")}); });
         },
         [&](const auto& got) {
             EXPECT_FALSE(lists(room_of(got[1], kBig), "tw_c"));
             // Nine joined the room, so one fewer is eight. The participant leaves the presence as
             // soon as the right is gone, before any sweep has ended the session.
             EXPECT_EQ(room_of(got[1], kBig)["userIds"].size(), 8u);
             tw::sweep_voice_sessions(state, kNow);
             EXPECT_EQ(big[0].received("voiceEnded").size(), 1u);
             EXPECT_FALSE(state.voice.voice_sessions.contains(big[0].id));
             // The sweep above sent messages of its own. They are thrown away here, because the
             // next case compares two broadcasts, and leftovers would show up in the first but not
             // in the second.
             for (Peer* p : everyone) p->received();
         }},
        {"a participant's member record removed", [&] {
             commit([](Json& d) {
                 auto& members = d["members"];
                 members.erase(std::remove(members.begin(), members.end(), member("tw_d")), members.end());
             });
         },
         [&](const auto& got) {
             EXPECT_FALSE(lists(room_of(got[1], kBig), "tw_d"));
             // Eight becomes seven for the caller, who has large voice. The viewer still sees six,
             // the most it is shown without it.
             EXPECT_EQ(room_of(got[1], kBig)["userIds"].size(), 7u);
             EXPECT_EQ(room_of(got[0], kBig)["userIds"].size(), 6u);
         }},
        {"largeVoice declared by the viewer",
         [&] {
             // As a "clientCapabilities" declaring it does.
             state.realtime.connections.at(viewer.id).capabilities.large_voice = true;
             // The capability was changed in place through at(), so the table is told separately
             // that this entry is different. The viewer's list then grows from six to all seven
             // participants.
             state.realtime.connections.touch(viewer.id);
         },
         [&](const auto& got) { EXPECT_EQ(room_of(got[0], kBig)["userIds"].size(), 7u); }},
        {"a session replaced on its connection", [&] {
             // The connection stays the same while its session goes from number 30 to number 31. A
             // kept text looked up by connection alone would still show the old session's id and
             // servers.
             auto& next = session(caller, "tw_b", kHidden, 31);
             next.ice_servers = {Json{{"urls", {"turn:relay.example"}}, {"username", "u"}, {"credential", "c"}}};
             next.ice_expires_at = kNow + 5000;
         },
         [&](const auto& got) {
             const Json own = Json::parse(got[1][0]);
             EXPECT_EQ(own["sessionId"], session_id(31));
             EXPECT_EQ(own["iceServers"][0]["urls"], Json::array({"turn:relay.example"}));
             EXPECT_EQ(own["iceExpiresAt"], kNow + 5000);
         }},
        {"the viewer's approval revoked in the state row alone", [&] {
             ASSERT_TRUE(twtest::commit_state(state.store, [](Json& d) -> tw::Result<void> {
                 d["access"]["approved"]["tw_a"] = false;
                 return {};
             }));
         },
         [&](const auto& got) {
             // Without approval the viewer gets nothing, not even an empty presence. The caller,
             // whose approval was not touched, still gets its messages.
             EXPECT_TRUE(got[0].empty());
             EXPECT_FALSE(got[1].empty());
         }},
    };

    // This first broadcast is there to fill what is kept, and its result is not needed. Without it
    // the first case would start with nothing kept and could not show a stale answer.
    pushes();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        c.apply();
        // The broadcast straight after the change uses whatever was kept. The one after forget()
        // has nothing to draw on, so a difference between them means that a kept answer outlived
        // the change. The changes add up: each case starts from the state the one before it left.
        const auto kept = pushes();
        forget();
        EXPECT_EQ(kept, pushes());
        c.check(kept);
    }
}

}  // namespace

namespace {

const std::string kRequest = "0e0e0e0e-0000-4000-8000-000000000001";

// Follows JSON merge patch, where null removes a key instead of storing null. A test that needs a
// field to be null has to assign it, as the one for the deafen state does.
Json patched(Json base, const Json& patch) {
    base.merge_patch(patch);
    return base;
}
const std::string kKeyA = "a-public-key";

// The handler on a real runtime, the tables looked at between messages.
class VoiceCommands : public testing::Test {
protected:
    // Runs before the members are destroyed, so tasks on the runtime are stopped while the context
    // and the relay settings they use still exist.
    ~VoiceCommands() override { runtime->shutdown(); }

    // Built before the context, whose blocking work (the relay's key
    // requests among it) runs on its pool: its end waits for that work
    // before its threads and executors go.
    std::unique_ptr<tw::Runtime> runtime = std::move(*tw::Runtime::build(2));
    twtest::TempDir dir;
    std::shared_ptr<tw::IceProvider> ice = std::make_shared<tw::IceProvider>();
    std::shared_ptr<tw::ServerContext> context =
        twtest::make_context(dir.path(), Json::object(), ice, document(), tw::steady_monotonic_clock(),
                             tw::system_wall_clock(), runtime->blocking());
    // Stands still unless a test advances it, so rate windows fill and reopen at exact counts. It
    // is passed with each message; the context itself was given the real clocks.
    twtest::ManualWallClock clock{std::chrono::milliseconds(kNow)};

    template <class F>
    auto locked(F f) {
        // Takes the lock without waiting, so it is for moments when no handler or relay-access
        // task holds it, such as after settled(). The lock is let go when `f` has returned, so `f`
        // should return a value and not a reference into the state.
        auto guard = context->server_state.try_lock();
        EXPECT_TRUE(guard);
        return f(**guard);
    }

    // Registers the connection with a public key made from the user's id. send() builds the same
    // key, and signals and key announcements are checked against it. `outbox` stays null, because
    // messages are handed over when the handler releases the lock.
    Peer connect(std::uint8_t n, const std::string& user, tw::ClientCapabilities caps = {}) {
        Peer p{tw::Id16{n}};
        locked([&](tw::ServerState& state) {
            state.realtime.connections.emplace(
                p.id, tw::ConnectionEntry{Json{{"id", user}, {"publicKey", "key-" + user}}, p.sender, true, caps});
            return 0;
        });
        EXPECT_TRUE(tw::charge_request(*context->account_limiter, user, tw::RateClass::voice_join));
        return p;
    }

    // Returns when the handler has finished, which is not when a join has: the relay-access task
    // it starts may still be running. Tests that need the result of the join call settled() next.
    tw::Result<void> send(const Peer& p, const std::string& user, Json message) {
        const Json identity = {{"id", user}, {"publicKey", "key-" + user}};
        return twtest::run_on<tw::Result<void>>(*runtime, [&]() {
            return tw::handle_voice_message(context, p.id, identity, message, clock);
        });
    }
    // Success becomes the text "ok", so one comparison covers both outcomes and a failure prints
    // the actual message.
    std::string error(const Peer& p, const std::string& user, Json message) {
        auto r = send(p, user, std::move(message));
        return r ? std::string("ok") : r.error().message;
    }

    Json join(const std::string& room, int n, Json extra = Json::object()) {
        Json m = {{"type", "voiceJoin"}, {"roomId", room}, {"sessionId", session_id(n)}, {"requestId", kRequest}};
        // Fields in `extra` replace those above or are added to them. Unlike in patched(), a null
        // would be stored as null here.
        for (auto& [k, v] : extra.items()) m[k] = v;
        return m;
    }

    // Waits until the member's relay-access task has ended: it gives back
    // the account's in-flight slot last.
    bool settled(const std::string& user) {
        // The slot taken as a probe is given back as soon as its value goes out of scope, so the
        // next join of the same member finds it free. This holds for failed joins too, because the
        // slot comes back either way.
        return twtest::eventually([&] { return tw::try_acquire_inflight(context->account_limiter, user); });
    }
    bool joined(const Peer& p) {
        return locked([&](tw::ServerState& state) {
            // A session that is in the table but still waiting for relay access counts as not
            // joined, the same as no session.
            auto it = state.voice.voice_sessions.find(p.id);
            return it != state.voice.voice_sessions.end() && it->second.joined;
        });
    }
};

TEST_F(VoiceCommands, CommonChecksAndPreparation) {
    auto a = connect(1, "tw_a");
    auto out = connect(2, "tw_out");
    EXPECT_EQ(error(a, "tw_a", {{"type", "voiceLeave"}, {"sessionId", "nope"}}).substr(0, 7), "invalid");
    // Leaving a session that does not exist is answered with success, so a client may repeat a
    // leave. The id must still be well formed, as the line before shows.
    EXPECT_EQ(error(a, "tw_a", {{"type", "voiceLeave"}, {"sessionId", session_id(9)}}), "ok");
    EXPECT_EQ(error(out, "tw_out", join(kCall, 1)), "Server password required");
    // Connection 77 was never put into the table. The user is approved, so it is the missing
    // connection that refuses the join.
    EXPECT_EQ(error(Peer{tw::Id16{77}}, "tw_a", join(kCall, 1)), "This connection was removed from the server");
    // A chat room and a room that does not exist give the same answer, so the reply does not
    // reveal which of the two it was.
    EXPECT_EQ(error(a, "tw_a", join(kChat, 1)), "Connect permission required");
    EXPECT_EQ(error(a, "tw_a", join("7b1e0c2a-0000-4000-8000-0000000000ff", 1)), "Connect permission required");
    EXPECT_EQ(error(a, "tw_a", {{"type", "voiceDance"}, {"roomId", kCall}, {"sessionId", session_id(1)}}),
              "Invalid voice command");
    EXPECT_NE(error(a, "tw_a", join(kCall, 1, {{"requestId", 5}})), "ok");

    const Json prepare = {{"type", "voicePrepare"}, {"roomId", kCall}, {"sessionId", session_id(1)}, {"requestId", kRequest}};
    // Ten preparations fit in one window and the eleventh is refused without a "voicePrepared" of
    // its own, which is why exactly ten are received. Once the clock has moved on by 10 seconds
    // the next one is accepted.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(error(a, "tw_a", prepare), "ok");
    EXPECT_EQ(error(a, "tw_a", prepare), "Too many voice preparation requests");
    const auto prepared = a.received("voicePrepared");
    ASSERT_EQ(prepared.size(), 10u);
    EXPECT_EQ(prepared[0], (Json{{"type", "voicePrepared"}, {"requestId", kRequest}, {"roomId", kCall},
                                 {"sessionId", session_id(1)}, {"relayAvailable", false}}));
    clock.advance(std::chrono::milliseconds(10'000));
    EXPECT_EQ(error(a, "tw_a", prepare), "ok");
}

// Joins (and leaves) that queue for the lock together may be told by one
// broadcast after the last of them, but none is left untold: each joiner's
// newest state lists every one of them, each one's newest presence shows
// nobody once they have all left, and nothing stays owed.
TEST_F(VoiceCommands, EveryJoinAndLeaveOfABurstIsToldEvenWhenTheyAreToldTogether) {
    // Six is the most a mesh room takes from clients that have not declared large voice, and these
    // peers declare nothing. A seventh joiner would be refused instead of waiting with the rest.
    constexpr int kJoiners = 6;
    ice->static_servers = {Json{{"urls", {"stun:stun.example"}}}};
    std::vector<Peer> peers;
    std::vector<std::string> users;
    for (int i = 0; i < kJoiners; ++i) {
        users.push_back(std::string("tw_") + static_cast<char>('a' + i));
        peers.push_back(connect(static_cast<std::uint8_t>(i + 1), users.back()));
    }
    // Counted from coroutines on the runtime's threads, hence atomic. It is not reset between the
    // two halves: it reaches 6 after the joins and 12 after the leaves.
    std::atomic<int> answered{0};
    // Everything the joins use is a parameter: a coroutine outlives the
    // closure that started it.
    auto one = [](std::shared_ptr<tw::ServerContext> context, tw::Id16 id, Json identity, Json message,
                  const tw::WallClock& clock, std::atomic<int>& answered) -> boost::asio::awaitable<void> {
        // The expectation runs inside the coroutine, so a refused join is reported with its
        // identity. The counter goes up even then, and the wait below ends instead of running into
        // its time limit.
        const auto result = co_await tw::handle_voice_message(context, id, identity, message, clock);
        EXPECT_TRUE(result) << identity;
        ++answered;
    };
    // A holder that tells nobody anything, queued behind the changes: the
    // last of them cannot count on being the last holder.
    auto bystander = [](std::shared_ptr<tw::ServerContext> context) -> boost::asio::awaitable<void> {
        auto guard = co_await context->server_state.lock();
    };
    {
        // The joins wait behind this holder, so they find each other waiting.
        auto held = context->server_state.try_lock();
        // Held on the test's own thread while the coroutines start and line up for the lock. The
        // end of this block releases it, and they then follow one another.
        ASSERT_TRUE(held);
        for (int i = 0; i < kJoiners; ++i) {
            const Json identity = {{"id", users[i]}, {"publicKey", "key-" + users[i]}};
            boost::asio::co_spawn(runtime->io(), one(context, peers[i].id, identity, join(kCall, i + 1), clock, answered),
                                  boost::asio::detached);
        }
        boost::asio::co_spawn(runtime->io(), bystander(context), boost::asio::detached);
    }
    ASSERT_TRUE(twtest::eventually([&] { return answered >= kJoiners; }));
    ASSERT_EQ(answered, kJoiners);
    // A broadcast still owed runs behind the joins; the lock is free after it.
    ASSERT_TRUE(twtest::eventually([&] {
        auto guard = context->server_state.try_lock();
        return guard && !(*guard)->voice.broadcast_owed;
    }));
    // The lock is free once its last holder let it go, which may still be
    // handing the broadcast's messages over: each peer's are waited for.
    std::vector<std::vector<Json>> told(kJoiners);
    const auto newest = [&](int i, const std::string& type) {
        // Reading empties the queue, so each poll adds what it found to `told`, and the newest
        // message is looked up in everything so far. Otherwise a message taken by one poll would
        // be lost to the next.
        for (auto& message : peers[i].received()) told[i].push_back(std::move(message));
        const auto all = of_type(told[i], type);
        return all.empty() ? Json() : all.back();
    };
    for (int i = 0; i < kJoiners; ++i) {
        ASSERT_TRUE(twtest::eventually([&] {
            // Before any state has arrived newest() gives null, whose "participants" has size 0,
            // so the wait simply goes on. It ends when the last state lists all six.
            return newest(i, "voiceState")["participants"].size() == static_cast<std::size_t>(kJoiners);
        })) << i << " " << Json(told[i]).dump();
        EXPECT_EQ(newest(i, "voiceState")["sessionId"], session_id(i + 1)) << i;
    }

    // Their leaves, queued together the same way, leave nobody shown in
    // the call.
    {
        auto held = context->server_state.try_lock();
        ASSERT_TRUE(held);
        for (int i = 0; i < kJoiners; ++i) {
            const Json identity = {{"id", users[i]}, {"publicKey", "key-" + users[i]}};
            const Json leave = {{"type", "voiceLeave"}, {"sessionId", session_id(i + 1)}};
            boost::asio::co_spawn(runtime->io(), one(context, peers[i].id, identity, leave, clock, answered),
                                  boost::asio::detached);
        }
        boost::asio::co_spawn(runtime->io(), bystander(context), boost::asio::detached);
    }
    ASSERT_TRUE(twtest::eventually([&] { return answered >= 2 * kJoiners; }));
    ASSERT_EQ(answered, 2 * kJoiners);
    ASSERT_TRUE(twtest::eventually([&] {
        // This time an empty session table is waited for as well: every leave has to be carried
        // out and the broadcast it owed sent before presence is examined.
        auto guard = context->server_state.try_lock();
        return guard && !(*guard)->voice.broadcast_owed && (*guard)->voice.voice_sessions.empty();
    }));
    for (int i = 0; i < kJoiners; ++i)
        EXPECT_TRUE(twtest::eventually([&] {
            // Position 0 of the presence is kCall. Earlier messages in `told` still show people
            // there, so the newest one must have been sent after the last leave.
            return newest(i, "voicePresence")["rooms"][0]["states"] == Json::array();
        })) << i << " " << Json(told[i]).dump();
}

TEST_F(VoiceCommands, JoinStatusSignalAndLeave) {
    ice->static_servers = {Json{{"urls", {"stun:stun.example"}}}};
    auto a = connect(1, "tw_a");
    auto b = connect(2, "tw_b");
    const Json status = {{"type", "voiceStatus"}, {"roomId", kCall}, {"sessionId", session_id(1)}, {"muted", true}, {"deafened", false}};
    EXPECT_EQ(error(a, "tw_a", status), "Join the call first");
    ASSERT_EQ(error(a, "tw_a", join(kCall, 1, {{"trickleIce", true}})), "ok");
    // An "ok" for a join means that it was accepted. The session becomes joined in the task that
    // follows, so the test waits for that task before relying on it.
    ASSERT_TRUE(settled("tw_a"));
    ASSERT_TRUE(joined(a));
    ASSERT_EQ(error(b, "tw_b", join(kCall, 2)), "ok");
    ASSERT_TRUE(settled("tw_b"));
    EXPECT_EQ(error(a, "tw_a", join(kCall, 3)), "Leave your current call first");
    const auto states = b.received("voiceState");
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back()["iceServers"], Json::array({{{"urls", {"stun:stun.example"}}}}));
    EXPECT_FALSE(states.back().contains("iceExpiresAt"));
    EXPECT_EQ(states.back()["participants"].size(), 2u);
    a.received();

    // Status: checked, counted, pushed only on a change.
    const Json bad_mute = patched(status, {{"muted", "yes"}});
    EXPECT_EQ(error(a, "tw_a", bad_mute), "Invalid mute state");
    Json bad_deafen = status;
    // Assigned, because patched() would remove the key for a null and the test would then be about
    // a missing field.
    bad_deafen["deafened"] = nullptr;
    EXPECT_EQ(error(a, "tw_a", bad_deafen), "Invalid deafen state");
    Json other_session = status;
    other_session["sessionId"] = session_id(5);
    EXPECT_EQ(error(a, "tw_a", other_session), "Call session changed");
    EXPECT_EQ(error(a, "tw_a", status), "ok");
    // The first accepted status changes `muted`, so b is told once. The same status again is
    // accepted but sends nothing.
    EXPECT_EQ(b.received("voicePresence").size(), 1u);
    EXPECT_EQ(error(a, "tw_a", status), "ok");
    EXPECT_TRUE(b.received("voicePresence").empty());
    // Thirty accepted updates fill the window: the two above and 28 from this loop. The four
    // refused ones before them did not count, or the limit would have been met earlier.
    for (int i = 2; i < 30; ++i) EXPECT_EQ(error(a, "tw_a", status), "ok");
    EXPECT_EQ(error(a, "tw_a", status), "Too many voice status updates");

    // Signals go to the one target, with the sender's device added.
    const std::string signature = tw::base64_encode(std::string(64, 's'));
    const Json signal = {{"type", "voiceSignal"}, {"roomId", kCall}, {"sessionId", session_id(1)},
                         {"targetId", "tw_b"}, {"targetSessionId", session_id(2)}, {"payload", "offer"},
                         {"publicKey", "key-tw_a"}, {"signature", signature}};
    ASSERT_EQ(error(a, "tw_a", signal), "ok");
    EXPECT_EQ(b.received("voiceSignal"),
              std::vector<Json>({{{"type", "voiceSignal"}, {"roomId", kCall}, {"sessionId", session_id(1)},
                                  {"senderId", "tw_a"}, {"targetId", "tw_b"}, {"targetSessionId", session_id(2)},
                                  {"payload", "offer"}, {"publicKey", "key-tw_a"}, {"signature", signature}}}));
    struct Case {
        Json patch;
        std::string error;
    };
    // Each case changes one field of the signal that was just accepted, so the error can only come
    // from that field. The last one asks for a key announcement, which belongs to SFU rooms and is
    // refused in this mesh room.
    for (const auto& c : std::vector<Case>{
             {{{"publicKey", "key-tw_b"}}, "Voice identity mismatch"},
             {{{"payload", ""}}, "Invalid voice payload"},
             {{{"payload", std::string(60'001, 'p')}}, "Invalid voice payload"},
             {{{"signature", tw::base64_encode(std::string(63, 's'))}}, "Invalid voice signature"},
             {{{"signature", tw::base64_encode(std::string(65, 's'))}}, "Invalid voice signature"},
             {{{"targetSessionId", session_id(7)}}, "Call participant has left"},
             {{{"targetId", "tw_c"}}, "Call participant has left"},
             {{{"type", "voiceKey"}}, "Invalid SFU key announcement"},
         }) {
        EXPECT_EQ(error(a, "tw_a", patched(signal, c.patch)), c.error) << c.patch;
    }
    const Json bad_base64 = patched(signal, {{"signature", "!!!!"}});
    EXPECT_NE(error(a, "tw_a", bad_base64), "ok");
    // The accepted signal was read above, so anything found here would have come from one of the
    // refused ones.
    EXPECT_TRUE(b.received("voiceSignal").empty());

    // Leaving always succeeds; the other side sees the change.
    EXPECT_EQ(error(a, "tw_a", {{"type", "voiceLeave"}, {"sessionId", session_id(8)}}), "ok");
    EXPECT_TRUE(joined(a));
    EXPECT_EQ(error(a, "tw_a", {{"type", "voiceLeave"}, {"sessionId", session_id(1)}}), "ok");
    EXPECT_FALSE(joined(a));
    EXPECT_EQ(b.received("voiceState").back()["participants"].size(), 1u);
}

TEST_F(VoiceCommands, RoomKindsAndPlaces) {
    // Six in a mesh room: a seventh only when everyone knows large rooms.
    std::vector<Peer> peers;
    // Only the first, tw_a, joins without large voice. Six places are open to such clients, so all
    // six joins succeed.
    for (int i = 0; i < 6; ++i) {
        peers.push_back(connect(static_cast<std::uint8_t>(i + 1), std::string("tw_") + static_cast<char>('a' + i),
                                tw::ClientCapabilities{.large_voice = i != 0}));
        ASSERT_EQ(error(peers.back(), std::string("tw_") + static_cast<char>('a' + i), join(kCall, i + 1)), "ok");
        ASSERT_TRUE(settled(std::string("tw_") + static_cast<char>('a' + i)));
    }
    auto g = connect(7, "tw_g", tw::ClientCapabilities{.large_voice = true});
    // The newcomer itself declares large voice. It is tw_a, already in the room, who stands in the
    // way of a seventh place.
    EXPECT_EQ(error(g, "tw_g", join(kCall, 7)), "Update older participants' clients to use more than six video-room places");
    ASSERT_EQ(error(peers[0], "tw_a", {{"type", "voiceLeave"}, {"sessionId", session_id(1)}}), "ok");
    // With tw_a gone this is the sixth place again. Everyone present now knows large rooms, so
    // what matters next is the newcomer: tw_k is refused for the seventh place and tw_j gets it.
    EXPECT_EQ(error(g, "tw_g", join(kCall, 7)), "ok");
    ASSERT_TRUE(settled("tw_g"));
    auto j = connect(10, "tw_j", tw::ClientCapabilities{.large_voice = true});
    auto k = connect(11, "tw_k");
    EXPECT_EQ(error(k, "tw_k", join(kCall, 11)), "Update older participants' clients to use more than six video-room places");
    EXPECT_EQ(error(j, "tw_j", join(kCall, 10)), "ok");
    ASSERT_TRUE(settled("tw_j"));

    // SFU rooms need the client, the encryption and the relay's SFU.
    auto h = connect(8, "tw_h");
    auto i = connect(9, "tw_i", tw::ClientCapabilities{.large_voice = true});
    // Three refusals, one for each requirement: tw_h lacks large voice, tw_i first leaves out the
    // encryption flag, and then meets both but there is no relay SFU. The last join goes to
    // kHidden, a mesh room, where the flag does no harm.
    EXPECT_EQ(error(h, "tw_h", join(kBig, 8, {{"sfuE2ee", true}})), "Update Tessellwind to join this encrypted voice-only room");
    EXPECT_EQ(error(i, "tw_i", join(kBig, 9)), "Update Tessellwind to join this encrypted voice-only room");
    EXPECT_EQ(error(i, "tw_i", join(kBig, 9, {{"sfuE2ee", true}})), "The embedded voice SFU is unavailable");
    EXPECT_EQ(error(i, "tw_i", join("7b1e0c2a-0000-4000-8000-00000000000d", 9, {{"sfuE2ee", true}})), "ok");
}

TEST_F(VoiceCommands, RelayUnavailableEndsTheJoinWithTheRequestId) {
    // A relay handle that has not been marked available. The join is accepted first and fails in
    // its task, so the client learns of it from an "error" message carrying its request id, not
    // from the handler's result.
    ice->local_relay = std::make_shared<tw::RelayHandle>();
    auto a = connect(1, "tw_a");
    ASSERT_EQ(error(a, "tw_a", join(kCall, 1)), "ok");
    ASSERT_TRUE(settled("tw_a"));
    EXPECT_EQ(a.received("error"),
              std::vector<Json>({{{"type", "error"},
                                  {"requestId", kRequest},
                                  {"error", "The voice relay could not issue access. Try joining again or contact the server host."}}}));
    EXPECT_EQ(error(a, "tw_a", {{"type", "voiceStatus"}, {"roomId", kCall}, {"sessionId", session_id(1)}, {"muted", true}, {"deafened", false}}),
              "Join the call first");
    // Ten counted joins in a minute, then the window refuses.
    for (int n = 2; n <= 10; ++n) {
        ASSERT_EQ(error(a, "tw_a", join(kCall, n)), "ok") << n;
        ASSERT_TRUE(settled("tw_a"));
    }
    EXPECT_EQ(error(a, "tw_a", join(kCall, 11)), "Too many relay access requests");
    // The window lasts 60 seconds, so the same account is accepted again at exactly that distance.
    clock.advance(std::chrono::milliseconds(60'000));
    EXPECT_EQ(error(a, "tw_a", join(kCall, 12)), "ok");
    ASSERT_TRUE(settled("tw_a"));
}

}  // namespace

namespace {

// Answers the next SFU request with `reply` (an error when it is not an
// object) and keeps what was asked.
boost::asio::awaitable<void> answer_sfu(std::shared_ptr<tw::BoundedQueue<tw::SfuRequest>> queue, Json reply, Json* asked) {
    // Takes one request and ends. If the queue is closed instead, it ends without writing to
    // `asked`.
    auto request = co_await queue->pop();
    if (!request) co_return;
    *asked = request->request();
    if (reply.is_object()) {
        // The reply takes over the request's id, so a test need not know which id the handler
        // chose. `asked` is filled before the answer is given, and is therefore ready once the
        // handler has returned.
        reply["id"] = asked->at("id");
        request->answer(std::move(reply));
    } else {
        request->answer(tw::fail(reply.get<std::string>()));
    }
}

// Adds a relay whose SFU is the test itself: the handler's requests go into the channel, and
// with_sfu() takes them out and answers. `made` is initialised before the constructor's body runs,
// which is what lets the body pass its channel to the relay.
class VoiceSfu : public VoiceCommands {
protected:
    VoiceSfu() {
        ice->local_relay = std::make_shared<tw::RelayHandle>();
        ice->local_relay->available = true;
        ice->local_relay->sfu = made.channel;
        locked([&](tw::ServerState& state) {
            auto next = state.store.document();
            // Position 2 is kBig. The audio settings given here are expected again in the request
            // the SFU receives for an offer.
            next.lists.edit_whole(tw::LongList::rooms)[2]["callQuality"] = {{"audioMode", "music"}, {"audioBitrate", 256}};
            EXPECT_TRUE(tw::commit_change(state.store, next));
            return 0;
        });
    }

    // The message handled while a stand-in SFU gives `reply` to the one
    // request it receives.
    tw::Result<void> with_sfu(const Peer& p, const std::string& user, const Json& message, const Json& reply, Json* asked) {
        // For messages that do reach the SFU. If the handler refuses a message earlier, the
        // answering coroutine keeps waiting and would take the next request, writing to an `asked`
        // that may be gone. Messages that are refused beforehand go through error() instead.
        const Json identity = {{"id", user}, {"publicKey", "key-" + user}};
        return twtest::run_on<tw::Result<void>>(*runtime, [&]() -> boost::asio::awaitable<tw::Result<void>> {
            boost::asio::co_spawn(co_await boost::asio::this_coro::executor, answer_sfu(made.receiver.queue, reply, asked),
                                  boost::asio::detached);
            co_return co_await tw::handle_voice_message(context, p.id, identity, message, clock);
        });
    }

    tw::NewSfuChannel made = tw::new_sfu_channel(true);
};

TEST_F(VoiceSfu, OfferAndCandidatesGoToTheSfu) {
    auto a = connect(1, "tw_a", tw::ClientCapabilities{.large_voice = true});
    auto b = connect(2, "tw_b", tw::ClientCapabilities{.large_voice = true});
    ASSERT_EQ(error(a, "tw_a", join(kBig, 1, {{"sfuE2ee", true}})), "ok");
    ASSERT_TRUE(settled("tw_a"));
    ASSERT_EQ(error(b, "tw_b", join(kBig, 2, {{"sfuE2ee", true}})), "ok");
    ASSERT_TRUE(settled("tw_b"));
    const auto states = a.received("voiceState");
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back()["transport"], "sfu");
    std::set<int> slots;
    // Collected in a set, since the order of participants is not fixed. Two distinct values also
    // prove that no slot was given out twice.
    for (const Json& p : states.back()["participants"]) slots.insert(p["slot"].get<int>());
    EXPECT_EQ(slots, (std::set<int>{0, 1}));

    const Json offer = {{"type", "voiceSfuOffer"}, {"roomId", kBig}, {"sessionId", session_id(1)}, {"sdp", "v=0"}};
    const Json candidate = {{"type", "voiceSfuCandidate"}, {"roomId", kBig}, {"sessionId", session_id(1)},
                            {"candidate", "candidate:1"}, {"sdpMid", nullptr}};
    EXPECT_EQ(error(a, "tw_a", candidate), "Send an SFU offer first");
    EXPECT_EQ(error(a, "tw_a", patched(offer, {{"sdp", ""}})), "Invalid SFU offer");
    EXPECT_EQ(error(a, "tw_a", patched(offer, {{"sdp", std::string(200'001, 'x')}})), "Invalid SFU offer");
    EXPECT_EQ(error(a, "tw_a", patched(offer, {{"sessionId", session_id(9)}})), "Call session changed");

    Json asked;
    ASSERT_TRUE(with_sfu(a, "tw_a", offer, {{"ok", true}, {"sdp", "v=answer"}}, &asked));
    // The id and the slot are copied from the request itself and so are not checked here.
    // Everything else must match, including the audio settings of the room, and no further field
    // may be present.
    Json expected_join = {{"id", asked["id"]}, {"op", "join"}, {"peer", tw::uuid_text(a.id)}, {"session", session_id(1)},
                          {"room", kBig}, {"slot", asked["slot"]}, {"sdp", "v=0"}, {"audioMode", "music"}, {"audioBitrate", 256}};
    EXPECT_EQ(asked, expected_join);
    EXPECT_EQ(a.received("voiceSfuAnswer"),
              std::vector<Json>({{{"type", "voiceSfuAnswer"}, {"roomId", kBig}, {"sessionId", session_id(1)}, {"sdp", "v=answer"}}}));

    // Candidates, once an offer was accepted.
    ASSERT_TRUE(with_sfu(a, "tw_a", candidate, {{"ok", true}}, &asked));
    EXPECT_EQ(asked, (Json{{"id", asked["id"]}, {"op", "candidate"}, {"peer", tw::uuid_text(a.id)},
                           {"session", session_id(1)}, {"candidate", "candidate:1"}, {"sdpMid", nullptr}}));
    EXPECT_EQ(error(a, "tw_a", patched(candidate, {{"sdpMid", 5}})), "Invalid SFU candidate");
    EXPECT_EQ(error(a, "tw_a", patched(candidate, {{"sdpMid", std::string(65, 'm')}})), "Invalid SFU candidate");
    EXPECT_EQ(error(a, "tw_a", patched(candidate, {{"candidate", ""}})), "Invalid SFU candidate");
    const auto refused = with_sfu(a, "tw_a", candidate, "Unknown SFU command", &asked);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Unknown SFU command");

    // Four more offers fit in the window, the sixth does not.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(with_sfu(a, "tw_a", offer, {{"ok", true}, {"sdp", "v=answer"}}, &asked));
    // One accepted offer above and four here make five. The three malformed or misdirected ones at
    // the start did not count. This sixth is refused before it reaches the SFU, hence error().
    EXPECT_EQ(error(a, "tw_a", offer), "Too many SFU negotiations");

    // A key announcement reaches the other SFU participant only.
    const std::string signature = tw::base64_encode(std::string(64, 's'));
    const Json key = {{"type", "voiceKey"}, {"roomId", kBig}, {"sessionId", session_id(1)}, {"payload", "k"},
                      {"publicKey", "key-tw_a"}, {"signature", signature}};
    // Empties b's queue of what the joins and negotiations sent, before the key announcement.
    b.received();
    ASSERT_EQ(error(a, "tw_a", key), "ok");
    EXPECT_EQ(b.received("voiceKey").size(), 1u);
    EXPECT_TRUE(a.received("voiceKey").empty());
    EXPECT_EQ(error(a, "tw_a", patched(key, {{"payload", std::string(40'001, 'k')}})), "Invalid SFU key announcement");
    EXPECT_EQ(error(a, "tw_a", patched(key, {{"type", "voiceSignal"}, {"targetId", "tw_b"}, {"targetSessionId", session_id(2)}})),
              "SFU rooms use encrypted audio forwarding");

    // An offer the SFU refuses ends the call with its reason.
    clock.advance(std::chrono::milliseconds(10'000));
    a.received();
    // The handler reports success although the SFU refused. The client is told through
    // "voiceEnded" instead, with a general reason and not the SFU's own text.
    ASSERT_TRUE(with_sfu(a, "tw_a", offer, "Unknown SFU command", &asked));
    EXPECT_EQ(a.received("voiceEnded"),
              std::vector<Json>({{{"type", "voiceEnded"},
                                  {"sessionId", session_id(1)},
                                  {"reason", "The encrypted voice connection could not be established. Rejoin to retry."}}}));
    EXPECT_FALSE(joined(a));
}

TEST_F(VoiceSfu, JoinsWaitForAPermitAndTheAccountSlot) {
    auto a = connect(1, "tw_a");
    std::vector<tw::TrySemaphore::Permit> held;
    while (auto permit = context->sfu_permits.try_acquire()) held.push_back(std::move(*permit));
    // Sixteen permits exist for the whole server. With all of them held, a join is turned away
    // with a hint to retry after one second.
    EXPECT_EQ(held.size(), 16u);
    const auto refused = send(a, "tw_a", join(kCall, 1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, tw::ErrorKind::throttled);
    EXPECT_EQ(refused.error().retry_after_ms, 1000u);
    // One permit is free again, so the next refusal must come from the account's slot and not from
    // the permits.
    held.pop_back();
    // The account's one join in progress holds its slot.
    auto slot = tw::try_acquire_inflight(context->account_limiter, "tw_a");
    ASSERT_TRUE(slot);
    const auto busy = send(a, "tw_a", join(kCall, 2));
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().kind, tw::ErrorKind::throttled);
    // Neither refusal kept the permit it had taken, nor a session.
    EXPECT_TRUE(context->sfu_permits.try_acquire());
    EXPECT_EQ(locked([](tw::ServerState& state) { return state.voice.voice_sessions.size(); }), 0u);
}

TEST_F(VoiceSfu, RelayAccessWindowsAreBounded) {
    auto a = connect(1, "tw_a");
    auto b = connect(2, "tw_b");
    locked([&](tw::ServerState& state) {
        // These 4,095 windows and the one for tw_a make 4,096, the most that are kept. A member
        // without a window is refused then, while tw_a still gets in, as its window exists and
        // needs no new place.
        for (int i = 0; i < 4095; ++i)
            state.voice.relay_access_windows.emplace(twtest::numbered("tw_other", i), tw::CountingWindow{static_cast<std::uint64_t>(kNow), 1});
        state.voice.relay_access_windows.emplace("tw_a", tw::CountingWindow{static_cast<std::uint64_t>(kNow), 1});
        return 0;
    });
    EXPECT_EQ(error(b, "tw_b", join(kCall, 2)), "Voice relay access is temporarily busy");
    EXPECT_EQ(error(a, "tw_a", join(kCall, 1)), "ok");
    ASSERT_TRUE(settled("tw_a"));
    // Pruned 60 s after their start, the windows make room again.
    clock.advance(std::chrono::milliseconds(60'000));
    EXPECT_EQ(error(b, "tw_b", join(kCall, 2)), "ok");
    ASSERT_TRUE(settled("tw_b"));
    // All 4,096 windows began at kNow, so they are dropped together and only the new one for tw_b
    // remains.
    EXPECT_EQ(locked([](tw::ServerState& state) { return state.voice.relay_access_windows.size(); }), 1u);
}

}  // namespace

namespace {

// With the TURN key service the join waits for the service in its task,
// outside the lock; a service that cannot be reached ends the join with the
// request's id, and the permit and the account slot come back.
TEST_F(VoiceCommands, KeyServiceFailureEndsTheJoinFromItsTask) {
    ice->cloudflare_turn = tw::CloudflareTurnSettings{"key-1", std::string(40, 't'), 600, "all", "https://127.0.0.1:1"};
    auto a = connect(1, "tw_a");
    // Accepted at once, because the key is requested later in the task. The failure therefore
    // shows up as a message and not in this result.
    ASSERT_EQ(error(a, "tw_a", join(kCall, 1)), "ok");
    ASSERT_TRUE(settled("tw_a"));
    EXPECT_EQ(a.received("error"),
              std::vector<Json>({{{"type", "error"},
                                  {"requestId", kRequest},
                                  {"error", "The voice relay could not issue access. Try joining again or contact the server host."}}}));
    EXPECT_FALSE(joined(a));
    // The table must be empty, not merely without a joined session: a leftover entry would make
    // the member's next join fail with a request to leave the current call first.
    EXPECT_EQ(locked([](tw::ServerState& state) { return state.voice.voice_sessions.size(); }), 0u);
    std::vector<tw::TrySemaphore::Permit> all;
    while (auto permit = context->sfu_permits.try_acquire()) all.push_back(std::move(*permit));
    // Sixteen is the full number, so the failed join gave its permit back. A permit lost with each
    // failure would in the end stop joins for everyone.
    EXPECT_EQ(all.size(), 16u);
}

}  // namespace
