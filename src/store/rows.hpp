#pragma once
// The rows of the store's SQLite file, as the store's own files write them:
// one sealed state row, one row each room event and each audit entry. How a
// document's change becomes rows, and how a removed room's rows are marked
// and later purged.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

namespace tw {

inline constexpr std::string_view kUpdateState = "UPDATE state SET payload=?1 WHERE id=1";
inline constexpr std::string_view kInsertState = "INSERT INTO state VALUES (1,?1)";

// A removed room's rows first only lose their room: the room column takes a
// text no event's room can have (UTF-8 never holds the byte 0xFF) and the
// row's own ordinal, so loading passes them over and a room of the same id
// may use the same sequences again. That rewrites the room's rows and their
// entries in the (room, sequence) index, which lie together; their entries
// in the id index lie all over a large store, so the rows leave the file
// later, a few at a time (a staged purge, see StagedWrite).
inline constexpr std::string_view kRemovedRoomMark = "\xFF";
inline bool is_removed_room_mark(std::string_view room) { return room.starts_with(kRemovedRoomMark); }

// Marks every row of the room removed (see kRemovedRoomMark).
Result<void> mark_room_removed(sql::Connection& connection, std::string_view room_id);

// Writes the sealed state row with `sql` (kUpdateState or kInsertState):
// `state` with the long lists held beside it, their texts taken from `texts`
// where it has them. An update that finds no row fails.
Result<void> write_state_row(sql::Connection& connection, std::span<const std::uint8_t> key, const Json& state,
                             std::string_view sql, const StateLists& lists = {}, const StateListTexts& texts = {});

Result<void> insert_audit_row(sql::Connection& connection, std::span<const std::uint8_t> key, const Json& entry);

// Brings the audit rows from `stored` to `next`.
Result<void> persist_audit(sql::Connection& connection, std::span<const std::uint8_t> key, const JsonList& stored,
                           const JsonList& next);

// The rows in which `next` differs from the store's committed document,
// inside the caller's transaction (see `commit_change`).
Result<void> persist_rows(Store& store, const CommunityDocument& next);

// Deletes up to `limit` marked rows in one transaction; how many went.
Result<std::size_t> purge_marked_rows(sql::Connection& connection, std::size_t limit);

// Under the write mutex: deletes up to `limit` marked rows in one
// transaction, none while a removal is durable but not yet installed (the
// document still reads its rows back when it unindexes its rooms); how many
// went.
Result<std::size_t> purge_unneeded_rows(Store& store, std::size_t limit);

// Deletes the marked row holding the event id `id`; whether there was one.
Result<bool> purge_marked_row_with_id(sql::Connection& connection, std::string_view id);

}  // namespace tw
