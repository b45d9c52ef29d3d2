#pragma once
// Reading room events from their rows: every row checked against its clear
// columns, the rows of removed rooms passed over. At the start the rows are
// read, opened and indexed in batches; later a stored event is read back
// from its row when asked for.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>

#include "base/crypto.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "community/document.hpp"
#include "community/event_index.hpp"
#include "store/sqlite.hpp"

namespace tw {

// Room events kept in memory besides the index: the newest appended or read
// back. The rest are read back from the store when asked for.
inline constexpr std::size_t kHeldEvents = 4096;

// Reads the event rows in storage order into `events`.
Result<void> load_events(sql::Connection& connection, std::span<const std::uint8_t> key, JsonList& events);

// Reads the event rows as `load_events` does and indexes them into `index`;
// each stays in `document.events` only as its row, read back when asked for.
Result<void> load_indexed_events(sql::Connection& connection, std::span<const std::uint8_t> key,
                                 CommunityDocument& document, EventIndex& index);

// Reads stored room events back from their rows, on a connection of its own.
class StoredEventBodies final : public JsonList::Backing {
public:
    StoredEventBodies(sql::Connection connection, Bytes key)
        : connection_(std::move(connection)), key_(std::move(key)) {}

    static Result<std::shared_ptr<StoredEventBodies>> open(const std::filesystem::path& sqlite_path,
                                                          std::span<const std::uint8_t> key);

    // A stored event never changes and its row goes only after its slot
    // left the list, so whatever row the ordinal finds is the element.
    std::shared_ptr<const Json> read(std::int64_t ordinal) override;

    void close();

private:
    std::mutex mutex_;
    sql::Connection connection_;
    Bytes key_;
};

}  // namespace tw
