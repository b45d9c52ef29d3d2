/*
 * Deletes the event rows that mark_room_removed has renamed, in batches or singly by id. A batch
 * goes from purge_removed_event_rows, which takes the store's write lock, through
 * purge_unneeded_rows, which holds off while removals are uninstalled, to purge_marked_rows, which
 * collects ordinals and then deletes them in one transaction. The single delete serves
 * insert_event_row when a marked row still holds the id it needs.
 */
#include "store/store.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <vector>

#include "store/rows.hpp"

namespace tw {

namespace {

// A marked row's room is the mark followed by its ordinal, so the mark plus "17" sorts after the
// bare mark. The range finds marked rows alone only while live room ids sort below the mark.
constexpr std::string_view kRemovedRows = "SELECT ordinal FROM events WHERE room>=?1 LIMIT ?2";

constexpr std::string_view kDeleteRow = "DELETE FROM events WHERE ordinal=?1";

// The room test spares a live event with the same id: nothing is deleted, and insert_event_row
// returns its first error.
constexpr std::string_view kDeleteMarkedRowWithId = "DELETE FROM events WHERE id=?1 AND room>=?2";

}  // namespace

Result<std::size_t> purge_marked_rows(sql::Connection& connection, std::size_t limit) {
    std::vector<std::int64_t> ordinals;
    {
        auto statement = connection.prepare(kRemovedRows);
        if (!statement) return fail(std::move(statement.error()));
        if (auto bound = statement->bind_text(1, kRemovedRoomMark); !bound) return fail(std::move(bound.error()));
        // A larger limit would turn negative in the cast, and SQLite reads a negative LIMIT as no
        // limit.
        const auto capped = std::min<std::size_t>(limit, std::numeric_limits<std::int64_t>::max());
        if (auto bound = statement->bind_int64(2, static_cast<std::int64_t>(capped)); !bound)
            return fail(std::move(bound.error()));
        for (;;) {
            auto row = statement->step();
            if (!row) return fail(std::move(row.error()));
            if (!*row) break;
            auto ordinal = statement->column_int64(0);
            if (!ordinal) return fail(std::move(ordinal.error()));
            ordinals.push_back(*ordinal);
        }
    }
    if (ordinals.empty()) return 0;
    auto transaction = sql::Transaction::begin(connection);
    if (!transaction) return fail(std::move(transaction.error()));
    for (const std::int64_t ordinal : ordinals) {
        auto statement = connection.prepare(kDeleteRow);
        if (!statement) return fail(std::move(statement.error()));
        if (auto bound = statement->bind_int64(1, ordinal); !bound) return fail(std::move(bound.error()));
        if (auto deleted = statement->run(); !deleted) return fail(std::move(deleted.error()));
    }
    if (auto committed = transaction->commit(); !committed) return fail(std::move(committed.error()));
    return ordinals.size();
}

Result<bool> purge_marked_row_with_id(sql::Connection& connection, std::string_view id) {
    auto statement = connection.prepare(kDeleteMarkedRowWithId);
    if (!statement) return fail(std::move(statement.error()));
    if (auto bound = statement->bind_text(1, id); !bound) return fail(std::move(bound.error()));
    if (auto bound = statement->bind_text(2, kRemovedRoomMark); !bound) return fail(std::move(bound.error()));
    if (auto deleted = statement->run(); !deleted) return fail(std::move(deleted.error()));
    return connection.changes() > 0;
}

Result<std::size_t> purge_unneeded_rows(Store& store, std::size_t limit) {
    {
        std::lock_guard claims(store.claims_->mutex);
        // Zero here means postponed, not that no marked rows remain. The mutex covers this check,
        // not the deletes.
        if (store.claims_->uninstalled_removals > 0) return 0;
    }
    return purge_marked_rows(store.connection(), limit);
}

Result<std::size_t> purge_removed_event_rows(Store& store, std::size_t limit) {
    auto writing = store.write_lock();
    return purge_unneeded_rows(store, limit);
}

}  // namespace tw
