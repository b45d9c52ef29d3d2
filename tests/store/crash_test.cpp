// A writer killed at any point inside a write leaves the store at exactly the
// state before or after one change: never a mix, never unreadable.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <random>
#include <thread>

#include "base/encoding.hpp"
#include "platform/fs.hpp"
#include "community/room_removal.hpp"
#include "startup/checks.hpp"
#include "store/metadata_edit.hpp"
#include "store_fixture.hpp"
#include "support/staged_writes.hpp"

namespace {

using tw::CommunityDocument;
using tw::Json;

Json numbered_event(std::uint64_t k) {
    std::string id = "ev-";
    id += std::to_string(k);
    return twtest::make_event(id, k % 3 == 0 ? "room-a" : "room-b", k);
}

enum class Kind { staged_event, full_change, staged_state, audit_rewrite, staged_group };

Kind kind_of(std::uint64_t k) { return static_cast<Kind>(k % 5); }

// Change k on a document held apart from any store; what the writer does
// through the store must give the same document.
void apply_to_state(Json& state, std::uint64_t k) { state["devices"] = Json::array({k}); }

void apply_staged_edit(CommunityDocument& document, std::uint64_t k, int part);

void apply_change(CommunityDocument& document, std::uint64_t k) {
    switch (kind_of(k)) {
        case Kind::staged_event:
            document.events.push_back(numbered_event(k));
            break;
        case Kind::staged_state:
            apply_to_state(document.state, k);
            document.lists.take_from(document.state);
            break;
        case Kind::full_change: {
            document.state["counter"] = k;
            // Large enough to span several database pages.
            document.state["blob"] = std::string(2000 + (k * 7919) % 30000, static_cast<char>('a' + k % 26));
            document.audit.push_back(twtest::audit_entry(static_cast<int>(k)));
            document.events.push_back(numbered_event(k));
            std::string gone = "ev-";
            gone += std::to_string(k - 8);
            document.events.remove_if([&](const Json& e) { return e["id"] == gone; });
            tw::trim_audit_log(document);
            break;
        }
        case Kind::audit_rewrite:
            document.audit = twtest::with_element_changed(document.audit, document.audit.size() / 2,
                                                          [k](Json& entry) { entry["edited"] = k; });
            document.audit.push_back(twtest::audit_entry(static_cast<int>(k)));
            document.state["counter"] = k;
            break;
        case Kind::staged_group:
            apply_staged_edit(document, k, 0);
            document.events.push_back(numbered_event(k));
            apply_staged_edit(document, k, 1);
            tw::trim_audit_log(document);
            break;
    }
}

// The group the server's writer commits: two metadata changes, each made on
// the staged head, with a room event between them.
void apply_staged_edit(CommunityDocument& document, std::uint64_t k, int part) {
    document.state["staged"] = Json::array({k, part});
    document.state["blob"] = std::string(1000 + (k * 104729 + static_cast<std::uint64_t>(part)) % 20000, 'x');
    document.audit.push_back(twtest::audit_entry(static_cast<int>(2 * k + static_cast<std::uint64_t>(part))));
}

tw::Result<void> write_staged_group(tw::Store& store, std::uint64_t k) {
    auto edit = [k](int part) {
        return [k, part](CommunityDocument& working) -> tw::Result<void> {
            apply_staged_edit(working, k, part);
            return {};
        };
    };
    for (int part = 0; part < 2; ++part) {
        auto change = tw::prepare_metadata_edit(store, edit(part));
        if (!change || !*change) return tw::fail("the change changed nothing");
        store.stage(std::make_shared<tw::StagedWrite>(std::move(*change)));
        if (part == 0) store.stage(std::make_shared<tw::StagedWrite>(numbered_event(k), false));
    }
    for (const auto& taken : twtest::write_all_staged(store))
        if (taken->outcome.load() != tw::StagedWrite::durable) return tw::fail(taken->error);
    return {};
}

tw::Result<void> write_change(tw::Store& store, std::uint64_t k) {
    switch (kind_of(k)) {
        case Kind::staged_event:
            return twtest::store_event(store, numbered_event(k));
        case Kind::staged_group:
            return write_staged_group(store, k);
        case Kind::staged_state: {
            auto edit = [k](CommunityDocument& working) -> tw::Result<void> {
                apply_to_state(working.state, k);
                return {};
            };
            auto written = twtest::commit_staged(store, tw::prepare_metadata_edit(store, edit));
            if (!written) return tw::fail(written.error());
            return {};
        }
        default: {
            CommunityDocument next = store.document();
            apply_change(next, k);
            auto committed = tw::commit_change(store, std::move(next));
            if (!committed) return tw::fail(committed.error());
            return {};
        }
    }
}

// The writer: opens the store and applies changes from `first` on until it
// is killed, writing one byte to `progress` once the store is open and one
// after each change has returned (never waiting for the reader).
[[noreturn]] void run_writer(twtest::StoreDir& dir, std::uint64_t first, int progress) {
    ::fcntl(progress, F_SETFL, O_NONBLOCK);
    const char byte = 1;
    auto store = dir.open(tw::first_start_document(twtest::community_config()));
    if (!store) _exit(3);
    (void)!::write(progress, &byte, 1);
    for (std::uint64_t k = first;; ++k) {
        if (!write_change(*store, k)) _exit(4);
        (void)!::write(progress, &byte, 1);
    }
}

// Writes the crash tests' community configuration, with its storage key,
// into `dir`.
void write_keyed_config(const std::filesystem::path& dir, const tw::Bytes& key) {
    bool created = false;
    Json config = twtest::community_config();
    config["storageKey"] = tw::base64_encode(key.data(), key.size());
    ASSERT_TRUE(tw::write_new_file(dir / "server.json", tw::json_file_text(config), 0600, created));
}

// A writer in a child process, which reports its progress a byte at a time
// on a pipe whose read end the test holds.
struct ForkedWriter {
    pid_t pid = -1;
    int progress = -1;
};

// Starts `run` (which never returns) with the pipe's write end in a child.
template <class Run>
ForkedWriter fork_writer(Run run) {
    int ends[2];
    if (::pipe(ends) != 0) return {};
    const pid_t child = fork();
    if (child == 0) run(ends[1]);
    ::close(ends[1]);
    if (child < 0) {
        ::close(ends[0]);
        return {};
    }
    return {child, ends[0]};
}

// Kills the writer and checks that it was still running when killed.
void kill_writer(const ForkedWriter& writer) {
    ::kill(writer.pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(writer.pid, &status, 0), writer.pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed with status " << WEXITSTATUS(status);
}

// The killed writer's store passes the store check, and its lock is gone:
// it opens for writing, holding `expected`, and its event index agrees with
// one rebuilt from that document.
void expect_checked_and_reopened(twtest::StoreDir& dir, const CommunityDocument& expected) {
    testing::internal::CaptureStdout();
    auto checked = tw::check_store(dir.path() / "server.json");
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(checked) << checked.error().message;
    auto reopened = dir.open(Json::object());
    ASSERT_TRUE(reopened) << reopened.error().message;
    EXPECT_TRUE(reopened->document() == expected);
    EXPECT_EQ(reopened->event_index().ids, tw::build_event_index(expected).ids);
}

TEST(StoreCrash, AKilledWriterLeavesOneWholeChange) {
    twtest::StoreDir dir;
    const auto key = twtest::test_key();
    ASSERT_NO_FATAL_FAILURE(write_keyed_config(dir.path(), key));
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> delay_us(0, 15'000);
    std::uniform_int_distribution<int> awaited_changes(0, 4);

    // The store does not exist before the first writer creates it.
    std::uint64_t verified = 0;
    CommunityDocument expected = CommunityDocument::from_json(tw::first_start_document(twtest::community_config()));
    int rounds_with_progress = 0;
    for (int round = 0; round < 60; ++round) {
        const ForkedWriter writer = fork_writer([&](int progress) { run_writer(dir, verified + 1, progress); });
        ASSERT_GE(writer.pid, 0);
        // Most rounds let the writer finish a few changes and then kill it
        // among the next ones; the others may kill it while it is still
        // opening (and, at first, creating) the store.
        std::uint64_t reported = 0;
        if (round % 5 != 0) {
            const int awaited = 1 + awaited_changes(random);
            char byte = 0;
            for (int i = 0; i < awaited; ++i) ASSERT_EQ(::read(writer.progress, &byte, 1), 1);
            reported = static_cast<std::uint64_t>(awaited - 1);
        }
        ::close(writer.progress);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        ASSERT_NO_FATAL_FAILURE(kill_writer(writer));

        if (!std::filesystem::exists(dir.sqlite())) continue;
        auto loaded = tw::load_state_read_only(dir.base(), key);
        // A writer killed during its first start may leave the store without
        // tables or without a state row; the next start creates them.
        if (!loaded && verified == 0 &&
            (loaded.error().message == "Query returned no rows" || loaded.error().message == "no such table: state"))
            continue;
        ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error().message;

        // The loaded document must be one of the documents the changes pass
        // through, at or after the last one seen.
        const std::uint64_t before = verified;
        while (!(*loaded == expected)) {
            ASSERT_LT(verified, before + 10'000) << "round " << round << ": a document no change sequence gives";
            apply_change(expected, ++verified);
        }
        // A change that returned is never lost.
        EXPECT_GE(verified, before + reported) << "round " << round;
        if (verified > before) ++rounds_with_progress;

        ASSERT_NO_FATAL_FAILURE(expect_checked_and_reopened(dir, expected));
    }
    RecordProperty("changes_survived", static_cast<int>(verified));
    RecordProperty("rounds_with_progress", rounds_with_progress);
}

constexpr std::uint64_t kRoomEvents = 400;

// The writer of the removal test: a room that stays, then rooms made with
// all their events in one change and removed in the next, until killed.
[[noreturn]] void run_room_writer(twtest::StoreDir& dir, int progress) {
    ::fcntl(progress, F_SETFL, O_NONBLOCK);
    const char byte = 1;
    auto store = dir.open(tw::first_start_document(twtest::community_config()));
    if (!store) _exit(3);
    std::uint64_t round = store->document().events.size();
    if (store->document().events.empty()) {
        CommunityDocument next = store->document();
        next.lists.append(tw::LongList::rooms, Json{{"id", "stays"}});
        for (std::uint64_t k = 1; k <= 2'000; ++k) {
            std::string id = "s";
            id += std::to_string(k);
            next.events.push_back(twtest::make_event(id, "stays", k));
        }
        if (!tw::commit_change(*store, std::move(next))) _exit(4);
    }
    (void)!::write(progress, &byte, 1);
    for (;; ++round) {
        // A leftover room of a killed writer goes first. Rooms are made and
        // removed through the staged writer, as the server does: a room and
        // all its events in one group, its removal as one change.
        tw::RoomIdSet rooms;
        for (const Json& room : store->document().lists.items(tw::LongList::rooms))
            if (room["id"] != "stays") rooms.insert(room["id"].get<std::string>());
        if (rooms.empty()) {
            std::string id = "room-";
            id += std::to_string(round);
            auto made = tw::prepare_metadata_edit(*store, [&](CommunityDocument& working) -> tw::Result<void> {
                working.lists.append(tw::LongList::rooms, Json{{"id", id}});
                return {};
            });
            if (!made || !*made) _exit(5);
            store->stage(std::make_shared<tw::StagedWrite>(std::move(*made)));
            for (std::uint64_t k = 1; k <= kRoomEvents; ++k) {
                std::string event_id = id;
                event_id += "-";
                event_id += std::to_string(k);
                store->stage(std::make_shared<tw::StagedWrite>(twtest::make_event(event_id, id, k), false));
            }
        } else {
            auto removal = tw::prepare_room_removal(
                *store, [&](CommunityDocument& working) { return tw::delete_rooms(working, rooms); });
            if (!removal || !*removal) _exit(5);
            store->stage(std::make_shared<tw::StagedWrite>(std::move(*removal)));
        }
        for (const auto& taken : twtest::write_all_staged(*store))
            if (taken->outcome.load() != tw::StagedWrite::durable) _exit(4);
        (void)!::write(progress, &byte, 1);
    }
}

TEST(StoreCrash, AKilledRoomRemovalLeavesTheRoomWithAllItsEventsOrNeither) {
    twtest::StoreDir dir;
    std::mt19937 random(20261215);
    std::uniform_real_distribution<double> share_of_change(0.0, 1.0);
    int rooms_seen = 0;
    int rooms_gone = 0;
    bool room_left = false;
    for (int round = 0; round < 40; ++round) {
        const ForkedWriter writer = fork_writer([&](int progress) { run_room_writer(dir, progress); });
        ASSERT_GE(writer.pid, 0);
        // The writer's changes alternate between making a room and removing
        // it, a room left by the last round's kill going first. The first two
        // time one of each in this build (an instrumented one is many times
        // slower, and the two kinds differ); the kill then falls inside the
        // next removal in even rounds and the next making in odd ones.
        using Seconds = std::chrono::duration<double>;
        char byte = 0;
        auto next_change_done = [&] {
            const auto since = std::chrono::steady_clock::now();
            const bool got = ::read(writer.progress, &byte, 1) == 1;
            return std::pair{got, Seconds(std::chrono::steady_clock::now() - since)};
        };
        ASSERT_TRUE(next_change_done().first);
        const auto [first_read, first] = next_change_done();
        const auto [second_read, second] = next_change_done();
        ASSERT_TRUE(first_read && second_read);
        const bool first_removes = room_left;
        const bool kill_in_removal = round % 2 == 0;
        Seconds change = first;
        // The third change is of the first's kind; else wait for it to end.
        if (kill_in_removal != first_removes) {
            ASSERT_TRUE(next_change_done().first);
            change = second;
        }
        ::close(writer.progress);
        std::this_thread::sleep_for(change * share_of_change(random));
        ASSERT_NO_FATAL_FAILURE(kill_writer(writer));

        auto loaded = tw::load_state_read_only(dir.base(), twtest::test_key());
        ASSERT_TRUE(loaded) << loaded.error().message;
        std::map<std::string, std::uint64_t> per_room;
        for (const Json& event : loaded->events) ++per_room[event["roomId"].get<std::string>()];
        std::set<std::string> listed;
        for (const Json& room : loaded->lists.items(tw::LongList::rooms)) listed.insert(room["id"].get<std::string>());
        EXPECT_EQ(per_room["stays"], 2'000u) << "round " << round;
        for (const auto& [room, count] : per_room) {
            EXPECT_TRUE(listed.contains(room)) << "round " << round << ": events of a removed room " << room;
            if (room != "stays") {
                EXPECT_EQ(count, kRoomEvents) << "round " << round << ": room " << room;
            }
        }
        for (const auto& room : listed) {
            EXPECT_TRUE(per_room.contains(room)) << "round " << round << ": room without its events " << room;
            if (room != "stays") ++rooms_seen;
        }
        if (listed.size() == 1) ++rooms_gone;
        room_left = listed.size() > 1;
    }
    RecordProperty("rooms_seen", rooms_seen);
    RecordProperty("rooms_gone", rooms_gone);
    // Both outcomes occurred, so kills fell on both sides of removals.
    EXPECT_GT(rooms_seen, 0);
    EXPECT_GT(rooms_gone, 0);
}

// The writer of the split test: rounds of two room events, a change of the
// state row and one more event, staged in that order and written as the
// server's writer writes them (the events staged before the change are a
// transaction of their own). One byte to `progress` for each write taken
// durable, in staging order: what the server would have answered.
[[noreturn]] void run_split_writer(twtest::StoreDir& dir, int generation, int progress) {
    ::fcntl(progress, F_SETFL, O_NONBLOCK);
    const char byte = 1;
    auto store = dir.open(tw::first_start_document(twtest::community_config()));
    if (!store) _exit(3);
    std::string prefix = "g";
    prefix += std::to_string(generation);
    prefix += '-';
    const std::uint64_t base = static_cast<std::uint64_t>(generation) * 1'000'000;
    for (std::uint64_t k = 0;; ++k) {
        auto event = [&](int part) {
            const std::uint64_t n = 3 * k + static_cast<std::uint64_t>(part);
            std::string id = prefix;
            id += std::to_string(n);
            return std::make_shared<tw::StagedWrite>(twtest::make_event(id, "split", base + n + 1), false);
        };
        store->stage(event(0));
        store->stage(event(1));
        auto change = tw::prepare_metadata_edit(*store, [&](CommunityDocument& working) -> tw::Result<void> {
            working.state["split"] = Json::array({generation, k});
            // A state row of many pages, so that its commit takes a while.
            working.state["blob"] = std::string(200'000 + (k * 7919) % 100'000, static_cast<char>('a' + k % 26));
            return {};
        });
        if (!change || !*change) _exit(5);
        store->stage(std::make_shared<tw::StagedWrite>(std::move(*change)));
        store->stage(event(2));
        for (auto group = store->claim_staged(true); !group.empty(); group = store->claim_staged(true)) {
            tw::write_staged_group(*store, group);
            while (auto taken = store->take_decided()) {
                if (taken->outcome.load() != tw::StagedWrite::durable) _exit(4);
                (void)!::write(progress, &byte, 1);
            }
        }
    }
}

// Room events staged ahead of a change are committed ahead of its state row,
// and whatever was staged after the change only with or after it. A writer
// killed at any moment leaves a store holding exactly a prefix of what was
// staged, every write taken durable among it: of each round, nothing, the
// two events, those and the change, or all four.
TEST(StoreCrash, EventsCommittedAheadOfAChangeLeaveAPrefixOfWhatWasStaged) {
    twtest::StoreDir dir;
    ASSERT_NO_FATAL_FAILURE(write_keyed_config(dir.path(), twtest::test_key()));
    std::mt19937 random(20261217);
    std::uniform_int_distribution<int> delay_us(0, 20'000);
    std::uniform_int_distribution<int> awaited_writes(1, 12);
    // Per generation, the writes found durable: the earlier ones stay.
    std::vector<std::size_t> durable;
    int events_ahead = 0;
    for (int generation = 0; generation < 40; ++generation) {
        const ForkedWriter writer = fork_writer([&](int progress) { run_split_writer(dir, generation, progress); });
        ASSERT_GE(writer.pid, 0);
        char byte = 0;
        const int awaited = awaited_writes(random);
        for (int i = 0; i < awaited; ++i) ASSERT_EQ(::read(writer.progress, &byte, 1), 1);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        ASSERT_NO_FATAL_FAILURE(kill_writer(writer));
        // Every byte the writer wrote before it died: the writes it took.
        std::size_t acknowledged = static_cast<std::size_t>(awaited);
        while (::read(writer.progress, &byte, 1) == 1) ++acknowledged;
        ::close(writer.progress);

        auto loaded = tw::load_state_read_only(dir.base(), twtest::test_key());
        ASSERT_TRUE(loaded) << loaded.error().message;
        std::map<int, std::set<std::uint64_t>> events;
        for (const Json& event : loaded->events) {
            const std::string id = event["id"];
            const auto dash = id.find('-');
            events[std::stoi(id.substr(1, dash - 1))].insert(std::stoull(id.substr(dash + 1)));
        }
        // The change durable last, if any of this generation's.
        std::optional<std::uint64_t> last_change;
        if (loaded->state.contains("split") && loaded->state["split"][0] == generation)
            last_change = loaded->state["split"][1].get<std::uint64_t>();
        // Walk the staging order: a_k, b_k, the change k, c_k. What is
        // durable is a prefix of it.
        std::size_t prefix = 0;
        bool ended = false;
        const std::uint64_t rounds = events[generation].size() / 3 + 2;
        for (std::uint64_t k = 0; k < rounds; ++k) {
            const bool writes[4] = {events[generation].contains(3 * k), events[generation].contains(3 * k + 1),
                                    last_change && *last_change >= k, events[generation].contains(3 * k + 2)};
            for (const bool is_durable : writes) {
                if (is_durable) {
                    EXPECT_FALSE(ended) << "generation " << generation << ": a hole before write " << prefix;
                    ++prefix;
                } else {
                    ended = true;
                }
            }
        }
        if (prefix % 4 == 2) ++events_ahead;
        // Nothing taken durable is lost.
        EXPECT_GE(prefix, acknowledged) << "generation " << generation;
        durable.push_back(prefix);
        for (int earlier = 0; earlier < generation; ++earlier) {
            // Three events a round; a round cut short holds at most its first two.
            const std::size_t round_events = durable[earlier] / 4 * 3 + std::min<std::size_t>(durable[earlier] % 4, 2);
            EXPECT_EQ(events[earlier].size(), round_events) << "generation " << earlier;
        }
        // The state holds the last durable change whole.
        if (last_change) {
            EXPECT_EQ(loaded->state["blob"].get<std::string>().size(), 200'000 + (*last_change * 7919) % 100'000);
        }

        ASSERT_NO_FATAL_FAILURE(expect_checked_and_reopened(dir, *loaded));
    }
    RecordProperty("events_durable_ahead_of_their_change", events_ahead);
}

}  // namespace
