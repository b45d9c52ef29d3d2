// A store written by an earlier release build (tests/fixtures/earlier_store,
// made by tests/fixtures/make_store_fixture.py) opened with today's code: the
// document loads as that build wrote it, and writing its state row again,
// directly or through a change and its undo, gives the same plaintext that
// build sealed, byte for byte, and leaves every event and audit row as it
// was. Today's server starts on it, serves a member and writes it back the
// same way.

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "dev_issuer/tickets.hpp"
#include "e2e/realtime_support.hpp"
#include "startup/config.hpp"
#include "store/loaded_state.hpp"
#include "store/rows.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "support/text_files.hpp"

namespace {

namespace fs = std::filesystem;
namespace dev = tw::dev_issuer;
using tw::Json;

// The checked-in files lie in the source tree. The tests open a store on a copy of them, so that a
// run leaves the fixture itself as it was.
const fs::path kFixture = fs::path(TW_SOURCE_DIR) / "tests/fixtures/earlier_store";

// The file must hold valid JSON, as the parse result is dereferenced at once.
Json read_json(const fs::path& path) { return *tw::parse_json(twtest::read_all(path)); }

// The key stands in server.json as base64 text. The same bytes open the store and, in read_rows,
// the state row read past it.
tw::Bytes storage_key(const Json& config) {
    return *tw::base64_decode_checked(config["storageKey"].get<std::string>());
}

// A sealed row's plaintext, opened by the layout alone: "TW01", the nonce,
// the tag, the ciphertext, authenticated with the store's label.
std::string plaintext(std::span<const std::uint8_t> payload, const tw::Bytes& key) {
    // 32 bytes come before the ciphertext: 4 of magic, 12 of nonce (4 to 15) and 16 of tag (16 to
    // 31). A payload of 132 bytes thus holds 100 of ciphertext. The checks are EXPECT, as ASSERT
    // cannot be used in a function that returns a value.
    EXPECT_GE(payload.size(), 32u);
    EXPECT_EQ(std::string(payload.begin(), payload.begin() + 4), "TW01");
    // The pointers go in as nonce, ciphertext and tag, though the tag lies before the ciphertext
    // in the payload. The label is authenticated but not stored in the row, so another label fails
    // just as another key would.
    auto plain = tw::aes256gcm_open(key.data(), payload.data() + 4, payload.data() + 32, payload.size() - 32,
                                    payload.data() + 16, "tessellwind-community-store-v1");
    EXPECT_TRUE(plain.has_value());
    return plain ? std::string(plain->begin(), plain->end()) : std::string();
}

// Empty when the texts are equal, else where they first differ, with a
// little of each around that place.
std::string difference(const std::string& got, const std::string& want) {
    // Callers compare the result with "", so a failure prints the place of the first difference
    // and not two whole state rows.
    if (got == want) return {};
    // The loop also stops at the end of the shorter text. When one text is the start of the other,
    // the place reported is the shorter one's length.
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    // The window starts 40 bytes before the difference: at 100 it shows bytes 60 to 179, at 10 it
    // starts at 0, since the unsigned subtraction would wrap. It starts no later than the
    // difference, hence within both texts, as substr requires.
    const std::size_t from = at < 40 ? 0 : at - 40;
    return twtest::cat({"at byte ", std::to_string(at), ": got ...", got.substr(from, 120), "... want ...",
                        want.substr(from, 120), "..."});
}

// Every row of the file: the state row (sealed and opened), and each event
// and audit row with all its columns, byte for byte.
struct Rows {
    // Both forms are kept because they answer different questions: the opened text shows whether
    // the content is the same, the sealed bytes whether the row was written again.
    std::string state_payload, state_text;
    std::vector<std::string> events, audit;
};

// A second, read-only connection sees what has been committed to the file, whatever an open store
// holds in memory. It can therefore be used while the store is open.
Rows read_rows(const fs::path& sqlite, const tw::Bytes& key) {
    auto connection = tw::sql::Connection::open(sqlite, tw::sql::Connection::Mode::read_only);
    EXPECT_TRUE(connection.has_value());
    Rows rows;
    auto state = connection->prepare("SELECT payload FROM state");
    EXPECT_TRUE(state->step_one_row());
    const auto payload = *state->column_blob(0);
    rows.state_payload.assign(payload.begin(), payload.end());
    rows.state_text = plaintext(payload, key);
    auto events = connection->prepare("SELECT ordinal, id, room, sequence, payload FROM events ORDER BY ordinal");
    while (*events->step()) {
        const auto blob = *events->column_blob(4);
        // The columns are joined into one string, such as "3|id|room|2|payload", so that comparing
        // two vectors compares each column and the order of the rows.
        rows.events.push_back(twtest::cat({std::to_string(*events->column_int64(0)), "|", *events->column_text(1), "|",
                                           *events->column_text(2), "|", std::to_string(*events->column_int64(3)),
                                           "|", std::string(blob.begin(), blob.end())}));
    }
    auto audit = connection->prepare("SELECT ordinal, payload FROM audit ORDER BY ordinal");
    while (*audit->step()) {
        const auto blob = *audit->column_blob(1);
        rows.audit.push_back(std::to_string(*audit->column_int64(0)) + "|" + std::string(blob.begin(), blob.end()));
    }
    return rows;
}

// A copy of the fixture's configuration and store in a fresh directory.
struct FixtureCopy {
    twtest::TempDir dir;
    Json config = read_json(kFixture / "server.json");
    Json expected = read_json(kFixture / "expected.json");
    // Members are initialised in the order they are declared, so the key must stay below the
    // configuration it is read from.
    tw::Bytes key = storage_key(config);
    FixtureCopy() {
        // No write-ahead log is copied along, so community.sqlite3 has to hold the whole store by
        // itself.
        for (const char* name : {"server.json", "community.sqlite3"}) fs::copy_file(kFixture / name, dir.path() / name);
    }
    fs::path config_path() const { return dir.path() / "server.json"; }
    fs::path sqlite() const { return dir.path() / "community.sqlite3"; }

    // Opened as `serve` opens it: under the instance lock, checked against
    // the configuration's id, then normalised.
    tw::Store open() const {
        // The lock is taken first because open_store takes it over, and the store then carries it.
        auto lock = tw::FileLock::try_lock(tw::instance_lock_path(config_path()));
        EXPECT_TRUE(lock.has_value());
        auto store = tw::open_store(tw::legacy_store_path(config_path()), key, tw::first_start_document(config),
                                    std::move(*lock));
        // Without a store there is nothing to return, so the error is thrown. GoogleTest reports
        // the exception as a failure of the test.
        if (!store) throw std::runtime_error(store.error().message);
        EXPECT_EQ(store->document().state["id"], config["id"]);
        // Normalising may write to the store. That it finds nothing to change in this one is what
        // the first case of the test below checks.
        EXPECT_TRUE(tw::normalize_loaded_state(*store).has_value());
        return std::move(*store);
    }
};

// The document's parts in the shape of expected.json.
Json described(const tw::CommunityDocument& document) {
    // The whole state is needed here, with the long lists put back among its keys, because bans,
    // members, devices and rooms are read from it by key.
    const Json state = document.state_json();
    Json out = {{"communityId", state["id"]}, {"name", state["name"]}, {"ownerId", state["ownerId"]},
                {"bans", Json::array()}, {"members", Json::object()}, {"devices", Json::object()},
                {"roles", Json::object()}, {"rooms", Json::object()}, {"overwrites", Json::object()},
                {"events", Json::object()}, {"audit", Json::array()}};
    for (const auto& ban : state["bans"]) out["bans"].push_back(ban["userId"]);
    for (const auto& member : state["members"]) out["members"][member["id"].get<std::string>()] = member["roleIds"];
    for (const auto& device : state["devices"]) out["devices"][device["id"].get<std::string>()] = device["accountId"];
    // The roles in expected.json leave out @everyone, so it is passed over here too.
    for (const auto& role : state["roles"])
        if (role["name"] != "@everyone") out["roles"][role["id"].get<std::string>()] = role["name"];
    for (const auto& room : state["rooms"]) {
        out["rooms"][room["name"].get<std::string>()] = room["id"];
        // Overwrites are listed by room id, whereas the rooms above are listed by name. A room
        // without the key gets no entry, not an empty one.
        if (room.contains("overwrites")) out["overwrites"][room["id"].get<std::string>()] = room["overwrites"];
    }
    for (const auto& event : document.events) {
        // The first event of a room creates a null entry here, which push_back below turns into an
        // array.
        Json& room = out["events"][event["roomId"].get<std::string>()];
        // Sequences must run 1, 2, 3 within each room, in the order of the document: with two
        // events already listed for a room, the next must be 3.
        EXPECT_EQ(event["sequence"], (room.is_null() ? 0 : room.size()) + 1) << event["id"];
        room.push_back(event["id"]);
    }
    for (const auto& entry : document.audit) out["audit"].push_back(entry["action"]);
    return out;
}

TEST(EarlierStore, LoadsAsWrittenAndWritesItsStateRowBackTheSame) {
    FixtureCopy copy;
    // Read before the store is opened, since opening and normalising could write. Each later
    // comparison is against these rows.
    const Rows written = read_rows(copy.sqlite(), copy.key);
    // Besides the row's layout, this makes sure that there is at least one ban. Otherwise lifting
    // the ban below would change nothing.
    ASSERT_TRUE(written.state_text.starts_with(R"({"format":2,"row":"state","value":{"bans":[{)"));
    auto store = copy.open();
    Json expected = copy.expected;
    // The seeds serve to sign in as a member in the next test. They are no part of the document,
    // so described() has nothing to match them.
    expected.erase("accountSeeds");
    EXPECT_EQ(described(store.document()), expected);
    // Taken after normalising. This is the document that each undo commits.
    const tw::CommunityDocument original = store.document();

    // Commits `edit` of the document, then the original document again.
    const auto change_and_undo = [&](const std::function<void(tw::CommunityDocument&)>& edit) {
        tw::CommunityDocument next = store.document();
        edit(next);
        // The result must hold true, so a commit that reports false fails here as well as one that
        // reports an error.
        ASSERT_EQ(tw::commit_change(store, next), true);
        // The edit must have reached the file. Without this check, an edit that wrote nothing
        // would pass as a perfect undo.
        ASSERT_NE(difference(read_rows(copy.sqlite(), copy.key).state_text, written.state_text), "");
        ASSERT_EQ(tw::commit_change(store, original), true);
    };
    // Calls the row's writer directly, so the row is written even though the state has not
    // changed.
    const auto write_row = [&](const Json& state, const tw::StateLists& lists, const tw::StateListTexts& texts) {
        ASSERT_TRUE(tw::write_state_row(store.connection(), store.key(), state, tw::kUpdateState, lists, texts));
    };
    // Goes with a state that has its lists among its own keys: no lists are handed over beside it.
    const tw::StateLists no_lists;
    struct Case {
        const char* name;
        std::function<void()> act;
        // Whether the sealed bytes must differ from the fixture's after the case has run.
        bool writes = true;
    };
    // The case that writes nothing has to stay first, since the later ones seal the row anew. The
    // edits rely on the fixture's content: a second member who has roles, a ban and a device.
    const std::vector<Case> cases = {
        {"opened and normalised", [] {}, false},
        {"written again, its lists' texts shared",
         [&] { write_row(store.document().state, store.document().lists, store.committed_state().list_texts); }},
        {"written again, its lists written out",
         [&] { write_row(store.document().state, store.document().lists, {}); }},
        {"written whole, its lists among its keys", [&] { write_row(store.document().state_json(), no_lists, {}); }},
        {"renamed and named back", [&] { change_and_undo([](auto& next) { next.state["name"] = "Elsewhere"; }); }},
        {"a member's roles cleared and restored",
         [&] { change_and_undo([](auto& next) { next.lists.edit_whole(tw::LongList::members)[1]["roleIds"].clear(); }); }},
        {"the ban lifted and restored",
         [&] { change_and_undo([](auto& next) { next.lists.edit_whole(tw::LongList::bans)->clear(); }); }},
        {"a device dropped and restored", [&] {
             change_and_undo([](auto& next) {
                 auto devices = next.lists.edit_whole(tw::LongList::devices);
                 devices->erase(devices->begin());
             });
         }},
    };
    for (const auto& c : cases) {
        c.act();
        // Each case is measured against the rows first read, not against those of the case before,
        // so small changes cannot add up unseen.
        const Rows now = read_rows(copy.sqlite(), copy.key);
        EXPECT_EQ(difference(now.state_text, written.state_text), "") << c.name;
        // The payload includes its nonce, so the same text sealed again gives other bytes, while
        // an untouched row keeps its own.
        EXPECT_EQ(now.state_payload != written.state_payload, c.writes) << c.name;
        EXPECT_EQ(now.events, written.events) << c.name;
        EXPECT_EQ(now.audit, written.audit) << c.name;
    }
    // Closing is one more chance to write, so the row is read once more afterwards.
    ASSERT_TRUE(store.close());
    EXPECT_EQ(difference(read_rows(copy.sqlite(), copy.key).state_text, written.state_text), "");
}

// Runs the real server process with a Python client as the owner, then reads the file once the
// server has stopped.
TEST(EarlierStore, TodaysServerServesItAndWritesItBackTheSame) {
    FixtureCopy copy;
    const Rows written = read_rows(copy.sqlite(), copy.key);
    twtest::Community community;
    // The server needs the fixture's id and storage key to open the copied store, so the
    // configuration is replaced before it starts.
    community.config = copy.config;
    community.rewrite();
    // The store must be in place before the start, or the server would begin a new one.
    fs::copy_file(copy.sqlite(), community.dir.path() / "community.sqlite3");
    twtest::Server server(community);
    ASSERT_TRUE(server.start()) << server.process().err();

    // The owner renames the community and names it back.
    const std::string owner_id = copy.expected["ownerId"];
    const auto seed = *tw::hex_decode(copy.expected["accountSeeds"][owner_id].get<std::string>());
    // The key function takes an array of 32 bytes, so the hex text must be 64 digits long.
    std::array<std::uint8_t, 32> seed_bytes{};
    std::copy(seed.begin(), seed.end(), seed_bytes.begin());
    const auto owner = dev::signing_key_pair_from_seed(seed_bytes);
    // An account's id follows from its key. Checking it here tells a wrong seed apart from a
    // ticket that the server refuses.
    ASSERT_EQ(dev::key_id(owner), owner_id);
    const std::int64_t now = twtest::unix_now();
    const Json claims = dev::member_ticket_claims(copy.config["issuer"].get<std::string>(),
                                                  copy.config["id"].get<std::string>(), owner, nullptr,
                                                  {{"name", "Owner"}}, now - 2, 3600);
    // The issuer named in the claims and the key that signs them both come from the fixture, as
    // they must belong together for the server to accept the ticket.
    const std::string ticket = *dev::mint_ticket(twtest::read_all(kFixture / "issuer-key.pem"), claims);
    const auto rename = [](const Json& name) { return twtest::send({{"type", "updateServer"}, {"name", name}}); };
    // The script waits for each success before it goes on, so the two renames are two separate
    // changes and not one that cancels itself out.
    const auto events = twtest::run_peer(
        twtest::PeerKind::python,
        twtest::peer_script(server, {"tessellwind", ticket, "tessellwind-permissions-v2"},
                            Json::array({twtest::expect("snapshot"), rename("Elsewhere"), twtest::expect("success"),
                                         rename(copy.expected["name"]), twtest::expect("success")})));
    const auto snapshots = twtest::of_type(twtest::messages_of(events), "snapshot");
    ASSERT_FALSE(snapshots.empty());
    // The first snapshot comes before either rename is sent, so it shows the store as it was
    // loaded.
    const Json& snapshot = snapshots.front()["snapshot"];
    Json rooms = Json::object();
    for (const auto& room : snapshot["rooms"]) rooms[room["name"].get<std::string>()] = room["id"];
    EXPECT_EQ(rooms, copy.expected["rooms"]);
    std::vector<std::string> members;
    for (const auto& member : snapshot["members"]) members.push_back(member["id"]);
    // Each expected member must be present, in whatever order. Further members in the snapshot
    // would not fail this.
    for (const auto& [id, roles] : copy.expected["members"].items())
        EXPECT_NE(std::find(members.begin(), members.end(), id), members.end()) << id;
    // The server has to exit cleanly before the file is read, so that the rows are its final ones.
    ASSERT_EQ(server.interrupt(), 0) << server.process().err();

    const Rows after = read_rows(community.dir.path() / "community.sqlite3", copy.key);
    EXPECT_EQ(difference(after.state_text, written.state_text), "");
    EXPECT_EQ(after.events, written.events);
    // Each rename adds an audit row, even the one that restores the name. The earlier rows must
    // stand unchanged before those two.
    ASSERT_EQ(after.audit.size(), written.audit.size() + 2);
    EXPECT_EQ(std::vector<std::string>(after.audit.begin(), after.audit.begin() + written.audit.size()), written.audit);
}

}  // namespace
