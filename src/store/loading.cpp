#include "store/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/fs.hpp"
#include "store/event_reader.hpp"
#include "store/legacy.hpp"
#include "store/migration.hpp"
#include "store/rows.hpp"
#include "store/sealed.hpp"

namespace tw {

namespace {

constexpr const char* kStoreCacheSize = "PRAGMA cache_size=-32768;";

Result<void> load_audit(sql::Connection& connection, std::span<const std::uint8_t> key, JsonList& audit) {
    auto statement = connection.prepare("SELECT payload FROM audit ORDER BY ordinal");
    if (!statement) return fail(std::move(statement.error()));
    for (;;) {
        auto row = statement->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) return {};
        auto payload = statement->column_blob(0);
        if (!payload) return fail(std::move(payload.error()));
        auto envelope = open_sealed_payload(*payload, key);
        if (!envelope) return fail(std::move(envelope.error()));
        auto entry = accept_audit_envelope(std::move(*envelope));
        if (!entry) return fail(std::move(entry.error()));
        audit.push_back(std::move(*entry));
    }
}

Result<CommunityDocument> load_in_transaction(const std::filesystem::path& sqlite_path, sql::Connection::Mode mode,
                                              std::span<const std::uint8_t> key) {
    auto connection = sql::Connection::open(sqlite_path, mode);
    if (!connection) return fail(std::move(connection.error()));
    auto transaction = sql::Transaction::begin(*connection);
    if (!transaction) return fail(std::move(transaction.error()));
    auto document = load_state(*connection, key);
    if (!document) return document;
    if (auto committed = transaction->commit(); !committed) return fail(std::move(committed.error()));
    return document;
}

// Any failure to read the metadata counts as not existing.
bool file_exists(const std::filesystem::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// The first of the store's files, or else its directory, that this process
// may not write, with the system's reason.
Error not_writable_error(const std::filesystem::path& sqlite_path) {
    auto wal_path = sqlite_path;
    wal_path += "-wal";
    auto shm_path = sqlite_path;
    shm_path += "-shm";
    const auto parent = sqlite_path.parent_path();
    const std::pair<const char*, std::filesystem::path> candidates[] = {
        {"Store file", sqlite_path},
        {"Store file", wal_path},
        {"Store file", shm_path},
        {"Store directory", parent.empty() ? std::filesystem::path(".") : parent},
    };
    for (const auto& [what, path] : candidates) {
        if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0 || errno == ENOENT) continue;
        const int err = errno;
        Error error(std::string(what) + " is not writable: " + path.string());
        error.caused_by(system_error_text(err));
        return error;
    }
    return Error("Store file is not writable: " + sqlite_path.string());
}

// The state row into `document.state`, its long lists held beside it.
Result<void> load_state_row(sql::Connection& connection, std::span<const std::uint8_t> key,
                            CommunityDocument& document) {
    {
        auto statement = connection.prepare("SELECT payload FROM state WHERE id=1");
        if (!statement) return fail(std::move(statement.error()));
        if (auto row = statement->step_one_row(); !row) return fail(std::move(row.error()));
        auto payload = statement->column_blob(0);
        if (!payload) return fail(std::move(payload.error()));
        auto envelope = open_sealed_payload(*payload, key);
        if (!envelope) return fail(std::move(envelope.error()));
        auto state = accept_state_envelope(std::move(*envelope));
        if (!state) return fail(std::move(state.error()));
        // The store's own writers always seal an object; a null state reads
        // as an empty one, anything else cannot be a community.
        if (state->is_null()) *state = Json::object();
        if (!state->is_object()) return fail("Invalid community state");
        // The rows are the events and the audit log; copies inside the state
        // value would only shadow them.
        state->erase("events");
        state->erase("audit");
        document.lists.take_from(*state);
        document.state = std::move(*state);
    }
    return {};
}

}  // namespace


Json first_start_document(const Json& config) {
    return Json{{"id", field(config, "id")},
                {"name", field(config, "name")},
                {"ownerId", nullptr},
                {"setupHash", field(config, "setupHash")},
                {"rooms", Json::array()},
                {"categories", Json::array()},
                {"channelLayoutRevision", 0},
                {"roles", Json::array()},
                {"members", Json::array()},
                {"events", Json::array()},
                {"audit", Json::array()},
                {"bans", Json::array()}};
}

Result<Store> open_store(const std::filesystem::path& base_path, Bytes key, const Json& first_start, FileLock lock) {
    const auto sqlite_path = sqlite_path_of(base_path);
    if (is_absent(sqlite_path)) {
        // Checked before the file is made: an empty store would hide what
        // went missing.
        if (auto legacy = read_file(base_path); legacy && *legacy == kLegacyStoreMarker)
            return fail(missing_store_error(base_path));
        bool created = false;
        if (auto made = write_new_file(sqlite_path, {}, 0600, created); !made) return fail(std::move(made.error()));
    }
    auto connection = sql::Connection::open(sqlite_path, sql::Connection::Mode::read_write);
    if (!connection) return fail(std::move(connection.error()));
    // A store that only reads would start and fail every change later.
    auto writable = connection->writable();
    if (!writable) return fail(std::move(writable.error()));
    if (!*writable) return fail(not_writable_error(sqlite_path));
    if (auto schema = connection->execute_batch(kStoreSchema); !schema) return fail(std::move(schema.error()));
    // Removing a room deletes its rows from the events table and its two
    // indexes; with SQLite's default 2 MB cache every row of a large store
    // was read back from the file. 32 MB keeps the upper levels and the
    // recently written pages at hand.
    if (auto cache = connection->execute_batch(kStoreCacheSize); !cache) return fail(std::move(cache.error()));

    auto has_state = state_row_exists(*connection);
    if (!has_state) return fail(std::move(has_state.error()));
    if (!*has_state) {
        auto initial = initial_document(base_path, key, first_start);
        if (!initial) return fail(std::move(initial.error()));
        if (auto written = write_initial_document(*connection, key, *initial); !written)
            return fail(std::move(written.error()));
    }
    // Also a new or migrated community is read back before it is used.
    auto bodies = StoredEventBodies::open(sqlite_path, key);
    if (!bodies) return fail(std::move(bodies.error()));
    CommunityDocument document;
    document.events.back_with(*bodies);
    EventIndex index;
    if (auto state = load_state_row(*connection, key, document); !state) return fail(std::move(state.error()));
    if (auto events = load_indexed_events(*connection, key, document, index); !events)
        return fail(std::move(events.error()));
    if (auto audit = load_audit(*connection, key, document.audit); !audit) return fail(std::move(audit.error()));
    // What indexing read back goes too.
    (*bodies)->release(kHeldEvents);
    if (auto retired = retire_legacy_store(base_path); !retired) return fail(std::move(retired.error()));
    Store store(std::move(key), std::move(*connection), std::move(document), std::move(index), std::move(*bodies),
                std::move(lock));
    store.checkpoint_in_background(sqlite_path);
    return store;
}

Result<bool> state_row_exists(sql::Connection& connection) {
    auto statement = connection.prepare("SELECT EXISTS(SELECT 1 FROM state)");
    if (!statement) return fail(std::move(statement.error()));
    if (auto row = statement->step_one_row(); !row) return fail(std::move(row.error()));
    auto exists = statement->column_int64(0);
    if (!exists) return fail(std::move(exists.error()));
    return *exists != 0;
}

Result<CommunityDocument> load_state(sql::Connection& connection, std::span<const std::uint8_t> key) {
    CommunityDocument document;
    if (auto state = load_state_row(connection, key, document); !state) return fail(std::move(state.error()));
    if (auto events = load_events(connection, key, document.events); !events) return fail(std::move(events.error()));
    if (auto audit = load_audit(connection, key, document.audit); !audit) return fail(std::move(audit.error()));
    return document;
}

Result<CommunityDocument> load_state_read_only(const std::filesystem::path& base_path,
                                               std::span<const std::uint8_t> key) {
    const auto sqlite_path = sqlite_path_of(base_path);
    if (!file_exists(sqlite_path)) {
        auto sealed = read_file(base_path);
        if (!sealed) return fail(std::move(sealed.error()));
        if (*sealed == kLegacyStoreMarker) return fail(missing_store_error(base_path));
        auto document =
            open_sealed_payload({reinterpret_cast<const std::uint8_t*>(sealed->data()), sealed->size()}, key);
        if (!document) return fail(std::move(document.error()));
        return CommunityDocument::from_json(std::move(*document));
    }
    // A reader in write-ahead-log mode creates the log and shared-memory
    // files when they are missing, and only a writer removes them. Without a
    // log no connection is open and the database file is complete, so it is
    // read as it stands; should a server open the store meanwhile, the read
    // is repeated the ordinary way, beside the files that server made.
    auto wal_path = sqlite_path;
    wal_path += "-wal";
    if (!file_exists(wal_path)) {
        auto document = load_in_transaction(sqlite_path, sql::Connection::Mode::read_only_unshared, key);
        if (!file_exists(wal_path)) return document;
    }
    return load_in_transaction(sqlite_path, sql::Connection::Mode::read_only, key);
}

}  // namespace tw
