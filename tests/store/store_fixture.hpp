/*
 * Builds JSON records with fixed defaults and gives each test a directory of its own, whose paths
 * every helper derives from one temporary directory. A store is opened by taking the file lock
 * first and handing it to the store together with the key and the first document. Row checks go
 * through a separate connection, so they see what the store has committed, not what it holds in
 * memory.
 */
#pragma once
// Shared set-up for the store tests: a key, a directory with a store in it,
// and direct access to the SQLite file for crafting and inspecting rows.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "platform/file_lock.hpp"
#include "store/sealed.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "support/process.hpp"

namespace twtest {

// The length is the 32 bytes a storage key must have; another fill gives a well-formed key that
// fails authentication.
inline tw::Bytes test_key(std::uint8_t fill = 7) { return tw::Bytes(32, fill); }

inline tw::Json community_config(const std::string& id = "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab") {
    return tw::Json{{"id", id}, {"name", "Test community"}, {"setupHash", std::string(64, 'a')}};
}

inline tw::Json make_event(const std::string& id, const std::string& room, std::uint64_t sequence,
                           const std::string& kind = "message", const std::string& sender = "tw_sender") {
    return tw::Json{{"id", id}, {"roomId", room}, {"sequence", sequence}, {"kind", kind}, {"senderId", sender}};
}

// Distinct n give distinct entries, but the fraction is not padded: 10 ends in ".10Z", which sorts
// as text before ".2Z".
inline tw::Json audit_entry(int n) {
    return tw::Json{{"action", "createRoom"}, {"userId", "tw_user"}, {"at", "2026-01-01T00:00:00." + std::to_string(n) + "Z"}};
}

// A copy of `list` with the element at `index` (if any) changed by `change`.
template <class F>
tw::JsonList with_element_changed(const tw::JsonList& list, std::size_t index, F change) {
    tw::JsonList out;
    std::size_t i = 0;
    for (const auto& element : list) {
        tw::Json copy = element;
        // The old value of i is compared, so index 1 changes the second element; an index past the
        // end changes nothing.
        if (i++ == index) change(copy);
        out.push_back(std::move(copy));
    }
    return out;
}

class StoreDir {
public:
    std::filesystem::path base() const { return dir_.path() / "community.enc"; }
    std::filesystem::path sqlite() const { return dir_.path() / "community.sqlite3"; }
    std::filesystem::path lock_path() const { return dir_.path() / "community.lock"; }
    const std::filesystem::path& path() const { return dir_.path(); }

    tw::Result<tw::Store> open(const tw::Json& first_start, tw::Bytes key = test_key()) {
        auto lock = tw::FileLock::try_lock(lock_path());
        // A lock that can't be taken is returned as the error before the store is touched.
        if (!lock) return std::unexpected(lock.error());
        return tw::open_store(base(), std::move(key), first_start, std::move(*lock));
    }
    tw::Store open_ok(const tw::Json& first_start = tw::Json(), tw::Bytes key = test_key()) {
        // Null, the default, selects the standard first document, so a test of a null document has
        // to call open itself.
        auto store = open(first_start.is_null() ? tw::first_start_document(community_config()) : first_start,
                          std::move(key));
        if (!store) throw std::runtime_error(store.error().message);
        return std::move(*store);
    }

    // A second connection for crafting and inspecting rows.
    tw::sql::Connection raw() const {
        auto connection = tw::sql::Connection::open(sqlite(), tw::sql::Connection::Mode::read_write);
        if (!connection) throw std::runtime_error(connection.error().message);
        return std::move(*connection);
    }

    std::vector<std::int64_t> ordinals(const char* table) const {
        auto connection = raw();
        // SQLite can't bind a table name as a parameter, so it is joined into the text.
        auto statement = connection.prepare(std::string("SELECT ordinal FROM ") + table + " ORDER BY ordinal");
        std::vector<std::int64_t> out;
        while (*statement->step()) out.push_back(*statement->column_int64(0));
        return out;
    }

    std::vector<std::string> file_names() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
            names.push_back(entry.path().filename().string());
        // Directory iteration has no specified order; sorting lets two listings be compared
        // directly.
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    TempDir dir_;
};

}  // namespace twtest
