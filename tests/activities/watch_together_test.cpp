#include "activities/watch_together.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "community/domain.hpp"
#include "platform/file_lock.hpp"
#include "server/outbound.hpp"
#include "store/store.hpp"
#include "support/process.hpp"
#include "voice/voice.hpp"

namespace {

using tw::Json;

const std::string kHost = "tw_" + std::string(64, 'a');
const std::string kGuest = "tw_" + std::string(64, 'b');
const std::string kThird = "tw_" + std::string(64, 'c');
const std::string kModerator = "tw_" + std::string(64, 'd');
constexpr const char* kCall = "11111111-1111-4111-8111-111111111111";
constexpr const char* kOtherCall = "22222222-2222-4222-8222-222222222222";
constexpr const char* kRequest = "0e0e0e0e-0000-4000-8000-000000000002";
const std::string kVideo = "https://www.youtube.com/watch?v=dQw4w9WgXcQ";
constexpr std::int64_t kT0 = 1'765'000'000'000;

// Everyone may view and connect in both call rooms; the moderator also
// manages rooms.
Json community() {
    auto member = [](const std::string& id, Json roles) { return Json{{"id", id}, {"roleIds", roles}}; };
    return {{"id", "00000000-0000-4000-8000-000000001234"},
            {"ownerId", kHost},
            {"roles", Json::array({{{"id", std::string(tw::kEveryoneRoleId)}, {"permissions", {"viewChannel", "connect"}}},
                                   {{"id", "mod"}, {"permissions", {"manageRooms"}}}})},
            {"members", Json::array({member(kHost, Json::array()), member(kGuest, Json::array()),
                                     member(kThird, Json::array()), member(kModerator, {"mod"})})},
            {"rooms", Json::array({{{"id", kCall}, {"type", "call"}}, {{"id", kOtherCall}, {"type", "call"}}})}};
}

Json popped(const tw::ConnectionSender& sender) {
    auto message = sender.queue->try_pop();
    if (!message) return nullptr;
    return Json::parse(std::get<tw::OutboundText>(*message).text->flat());
}

std::vector<Json> drain(const tw::ConnectionSender& sender) {
    std::vector<Json> out;
    for (Json m = popped(sender); !m.is_null(); m = popped(sender)) out.push_back(std::move(m));
    return out;
}

// A community in a real store, with connections in calls.
struct Party {
    twtest::TempDir dir;
    std::optional<tw::ServerState> state;
    std::vector<tw::ConnectionSender> senders = std::vector<tw::ConnectionSender>(10);
    std::vector<std::string> members = std::vector<std::string>(10);

    Party() {
        auto lock = tw::FileLock::try_lock(dir.path() / "community.lock");
        EXPECT_TRUE(lock.has_value());
        auto store = tw::open_store(dir.path() / "community.enc", tw::Bytes(32, 3), community(), std::move(*lock));
        EXPECT_TRUE(store.has_value()) << store.error().message;
        state.emplace(std::move(*store), std::make_shared<std::atomic<bool>>(false), std::nullopt);
    }
    static tw::Id16 id(int n) {
        tw::Id16 out{};
        out[0] = static_cast<std::uint8_t>(n);
        return out;
    }
    static std::string session_id(int n) { return "session-" + std::to_string(n); }
    // Connection `n` of `member`, with a joined session in `room`.
    void connect(int n, const std::string& member, const std::string& room, bool watch = true) {
        senders[n] = {std::make_shared<tw::OutboundQueue>(), std::make_shared<std::atomic<bool>>(false)};
        members[n] = member;
        tw::ConnectionEntry entry;
        entry.identity = Json{{"id", member}};
        entry.sender = senders[n];
        entry.capabilities.watch_together = watch;
        state->realtime.connections.emplace(id(n), std::move(entry));
        tw::VoiceSession session;
        session.user_id = member;
        session.room_id = room;
        session.session_id = session_id(n);
        session.joined = true;
        state->voice.voice_sessions.emplace(id(n), std::move(session));
    }
    const tw::WatchParty* party(const std::string& room = kCall) const {
        auto found = state->activities.watch_parties.find(room);
        return found == state->activities.watch_parties.end() ? nullptr : &found->second;
    }
    // Sends one message from connection `n`: "ok" or the error. `fields`
    // fills in the party id and revision unless they are given.
    std::string send(int n, const std::string& action, Json fields = Json::object(), std::int64_t now = kT0) {
        Json message = {{"type", "watchTogether"}, {"action", action}, {"roomId", kCall}, {"sessionId", session_id(n)}};
        if (!fields.is_object()) fields = Json::object();
        if (const tw::WatchParty* p = party()) {
            message["partyId"] = p->party_id;
            message["revision"] = p->revision;
        }
        message.update(fields);
        for (auto it = message.begin(); it != message.end();)
            it = it.value().is_null() && it.key() != "itemId" ? message.erase(it) : std::next(it);
        auto done = tw::handle_watch_together(*state, id(n), members[n], *tw::read_watch_request(message), now);
        return done ? "ok" : done.error().message;
    }
    std::string add(int n, const std::string& title = "A video", std::int64_t now = kT0) {
        return send(n, "add", {{"url", kVideo}, {"title", title}}, now);
    }
    Json current_item() const { return party()->queue.empty() ? Json() : party()->queue.front()["id"]; }
    // What the connection was sent, once the outbox is handed over as the
    // lock's release hands it over.
    std::vector<Json> drained(const tw::ConnectionSender& sender) {
        state->outbox->hand_over();
        return drain(sender);
    }
    void clear() {
        for (auto& sender : senders)
            if (sender.queue) drained(sender);
    }
};

TEST(WatchTogether, JoinStateMessagesAndSuccessReplies) {
    Party p;
    p.connect(1, kHost, kCall);
    p.connect(2, kGuest, kCall);
    p.connect(3, kThird, kCall, false);  // an older client: told nothing
    p.connect(4, kThird, kOtherCall);    // another room: told nothing
    EXPECT_EQ(p.send(9, "join"), "Join this voice call first");
    EXPECT_EQ(p.send(3, "join"), "Join this voice call first");
    EXPECT_EQ(p.send(1, "add"), "Watch Together ended");

    EXPECT_EQ(p.send(1, "join", {{"requestId", kRequest}}), "ok");
    const tw::WatchParty* party = p.party();
    ASSERT_NE(party, nullptr);
    EXPECT_TRUE(tw::is_hyphenated_uuid(party->party_id));
    EXPECT_EQ(party->revision, 1u);
    const auto to_host = p.drained(p.senders[1]);
    ASSERT_EQ(to_host.size(), 2u);
    EXPECT_EQ(to_host[1], (Json{{"type", "success"}, {"requestId", kRequest}}));
    const Json expected_state = {{"id", party->party_id}, {"revision", 1},        {"hostId", kHost},
                                 {"hostSessionId", "session-1"}, {"viewerIds", {kHost}}, {"watching", true},
                                 {"viewers", 1},                 {"queue", Json::array()}, {"position", 0.0},
                                 {"playing", false},             {"buffering", false}};
    EXPECT_EQ(to_host[0], (Json{{"type", "watchState"}, {"roomId", kCall}, {"sessionId", "session-1"}, {"state", expected_state}}));
    const auto to_guest = p.drained(p.senders[2]);
    ASSERT_EQ(to_guest.size(), 1u);
    EXPECT_EQ(to_guest[0]["sessionId"], "session-2");
    EXPECT_EQ(to_guest[0]["state"]["watching"], false);
    EXPECT_TRUE(p.drained(p.senders[3]).empty());
    EXPECT_TRUE(p.drained(p.senders[4]).empty());

    // A second join of the same pair changes nothing but is answered.
    EXPECT_EQ(p.send(1, "join", {{"requestId", kRequest}}), "ok");
    EXPECT_EQ(p.party()->revision, 1u);
    EXPECT_EQ(p.drained(p.senders[1]).size(), 2u);

    // "success" only for request ids in a UUID form.
    p.send(2, "join");
    p.clear();
    const std::vector<std::pair<Json, bool>> request_ids = {
        {"0E0E0E0E00004000800000000000000A", true},
        {"{0e0e0e0e-0000-4000-8000-000000000002}", true},
        {"urn:uuid:0e0e0e0e-0000-4000-8000-000000000002", true},
        {"abc", false},
        {7, false},
        {Json::object({{"id", kRequest}}), false},
    };
    for (const auto& [request_id, answered] : request_ids) {
        EXPECT_EQ(p.send(2, "join", {{"requestId", request_id}}), "ok");
        const auto replies = p.drained(p.senders[2]);
        ASSERT_EQ(replies.size(), answered ? 2u : 1u) << request_id;
        if (answered) {
            EXPECT_EQ(replies[1]["requestId"], request_id);
        }
    }
}

TEST(WatchTogether, ActionsFollowTheirRulesAndRevisions) {
    Party p;
    p.connect(1, kHost, kCall);
    p.connect(2, kGuest, kCall);
    p.connect(3, kModerator, kCall);
    p.connect(4, kThird, kCall);
    for (int n : {1, 2, 3}) ASSERT_EQ(p.send(n, "join"), "ok");
    EXPECT_EQ(p.send(4, "add"), "Join Watch Together first");
    EXPECT_EQ(p.send(2, "add", {{"partyId", "x"}, {"url", kVideo}, {"title", "t"}}), "Watch Together session changed");

    // Titles count UTF-16 units; addresses follow the video rules.
    const std::string astral = "\xF0\x9F\x98\x80";  // U+1F600: two units
    const std::string bmp = "\xE2\x98\x83";         // U+2603: one unit
    std::string astral_120, bmp_120;
    for (int i = 0; i < 120; ++i) astral_120 += astral, bmp_120 += bmp;
    const std::vector<std::pair<Json, std::string>> adds = {
        {{{"url", kVideo}, {"title", astral_120}}, "Name the video (up to 120 characters)"},
        {{{"url", kVideo}, {"title", " \t "}}, "Name the video (up to 120 characters)"},
        {{{"url", kVideo}, {"title", 7}}, "Name the video (up to 120 characters)"},
        {{{"url", "http://example.com/a.mp4"}, {"title", "t"}}, "Use an HTTPS video link without credentials or a custom port"},
        {{{"url", 5}, {"title", "t"}}, ""},
        {{{"url", kVideo}, {"title", " " + bmp_120 + "\n"}}, "ok"},
    };
    for (const auto& [fields, answer] : adds) {
        const std::string got = p.send(2, "add", fields);
        if (answer.empty()) EXPECT_NE(got, "ok") << fields;
        else EXPECT_EQ(got, answer) << fields;
    }
    ASSERT_EQ(p.party()->queue.size(), 1u);
    const Json guest_item = p.party()->queue[0];
    EXPECT_EQ(guest_item["title"], bmp_120);
    EXPECT_EQ(guest_item["kind"], "youtube");
    EXPECT_EQ(guest_item["addedBy"], kGuest);
    EXPECT_EQ(guest_item.size(), 5u);
    ASSERT_EQ(p.add(1, "second"), "ok");
    ASSERT_EQ(p.add(2, "third"), "ok");
    const Json second = p.party()->queue[1]["id"];
    const Json third = p.party()->queue[2]["id"];
    const std::uint64_t r = p.party()->revision;

    struct Step {
        int who;
        std::string action;
        Json fields;
        std::string answer;
    };
    const std::vector<Step> refusals = {
        {2, "remove", {{"itemId", "nope"}}, "Video is no longer queued"},
        {2, "remove", {{"itemId", guest_item["id"]}}, "Only the host can remove other people's videos"},
        {2, "remove", {{"itemId", second}}, "Only the host can remove other people's videos"},
        {2, "remove", {{"itemId", third}, {"revision", r - 1}}, "The queue changed. Try again."},
        {2, "remove", {{"itemId", third}, {"revision", "1"}}, "The queue changed. Try again."},
        {2, "next", {{"itemId", guest_item["id"]}}, "Only the host can skip videos"},
        {1, "next", {{"itemId", second}}, "Video changed"},
        {1, "next", {{"itemId", guest_item["id"]}, {"revision", r - 1}}, "The queue changed. Try again."},
        {2, "control", {{"itemId", guest_item["id"]}, {"position", 1}, {"playing", true}}, "Only the host controls playback"},
        {1, "control", {{"itemId", guest_item["id"]}, {"position", 1}, {"playing", true}, {"revision", r + 1}},
         "The queue changed. Try again."},
        {1, "control", {{"itemId", guest_item["id"]}, {"position", 86'400.5}, {"playing", true}}, "Invalid video position"},
        {1, "control", {{"itemId", guest_item["id"]}, {"position", -1}, {"playing", true}}, "Invalid video position"},
        {1, "control", {{"itemId", guest_item["id"]}, {"position", "3"}, {"playing", true}}, "Invalid video position"},
        {1, "control", {{"itemId", guest_item["id"]}, {"position", 3}, {"playing", "yes"}}, "Invalid playback state"},
        {1, "control", {{"itemId", second}, {"position", 3}, {"playing", true}}, "Video changed"},
        {2, "host", {{"userId", kGuest}}, "Only the host can pass control"},
        {1, "host", {{"userId", kThird}}, "That person is not watching"},
        {2, "end", Json::object(), "Only the host or a moderator can end Watch Together"},
        {1, "rewind", Json::object(), "Unknown Watch Together action"},
        {1, "rewind", {{"revision", r + 1}}, "The queue changed. Try again."},
    };
    p.clear();
    for (const Step& s : refusals) EXPECT_EQ(p.send(s.who, s.action, s.fields), s.answer) << s.action << s.fields;
    EXPECT_EQ(p.party()->revision, r);
    EXPECT_TRUE(p.drained(p.senders[1]).empty());

    // A control quoting an older revision still drives playback.
    EXPECT_EQ(p.send(1, "control", {{"itemId", guest_item["id"]}, {"position", 86'400}, {"playing", false}, {"revision", 0}}),
              "ok");
    EXPECT_EQ(p.party()->position, 86'400.0);
    EXPECT_EQ(p.send(1, "control", {{"itemId", guest_item["id"]}, {"position", 10}, {"playing", true}}, kT0), "ok");
    EXPECT_EQ(p.party()->revision, r + 2);
    EXPECT_TRUE(p.party()->playing && p.party()->clock_running);
    EXPECT_DOUBLE_EQ(tw::watch_position(*p.party(), kT0 + 2'500), 12.5);

    // Progress: stale or missing revisions vanish without a word; a fresh
    // one moves the clock without raising the revision, and a standing
    // player while the party plays is buffering.
    p.clear();
    const Json progress = {{"itemId", guest_item["id"]}, {"position", 20}, {"playing", false}};
    const auto with = [&](const Json& extra) {
        Json out = progress;
        out.update(extra);
        return out;
    };
    EXPECT_EQ(p.send(1, "progress", with({{"revision", r}}), kT0 + 1'000), "ok");
    EXPECT_EQ(p.send(1, "progress", with({{"revision", nullptr}}), kT0 + 1'000), "ok");
    EXPECT_EQ(p.send(1, "progress", with({{"revision", -1}}), kT0 + 1'000), "ok");
    EXPECT_TRUE(p.drained(p.senders[1]).empty());
    EXPECT_EQ(p.party()->position, 10.0);
    EXPECT_EQ(p.send(2, "progress", progress, kT0 + 1'000), "Only the host controls playback");
    EXPECT_EQ(p.send(1, "progress", with({{"requestId", kRequest}}), kT0 + 1'000), "ok");
    EXPECT_EQ(p.party()->revision, r + 2);
    const auto after_progress = p.drained(p.senders[1]);
    ASSERT_EQ(after_progress.size(), 2u);
    EXPECT_EQ(after_progress[0]["state"]["buffering"], true);
    EXPECT_EQ(after_progress[0]["state"]["playing"], true);
    EXPECT_EQ(after_progress[0]["state"]["position"], 20.0);

    // A viewer removes their own queued video; the host removes the
    // current one and the next starts playing from 0.
    EXPECT_EQ(p.send(2, "remove", {{"itemId", third}}), "ok");
    EXPECT_EQ(p.send(1, "remove", {{"itemId", guest_item["id"]}}, kT0 + 2'000), "ok");
    EXPECT_EQ(p.current_item(), second);
    EXPECT_TRUE(p.party()->playing && p.party()->clock_running);
    EXPECT_EQ(p.party()->position, 0.0);
    // "next" on the last video leaves an empty, stopped queue.
    EXPECT_EQ(p.send(1, "next", {{"itemId", second}}, kT0 + 3'000), "ok");
    EXPECT_TRUE(p.party()->queue.empty());
    EXPECT_FALSE(p.party()->playing || p.party()->clock_running);
    EXPECT_EQ(p.party()->position, 0.0);

    // Handing over: the new host comes first, playback stops where it was.
    ASSERT_EQ(p.add(1, "fourth"), "ok");
    const Json fourth = p.current_item();
    EXPECT_EQ(p.send(1, "control", {{"itemId", fourth}, {"position", 30}, {"playing", true}}, kT0 + 4'000), "ok");
    EXPECT_EQ(p.send(1, "host", {{"userId", kGuest}}, kT0 + 7'000), "ok");
    EXPECT_EQ(p.party()->viewers[0].session_id, "session-2");
    EXPECT_EQ(p.party()->viewers[1].session_id, "session-1");
    EXPECT_EQ(p.party()->position, 33.0);
    EXPECT_FALSE(p.party()->playing);
    EXPECT_EQ(p.send(1, "control", {{"itemId", fourth}, {"position", 1}, {"playing", true}}), "Only the host controls playback");

    // When the host leaves, the next viewer leads, paused.
    EXPECT_EQ(p.send(2, "control", {{"itemId", fourth}, {"position", 40}, {"playing", true}}, kT0 + 8'000), "ok");
    EXPECT_EQ(p.send(2, "leave", Json::object(), kT0 + 9'500), "ok");
    ASSERT_EQ(p.party()->viewers.size(), 2u);
    EXPECT_EQ(p.party()->viewers[0].session_id, "session-1");
    EXPECT_EQ(p.party()->position, 41.5);
    EXPECT_FALSE(p.party()->playing);

    // A moderator who is not host ends it; then only "join" works, and a
    // new party has a new id.
    const std::string old_id = p.party()->party_id;
    p.clear();
    EXPECT_EQ(p.send(3, "end"), "ok");
    EXPECT_EQ(p.party(), nullptr);
    EXPECT_TRUE(p.drained(p.senders[2]).at(0)["state"].is_null());
    EXPECT_EQ(p.send(1, "next", {{"partyId", old_id}, {"revision", 0}}), "Watch Together ended");
    EXPECT_EQ(p.send(1, "join"), "ok");
    EXPECT_EQ(p.send(1, "add", {{"partyId", old_id}, {"url", kVideo}, {"title", "t"}}), "Watch Together session changed");
}

TEST(WatchTogether, QueueLimitAndChangeWindow) {
    Party p;
    p.connect(1, kHost, kCall);
    p.connect(2, kGuest, kCall);
    ASSERT_EQ(p.send(1, "join"), "ok");
    // Spread over windows so only the queue limit speaks.
    for (int i = 0; i < 50; ++i) ASSERT_EQ(p.add(1, "v", kT0 + 10'000 * (i / 30 + 1)), "ok") << i;
    EXPECT_EQ(p.add(1, "v", kT0 + 40'000), "The queue is full (50 videos)");
    EXPECT_EQ(p.party()->queue.size(), 50u);

    // Forty messages a window, refused ones included; the window restarts
    // 10,000 ms after it began.
    const std::int64_t start = kT0 + 100'000;
    for (int i = 0; i < 40; ++i) ASSERT_EQ(p.send(2, i == 0 ? "join" : "rewind", Json::object(), start + i), i == 0 ? "ok" : "Unknown Watch Together action");
    EXPECT_EQ(p.send(2, "join", Json::object(), start + 9'999), "Too many Watch Together changes. Wait a moment.");
    EXPECT_EQ(p.send(2, "join", Json::object(), start + 10'000), "ok");
    EXPECT_EQ(p.state->activities.watch_change_windows.at(Party::id(2)).count, 1u);
    // The window goes with its connection.
    p.state->realtime.connections.erase(Party::id(2));
    tw::sweep_watch_together(*p.state, start + 10'001);
    EXPECT_FALSE(p.state->activities.watch_change_windows.contains(Party::id(2)));
}

TEST(WatchTogether, SweepPausesStallsAndFollowsVoiceSessions) {
    Party p;
    p.connect(1, kHost, kCall);
    p.connect(2, kGuest, kCall);
    p.connect(3, kThird, kCall);
    for (int n : {1, 2, 3}) ASSERT_EQ(p.send(n, "join"), "ok");
    ASSERT_EQ(p.add(1), "ok");
    const Json item = p.current_item();

    // A playing party whose host says nothing for over 8 s stops 8 s on.
    ASSERT_EQ(p.send(1, "control", {{"itemId", item}, {"position", 5}, {"playing", true}}), "ok");
    std::uint64_t r = p.party()->revision;
    tw::sweep_watch_together(*p.state, kT0 + 8'000);
    EXPECT_TRUE(p.party()->playing);
    p.clear();
    // Any message of the room sweeps its party first.
    ASSERT_EQ(p.send(2, "join", Json::object(), kT0 + 8'001), "ok");
    EXPECT_FALSE(p.party()->playing || p.party()->clock_running);
    EXPECT_EQ(p.party()->position, 13.0);
    EXPECT_EQ(p.party()->revision, r + 1);
    EXPECT_EQ(p.drained(p.senders[3]).size(), 2u);
    // Buffering (no clock) stalls without moving on.
    ASSERT_EQ(p.send(1, "control", {{"itemId", item}, {"position", 5}, {"playing", true}}, kT0 + 9'000), "ok");
    ASSERT_EQ(p.send(1, "progress", {{"itemId", item}, {"position", 6}, {"playing", false}}, kT0 + 9'000), "ok");
    tw::sweep_watch_together(*p.state, kT0 + 17'001);
    EXPECT_EQ(p.party()->position, 6.0);
    EXPECT_FALSE(p.party()->playing);

    // The host's session moves to another room: the next viewer leads, paused.
    ASSERT_EQ(p.send(2, "control", {}, kT0 + 17'001), "Only the host controls playback");
    ASSERT_EQ(p.send(1, "control", {{"itemId", item}, {"position", 50}, {"playing", true}}, kT0 + 18'000), "ok");
    r = p.party()->revision;
    p.state->voice.voice_sessions.at(Party::id(1)).room_id = kOtherCall;
    p.clear();
    tw::sweep_watch_together(*p.state, kT0 + 20'000);
    ASSERT_EQ(p.party()->viewers.size(), 2u);
    EXPECT_EQ(p.party()->viewers[0].session_id, "session-2");
    EXPECT_EQ(p.party()->position, 52.0);
    EXPECT_FALSE(p.party()->playing);
    EXPECT_EQ(p.party()->revision, r + 1);
    const auto told = p.drained(p.senders[2]);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0]["state"]["viewerIds"], (Json{kGuest, kThird}));
    EXPECT_EQ(told[0]["state"]["hostId"], kGuest);
    EXPECT_TRUE(p.drained(p.senders[1]).empty());  // its new room has no party to report

    // Sessions that end through the voice code leave the party at once:
    // the last viewers gone, the party ends and the room hears "null".
    tw::end_voice_session(*p.state, Party::id(3), kT0 + 21'000);
    EXPECT_EQ(p.party()->viewers.size(), 1u);
    p.connect(5, kThird, kCall);
    p.clear();
    tw::end_member_voice_sessions(*p.state, kGuest, kT0 + 22'000);
    EXPECT_EQ(p.party(), nullptr);
    const auto ended = p.drained(p.senders[5]);
    ASSERT_FALSE(ended.empty());
    EXPECT_TRUE(ended.back()["state"].is_null());
}

TEST(WatchTogether, LostRightsAndClosedConnectionsEndTheirPart) {
    Party p;
    p.connect(1, kHost, kCall);
    p.connect(2, kGuest, kCall);
    p.connect(3, kThird, kCall);
    p.connect(4, kModerator, kCall);
    for (int n : {1, 2, 3, 4}) ASSERT_EQ(p.send(n, "join"), "ok");
    // A ban ends the member's call through the voice code, and their part
    // in the party with it.
    tw::CommunityDocument next = p.state->store.document();
    next.state["bans"] = Json::array({{{"userId", kModerator}}});
    ASSERT_TRUE(tw::commit_change(p.state->store, next).has_value());
    tw::sweep_voice_sessions(*p.state, kT0);
    EXPECT_FALSE(p.state->voice.voice_sessions.contains(Party::id(4)));
    EXPECT_EQ(p.party()->viewers.size(), 3u);
    // Relay access expired, a failed queue, a closed connection: each
    // viewer drops out at the next sweep.
    p.state->voice.voice_sessions.at(Party::id(2)).ice_expires_at = kT0 + 1'000;
    tw::sweep_watch_together(*p.state, kT0 + 1'000);
    EXPECT_EQ(p.party()->viewers.size(), 2u);
    p.senders[3].send_failed->store(true);
    tw::sweep_watch_together(*p.state, kT0 + 1'000);
    EXPECT_EQ(p.party()->viewers.size(), 1u);
    p.state->realtime.connections.erase(Party::id(1));
    tw::sweep_watch_together(*p.state, kT0 + 1'000);
    EXPECT_EQ(p.party(), nullptr);
}

}  // namespace
