/*
 * Checks how a store kept as one sealed file is moved into SQLite, and what is left at the old
 * path afterwards. The LegacyMigration tests put a file at dir.base() and open the whole store.
 * The RetireLegacyStore tests call just the last step, which copies the old file to a backup and
 * puts a marker in its place. The rows are committed before that step, so a start that finds both
 * a filled database and an old file must finish the step without importing again.
 */
#include "store/legacy.hpp"

#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "store_fixture.hpp"

namespace {

using tw::Json;
using twtest::StoreDir;

// An error comes back as text in angle brackets, so a file that cannot be read fails the
// comparison and shows the reason.
std::string read(const std::filesystem::path& path) {
    auto content = tw::read_file(path);
    return content ? *content : "<" + content.error().message + ">";
}

// Whatever is there is removed first, so that a test can put a sealed file where an earlier open
// left the marker.
void write(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::remove(path);
    bool created = false;
    ASSERT_TRUE(tw::write_new_file(path, content, 0600, created));
}

// The sealed bytes are returned as a string so that they can be compared directly with what read()
// gives for the backup.
std::string sealed_text(const Json& value, const tw::Bytes& key = twtest::test_key()) {
    auto payload = tw::seal_payload(value, key);
    return std::string(payload->begin(), payload->end());
}

// Both events are in room-1, with sequences 1 and 2, so the document can be imported as it stands.
// The audit's length is left to the caller.
Json legacy_document(std::size_t audit_entries) {
    Json document = tw::first_start_document(twtest::community_config());
    document["rooms"].push_back(Json{{"id", "room-1"}, {"name", "general"}});
    document["events"].push_back(twtest::make_event("e1", "room-1", 1, "init"));
    document["events"].push_back(twtest::make_event("e2", "room-1", 2));
    for (std::size_t i = 0; i < audit_entries; ++i) document["audit"].push_back(twtest::audit_entry(static_cast<int>(i)));
    return document;
}

TEST(LegacyMigration, MovesTheSealedFileIntoSqliteAndKeepsABackup) {
    StoreDir dir;
    // Two entries more than the 10,000 that the audit keeps, so that the import has to drop some.
    const Json legacy = legacy_document(10'002);
    const std::string legacy_bytes = sealed_text(legacy);
    write(dir.base(), legacy_bytes);
    {
        // The argument is null, so the events and audit entries found below can only have come
        // from the sealed file.
        auto store = dir.open_ok(Json());
        Json expected = legacy;
        // The oldest entries go first: of 10,002, numbers 0 and 1 are dropped and 2 to 10,001
        // stay.
        expected["audit"].erase(expected["audit"].begin(), expected["audit"].begin() + 2);
        EXPECT_TRUE(tw::json_strict_equal(store.document().to_json(), expected));
        ASSERT_NE(tw::event_by_id(store, "e2"), nullptr);
        // e1 is the init event and stands first in the document, hence position 0.
        EXPECT_EQ(store.event_index().room("room-1")->first_init, 0u);
    }
    // The backup is the old file byte for byte, not the document sealed anew.
    EXPECT_EQ(read(tw::legacy_backup_path_of(dir.base())), legacy_bytes);
    EXPECT_EQ(read(dir.base()), tw::kLegacyStoreMarker);
    EXPECT_EQ(dir.ordinals("audit").size(), 10'000u);

    // The next start loads from SQLite and leaves both files alone.
    const auto files = dir.file_names();
    { auto store = dir.open_ok(); }
    EXPECT_EQ(dir.file_names(), files);
    EXPECT_EQ(read(tw::legacy_backup_path_of(dir.base())), legacy_bytes);
}

// The marker alone is refused before any file is made; see
// AStoreWithoutItsSqliteFileMeetsTheMarker.
TEST(LegacyMigration, RefusedLegacyFilesStoreNothing) {
    const struct {
        const char* what;
        std::string content;
        const char* message;
    } cases[] = {
        {"not an object", sealed_text(Json::array()), "Invalid community state"},
        {"wrong key", sealed_text(legacy_document(1), twtest::test_key(9)), "Store authentication failed"},
        {"duplicate event ids",
         sealed_text([] {
             // The second e1 is in another room, which shows that event ids are unique across the
             // whole store. This case gets as far as inserting rows before it fails.
             Json d = legacy_document(1);
             d["events"].push_back(twtest::make_event("e1", "room-2", 1));
             return d;
         }()),
         "UNIQUE constraint failed: events.id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StoreDir dir;
        write(dir.base(), c.content);
        auto store = dir.open(Json::object());
        ASSERT_FALSE(store);
        EXPECT_EQ(store.error().message, c.message);
        auto connection = dir.raw();
        // A failed import must leave no state row. With one there, the next start would take the
        // database as the store and pass over the sealed file.
        EXPECT_FALSE(*tw::state_row_exists(connection));
        // The sealed file stays as it was, so the import can be tried again.
        EXPECT_EQ(read(dir.base()), c.content);
    }
}

TEST(LegacyMigration, ACrashAfterTheCommitIsCompletedAtTheNextStart) {
    StoreDir dir;
    { auto store = dir.open_ok(); }
    // As if the legacy file had been migrated but not yet retired.
    const std::string legacy_bytes = sealed_text(legacy_document(3));
    write(dir.base(), legacy_bytes);
    auto store = dir.open_ok();
    // The database holds no events and the sealed file two, so an empty list shows that the
    // database was loaded and the file merely retired.
    EXPECT_TRUE(store.document().events.empty());
    EXPECT_EQ(read(tw::legacy_backup_path_of(dir.base())), legacy_bytes);
    EXPECT_EQ(read(dir.base()), tw::kLegacyStoreMarker);
}

TEST(LegacyMigration, AStoreWithoutItsSqliteFileMeetsTheMarker) {
    StoreDir dir;
    { auto store = dir.open_ok(); }
    // The log and shared-memory files go too, so that nothing of the database remains.
    std::filesystem::remove(dir.sqlite());
    std::filesystem::remove(dir.path() / "community.sqlite3-wal");
    std::filesystem::remove(dir.path() / "community.sqlite3-shm");
    // Both readers name the missing file, and the refusal creates nothing.
    const std::string message = "Store file is missing: " + dir.sqlite().string() + " (" + dir.base().string() +
                                " was already migrated to it)";
    auto store = dir.open(Json::object());
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message, message);
    auto read_only = tw::load_state_read_only(dir.base(), twtest::test_key());
    ASSERT_FALSE(read_only);
    EXPECT_EQ(read_only.error().message, message);
    // Opening a database can create an empty file, which the next start would find in place of the
    // missing one.
    EXPECT_FALSE(std::filesystem::exists(dir.sqlite()));
    EXPECT_EQ(read(dir.base()), tw::kLegacyStoreMarker);
}

TEST(RetireLegacyStore, WhatEachStartFindsAndLeaves) {
    // Retiring the file takes no key and does not open it. Beginning with TW01 is enough, as the
    // case of the magic alone shows.
    const std::string format1 = "TW01 and bytes that no key opens";
    const std::string marker(tw::kLegacyStoreMarker);
    // The marker is compared in full: text that begins like it but has other line ends is refused
    // and left in place.
    std::string crlf_marker = "TW02\r\nSQLite is authoritative. Use a format-2 Tessellwind server.\r\n";
    ASSERT_EQ(crlf_marker.size(), 67u);
    const std::optional<std::string> none;
    const struct {
        const char* what;
        // Without a value, the file does not exist: before the call here, after it in the fields
        // below.
        std::optional<std::string> legacy;
        std::optional<std::string> backup;
        const char* message;
        std::optional<std::string> legacy_after;
        std::optional<std::string> backup_after;
    } cases[] = {
        {"absent", none, none, "ok", marker, none},
        {"absent, backup kept", none, std::string("old"), "ok", marker, std::string("old")},
        {"marker", marker, none, "ok", marker, none},
        {"format 1", format1, none, "ok", marker, format1},
        {"format 1, same backup", format1, format1, "ok", marker, format1},
        {"format 1, other backup", format1, std::string("TW01 other"), "Legacy migration backup conflict", format1,
         std::string("TW01 other")},
        {"three bytes", std::string("TW0"), none, "Unexpected legacy store marker", std::string("TW0"), none},
        {"marker with CRLF", crlf_marker, none, "Unexpected legacy store marker", crlf_marker, none},
        {"magic alone", std::string("TW01"), none, "ok", marker, std::string("TW01")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StoreDir dir;
        const auto backup = tw::legacy_backup_path_of(dir.base());
        if (c.legacy) write(dir.base(), *c.legacy);
        if (c.backup) write(backup, *c.backup);
        auto retired = tw::retire_legacy_store(dir.base());
        // Success is written as "ok" so that one column of the table covers both outcomes.
        EXPECT_EQ(retired ? std::string("ok") : retired.error().message, c.message);
        EXPECT_EQ(std::filesystem::exists(dir.base()), c.legacy_after.has_value());
        if (c.legacy_after) {
            EXPECT_EQ(read(dir.base()), *c.legacy_after);
        }
        EXPECT_EQ(std::filesystem::exists(backup), c.backup_after.has_value());
        if (c.backup_after) {
            EXPECT_EQ(read(backup), *c.backup_after);
        }
        // No temporary file may remain, in the refused cases as well as the others.
        for (const auto& name : dir.file_names()) EXPECT_FALSE(name.ends_with(".tmp")) << name;
    }
}

TEST(RetireLegacyStore, AFileThatCannotBeReadIsTheSystemsError) {
    StoreDir dir;
    // A directory exists but cannot be read as a file. It must not count as absent, which would
    // lead to a marker being written.
    std::filesystem::create_directory(dir.base());
    auto retired = tw::retire_legacy_store(dir.base());
    ASSERT_FALSE(retired);
    EXPECT_NE(retired.error().message.find("Is a directory"), std::string::npos) << retired.error().message;
}

}  // namespace
