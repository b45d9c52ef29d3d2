// The activity summary comes from counts kept up to date with the event
// index. Here it is held against the straightforward reading of the rules,
// which walks every event of every room, over random histories written
// through a real store: appended events, batches, whole rooms removed and
// created again, single events removed, read positions, and reopenings.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../store/store_fixture.hpp"
#include "community/domain.hpp"
#include "community/roles.hpp"
#include "community/room_removal.hpp"
#include "messaging/activity.hpp"
#include "messaging/devices.hpp"
#include "support/staged_writes.hpp"

namespace {

using tw::Json;

// ---- The oracle: every event of the document, grouped by room, each time.

bool names(const Json& list, std::string_view member_id) {
    if (!list.is_array()) return false;
    return std::any_of(list.begin(), list.end(), [&](const Json& id) { return tw::is_text(id, member_id); });
}

Json oracle_summary(const tw::CommunityDocument& document, std::string_view member_id, bool suppress) {
    Json rooms = Json::array();
    for (const Json& record : document.whole_state().rooms()) {
        const std::string room_id(tw::str_field(record, "id"));
        if (!tw::has_permission(document, member_id, "viewChannel", room_id)) continue;
        std::vector<const Json*> group;
        for (const Json& event : document.events)
            if (tw::str_field(event, "roomId") == room_id) group.push_back(&event);
        const auto init = std::find_if(group.begin(), group.end(),
                                       [](const Json* event) { return tw::is_text(tw::field(*event, "kind"), "init"); });
        if (init == group.end()) continue;
        const std::string generation(tw::str_field(**init, "id"));
        std::uint64_t latest = 0;
        for (const Json* event : group) latest = std::max(latest, tw::unsigned_integer(tw::field(*event, "sequence")).value_or(0));
        const Json& read = tw::field(document.whole_state().activity_reads_of(member_id), room_id);
        std::uint64_t read_sequence = 0;
        if (tw::is_text(tw::field(read, "generation"), generation))
            read_sequence = std::min(latest, tw::unsigned_integer(tw::field(read, "sequence")).value_or(0));

        std::uint64_t from = read_sequence;
        const Json& share = tw::field(record, "shareHistory");
        if (share.is_boolean() && !share.get<bool>() && !tw::is_text(tw::field(record, "creatorId"), member_id)) {
            std::optional<std::uint64_t> first;
            for (const Json* event : group) {
                const auto sequence = tw::unsigned_integer(tw::field(*event, "sequence"));
                if (tw::is_text(tw::field(*event, "kind"), "commit") && sequence &&
                    tw::device_account_id(document, tw::str_field(*event, "targetId")) == member_id)
                    first = std::min(first.value_or(*sequence), *sequence);
            }
            from = first ? std::max(read_sequence, *first) : latest;
        }
        std::vector<std::string> deleted;
        std::vector<std::pair<std::string, Json>> edited;
        for (const Json* event : group) {
            const Json& action = tw::field(*event, "action");
            const std::string target(tw::str_field(action, "targetId"));
            if (tw::is_text(tw::field(action, "type"), "delete")) deleted.push_back(target);
            if (tw::is_text(tw::field(action, "type"), "edit"))
                edited.emplace_back(target, tw::field(*event, "notification"));
        }
        std::uint64_t unread = 0;
        std::uint64_t mentions = 0;
        for (const Json* event : group) {
            const auto sequence = tw::unsigned_integer(tw::field(*event, "sequence"));
            const std::string id(tw::str_field(*event, "id"));
            if (!tw::is_text(tw::field(*event, "kind"), "message") || tw::is_text(tw::field(*event, "senderId"), member_id) ||
                !sequence || *sequence <= from || std::find(deleted.begin(), deleted.end(), id) != deleted.end())
                continue;
            ++unread;
            Json notification = tw::field(*event, "notification");
            for (const auto& [target, replacement] : edited)
                if (target == id) notification = replacement;
            if (names(tw::field(notification, "mentions"), member_id) ||
                (!suppress && (tw::is_true(tw::field(notification, "everyone")) ||
                               names(tw::field(notification, "here"), member_id))))
                ++mentions;
        }
        rooms.push_back(Json{{"roomId", room_id}, {"generation", generation}, {"sequence", latest},
                             {"readSequence", read_sequence}, {"unread", unread}, {"mentions", mentions}});
    }
    return rooms;
}

// ---- Random histories.

// Written without `"e" + std::to_string(n)`, on which g++ 12 warns wrongly.
std::string named(const char* prefix, int n) { return std::string(prefix).append(std::to_string(n)); }

const std::vector<std::string> kMembers = {"tw_0", "tw_1", "tw_2", "tw_3"};

class History {
public:
    explicit History(unsigned seed) : random_(seed) {}

    // Rooms of every kind the rules tell apart: shared history, kept history
    // with another creator, the text "false", no creator.
    Json rooms() {
        Json rooms = Json::array();
        for (int r = 0; r < 5; ++r) rooms.push_back(room(r));
        return rooms;
    }
    Json room(int r) const {
        Json room{{"id", named("r", r)}, {"type", "chat"}};
        if (r == 1 || r == 2) room["shareHistory"] = false;
        if (r == 3) room["shareHistory"] = "false";
        if (r != 4) room["creatorId"] = kMembers[static_cast<std::size_t>(r) % kMembers.size()];
        return room;
    }

    // tw_0 and tw_1 have devices; "dev-x" is listed twice (the first record
    // decides) and "dev-n" has no account; tw_3 is admitted under its id.
    static Json devices() {
        return Json::array({{{"id", "dev-0"}, {"accountId", "tw_0"}}, {{"id", "dev-1"}, {"accountId", "tw_1"}},
                            {{"id", "dev-x"}, {"accountId", "tw_1"}}, {{"id", "dev-x"}, {"accountId", "tw_2"}},
                            {{"id", "dev-n"}}});
    }

    Json event(const std::string& room_id) {
        const std::string id = named("e", next_id_++);
        // Now and then a sequence is left out and filled later, out of order.
        std::uint64_t& sequence = sequences_[room_id];
        auto& gaps = gaps_[room_id];
        std::uint64_t at = 0;
        if (!gaps.empty() && pick(6) == 0) {
            at = gaps.back();
            gaps.pop_back();
        } else {
            if (pick(8) == 0) gaps.push_back(++sequence);
            at = ++sequence;
        }
        Json event{{"id", id}, {"roomId", room_id}, {"sequence", at}};
        const int roll = pick(100);
        if (roll < 6) {
            event["kind"] = "init";
        } else if (roll < 14) {
            event["kind"] = "commit";
            const char* targets[] = {"dev-0", "dev-1", "dev-x", "dev-n", "tw_3", "tw_2", "unknown"};
            event["targetId"] = targets[pick(7)];
        } else if (roll < 24) {
            event["kind"] = "action";
            event["action"] = {{"type", "delete"}, {"targetId", target()}};
        } else if (roll < 36) {
            event["kind"] = pick(6) == 0 ? "message" : "action";
            event["action"] = {{"type", "edit"}, {"targetId", target()}};
            if (pick(4) != 0) event["notification"] = notification();
        } else if (roll < 40) {
            event["kind"] = "join";
        } else {
            event["kind"] = "message";
            if (pick(3) != 0) event["notification"] = notification();
        }
        if (pick(12) == 0) event["senderId"] = 7;
        else event["senderId"] = kMembers[static_cast<std::size_t>(pick(static_cast<int>(kMembers.size())))];
        return event;
    }

    // A read position: the room's generation or another, sometimes past the
    // end or of the wrong type.
    Json read(const tw::Store& store, const std::string& room_id) {
        const auto generation = tw::room_init_event_id(store.document(), store.event_index(), room_id);
        const std::uint64_t latest = sequences_[room_id];
        Json sequence = static_cast<std::uint64_t>(pick(static_cast<int>(latest) + 3));
        if (pick(10) == 0) sequence = 1.5;
        return Json{{"generation", generation && pick(6) != 0 ? Json(*generation) : Json("e0")}, {"sequence", sequence}};
    }

    void forget_room(const std::string& room_id) {
        sequences_.erase(room_id);
        gaps_.erase(room_id);
    }
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

private:
    // Earlier ids mostly, a later one or one of another room at times.
    std::string target() { return named("e", pick(next_id_ + 3)); }

    Json members_list() {
        Json list = Json::array();
        for (int n = pick(4); n > 0; --n) list.push_back(kMembers[static_cast<std::size_t>(pick(4))]);
        if (pick(10) == 0) list.push_back(3);
        return list;
    }

    Json notification() {
        if (pick(15) == 0) return "not an object";
        Json notification = Json::object();
        if (pick(2) == 0) notification["mentions"] = members_list();
        if (pick(2) == 0) notification["here"] = members_list();
        if (pick(4) == 0) notification["everyone"] = pick(5) == 0 ? Json(1) : Json(true);
        return notification;
    }

    std::mt19937 random_;
    int next_id_ = 0;
    std::map<std::string, std::uint64_t> sequences_;
    std::map<std::string, std::vector<std::uint64_t>> gaps_;
};

// Totals over every compared summary, so a run that never counts anything
// cannot pass for agreement.
struct Seen {
    std::uint64_t unread = 0;
    std::uint64_t mentions = 0;
    std::uint64_t suppressed_mentions = 0;
};

void expect_summaries_match(const tw::Store& store, const std::string& step, Seen& seen) {
    for (const std::string& member : kMembers) {
        for (const bool suppress : {false, true}) {
            const Json fast = tw::room_activity_summary(store.document(), store.event_index(), tw::resolve_member(store, member), suppress);
            const Json slow = oracle_summary(store.document(), member, suppress);
            ASSERT_EQ(fast.dump(), slow.dump()) << step << ", " << member << (suppress ? ", suppressed" : "");
            for (const Json& room : slow) {
                seen.unread += room["unread"].get<std::uint64_t>();
                (suppress ? seen.suppressed_mentions : seen.mentions) += room["mentions"].get<std::uint64_t>();
            }
        }
    }
}

void commit(tw::Store& store, tw::CommunityDocument next) {
    auto committed = tw::commit_change(store, std::move(next));
    ASSERT_TRUE(committed) << committed.error().message;
}

TEST(RoomActivitySummary, MatchesAFullReadingOverRandomHistories) {
    for (const unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(named("seed ", static_cast<int>(seed)));
        History history(seed);
        Seen seen;
        twtest::StoreDir dir;
        std::optional<tw::Store> store(dir.open_ok());
        {
            tw::CommunityDocument next = store->document();
            next.lists.edit_whole(tw::LongList::rooms) = history.rooms();
            next.state["devices"] = History::devices();
            Json members = Json::array();
            for (const auto& member : kMembers) members.push_back({{"id", member}});
            next.state["members"] = members;
            commit(*store, std::move(next));
        }
        for (int step = 0; step < 240; ++step) {
            const std::string room_id = named("r", history.pick(5));
            const int roll = history.pick(100);
            if (roll < 60) {
                auto appended = twtest::store_event(*store, history.event(room_id));
                ASSERT_TRUE(appended) << appended.error().message;
            } else if (roll < 75) {
                tw::CommunityDocument next = store->document();
                for (int n = history.pick(6); n >= 0; --n)
                    next.events.push_back(history.event(named("r", history.pick(5))));
                commit(*store, std::move(next));
            } else if (roll < 85) {
                auto written = twtest::commit_state(*store, [&](Json& state) -> tw::Result<void> {
                    state["activityReads"][kMembers[static_cast<std::size_t>(history.pick(4))]][room_id] =
                        history.read(*store, room_id);
                    return {};
                });
                ASSERT_TRUE(written) << written.error().message;
            } else if (roll < 90) {
                // The room goes with its events, and comes back empty.
                tw::CommunityDocument next = store->document();
                tw::remove_rooms_and_dependents(next, {room_id});
                next.lists.append(tw::LongList::rooms, history.room(room_id[1] - '0'));
                history.forget_room(room_id);
                commit(*store, std::move(next));
            } else if (roll < 95 && !store->document().events.empty()) {
                // One event removed: the index is built again.
                tw::CommunityDocument next = store->document();
                const std::size_t victim = static_cast<std::size_t>(history.pick(static_cast<int>(next.events.size())));
                std::size_t n = 0;
                next.events.remove_if([&](const Json&) { return n++ == victim; });
                commit(*store, std::move(next));
            } else {
                ASSERT_TRUE(store->close());
                store.reset();
                store.emplace(dir.open_ok());
            }
            expect_summaries_match(*store, named("step ", step), seen);
            if (HasFatalFailure()) return;
        }
        EXPECT_GT(store->document().events.size(), 50u);
        EXPECT_GT(seen.unread, seen.mentions);
        EXPECT_GT(seen.mentions, seen.suppressed_mentions);
        EXPECT_GT(seen.suppressed_mentions, 0u);
    }
}

}  // namespace
