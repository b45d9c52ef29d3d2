#pragma once
// The encrypted store: the community document in one SQLite file beside the
// configuration, every row a sealed payload. One row holds the document's
// state, one row each room event and each audit entry.
//
// A change follows one pattern under the server-state lock: copy the
// document (cheap: the events and audit are shared), change the copy, and
// hand it to `commit_change`, which writes only the rows that differ in one
// transaction and installs the copy only when that transaction committed.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "base/crypto.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "community/document.hpp"
#include "community/domain.hpp"
#include "community/event_index.hpp"
#include "community/roles.hpp"
#include "platform/file_lock.hpp"
#include "store/sqlite.hpp"
#include "store/wal_checkpoints.hpp"

namespace tw {

// Run at every read-write opening.
extern const char* const kStoreSchema;

// A room event accepted under the server-state lock whose row is not yet
// durable. Events staged while a group is being written go into the next
// group's transaction together; each is decided (durable or failed) by its
// group, then taken from the front of the store's list in staging order.
struct StagedEvent {
    enum Outcome : int { undecided = 0, durable = 1, failed = 2 };

    StagedEvent(Json staged, bool is_repeat) : event(std::move(staged)), repeat(is_repeat) {}
    virtual ~StagedEvent() = default;

    // Never changed once staged: the writer reads it without the lock.
    const Json event;
    // An identical resend of an event still staged: it writes nothing and
    // shares the outcome of the group it falls in.
    const bool repeat;
    // Set once, by the writer of its group (under the store's write mutex);
    // `error` is written before a failed outcome is published.
    std::atomic<int> outcome{undecided};
    Error error;
    // The row written, set with a durable outcome.
    std::int64_t ordinal = -1;
    // Only under the store's claim mutex: taken into a group.
    bool claimed = false;
    // Only under the server-state lock.
    bool installed = false;
};
using StagedEvents = std::vector<std::shared_ptr<StagedEvent>>;

// Reads stored room events back from their rows, on a connection of its own.
class StoredEventBodies;

class Store {
public:
    Store(Bytes key, sql::Connection connection, CommunityDocument document, FileLock lock);
    // A document whose events `index` already describes and `bodies` reads
    // back.
    Store(Bytes key, sql::Connection connection, CommunityDocument document, EventIndex index,
          std::shared_ptr<StoredEventBodies> bodies, FileLock lock);
    Store(Store&&) noexcept = default;
    Store& operator=(Store&&) noexcept = default;

    // The committed document and its index; replaced only after a write.
    const CommunityDocument& document() const { return document_; }
    const EventIndex& event_index() const { return *index_; }
    // Whom the committed "members" and "bans" name; follows every change.
    const MembershipIndex& membership() const { return membership_; }
    // Changes whenever the committed state part does, and is never the same
    // for two states of any store in the process: a reader that keeps
    // answers about the document knows when they no longer hold.
    std::uint64_t state_version() const { return state_version_; }
    std::span<const std::uint8_t> key() const { return key_; }
    sql::Connection& connection() { return connection_; }
    // Held by every writer of the SQLite file. The writer of a staged group
    // and the purge of removed rooms' rows hold it without the server-state
    // lock; every other writer holds both, this one taken second.
    std::unique_lock<std::mutex> write_lock() { return std::unique_lock(*write_mutex_); }

    // From now on the log of `database` (this store's file) is copied into
    // it by a thread of its own rather than inside the commits.
    void checkpoint_in_background(const std::filesystem::path& database);

    // Staged events, in staging order, until taken by `take_decided`.
    const std::deque<std::shared_ptr<StagedEvent>>& staged() const { return staged_; }
    // Stages `event`; true when no writer of staged groups runs: the caller
    // starts one, which runs until `claim_staged` finds nothing.
    bool stage(std::shared_ptr<StagedEvent> event);
    // Without the server-state lock (the writer of staged groups): marks the
    // events nobody has claimed as claimed and returns them, for one group
    // (one decided meanwhile writes nothing but is answered with it). While
    // a failed group's events are not yet taken, what was staged before they
    // are is failed here: it counted on them. With `stop_when_empty`,
    // finding nothing ends the writer.
    StagedEvents claim_staged(bool stop_when_empty = false);
    // The first staged event once decided, installed into the document when
    // durable; null while the first is undecided. A failed event fails every
    // later unclaimed undecided one too: their sequences and repeats counted
    // on it.
    std::shared_ptr<StagedEvent> take_decided();
    // Writes every undecided staged event at once (waiting for a group being
    // written) and installs the durable ones, so a change that removes events
    // sees them all. Their answers stay with `take_decided`.
    void settle_staged();

    // Makes `next`, whose rows were just committed, the document. When its
    // events are the committed ones with whole rooms removed and new ones
    // appended, the index follows in place; otherwise it is rebuilt.
    void install(CommunityDocument next);

    // Ends the store at a clean stop: purges the rows of removed rooms,
    // copies the write-ahead log into the
    // database file, so that file alone holds the community (a host may back
    // up just that file), then closes the connection whatever the copy's
    // outcome; every later write fails. Returns the copy's failure, which
    // loses nothing: every commit is already in the log.
    Result<void> close();

private:
    friend Result<void> append_event(Store& store, Json event);
    friend void write_staged_group(Store& store, const StagedEvents& group);
    void install_event(Json event, std::int64_t ordinal);
    friend std::vector<std::shared_ptr<const Json>> room_events_after(const Store& store, std::string_view room_id,
                                                                      std::uint64_t after);
    // Lets go of the room events held in memory beyond the newest few.
    void release_bodies() const;
    friend Result<bool> update_state_row(Store& store, const std::function<Result<void>(Json&)>& change);

    Bytes key_;
    sql::Connection connection_;
    CommunityDocument document_;
    // Shared with the document (and its copies) through its `index`.
    std::shared_ptr<EventIndex> index_;
    MembershipIndex membership_;
    std::uint64_t state_version_;
    // Held for the life of the store: one running instance per directory.
    FileLock lock_;
    std::unique_ptr<std::mutex> write_mutex_ = std::make_unique<std::mutex>();
    std::deque<std::shared_ptr<StagedEvent>> staged_;
    // What the writer of staged groups shares with the server-state lock's
    // holders without taking that lock.
    struct Claims {
        std::mutex mutex;
        // Staged and not yet claimed, in staging order.
        StagedEvents unclaimed;
        bool writer_running = false;
        // Set by a failed group (before its outcome is published) until
        // `take_decided` takes its first event.
        std::optional<Error> failure;
    };
    std::unique_ptr<Claims> claims_ = std::make_unique<Claims>();
    friend void decide_group(Store& store, const StagedEvents& group, const Result<void>& written);
    // Null when the document holds every event in memory.
    std::shared_ptr<StoredEventBodies> bodies_;
    std::unique_ptr<LogCheckpointer> checkpointer_;
};

// ---- Files ----------------------------------------------------------------

// Beside the legacy store "community.enc": its extension replaced.
std::filesystem::path sqlite_path_of(const std::filesystem::path& base_path);
std::filesystem::path legacy_backup_path_of(const std::filesystem::path& base_path);

// ---- Opening and loading --------------------------------------------------

// The document of a community's first start: the configuration's "id",
// "name" and "setupHash" (null when absent) and empty collections.
Json first_start_document(const Json& config);

// Opens the read-write store of `base_path` under the held instance lock:
// creates the SQLite file and its tables when missing; on a store without a
// state row writes the legacy document when "community.enc" holds one, else
// `first_start`; loads the document back, retires the legacy file and
// indexes the events. Refuses a store whose files it cannot write
// ("Store file is not writable: <file>") and a missing SQLite file beside a
// legacy file that was already migrated ("Store file is missing: ...").
Result<Store> open_store(const std::filesystem::path& base_path, Bytes key, const Json& first_start, FileLock lock);

Result<bool> state_row_exists(sql::Connection& connection);
// Reads the whole document in the caller's transaction, if any.
Result<CommunityDocument> load_state(sql::Connection& connection, std::span<const std::uint8_t> key);
// For `check-store`: reads the SQLite store read-only when it exists, else
// the legacy sealed file (refusing a migration marker there as
// `open_store` does). Creates no file.
Result<CommunityDocument> load_state_read_only(const std::filesystem::path& base_path,
                                               std::span<const std::uint8_t> key);

// ---- Writing --------------------------------------------------------------

// Writes one event row, inside the caller's transaction; `ordinal`, when
// given, receives the row's.
Result<void> insert_event_row(sql::Connection& connection, std::span<const std::uint8_t> key, const Json& event,
                              std::int64_t* ordinal = nullptr);

// Writes the rows in which `next` differs from the committed document in one
// transaction: removed and added events, audit entries (appended and
// trimmed at the front, or rewritten), and the state row. A stored event
// never changes ("Stored envelopes are immutable"). The events are compared
// whenever they are not the committed ones, so no change to them is lost.
// The store is not changed; see `install`.
Result<void> persist_state(Store& store, const CommunityDocument& next);

// The change pattern: trims the audit log of `next`, writes nothing and
// returns false when it equals the document, else persists and installs it.
Result<bool> commit_change(Store& store, CommunityDocument next);

// Stores one new room event in its own transaction, then appends it to the
// document and the index. Settles the staged events first.
Result<void> append_event(Store& store, Json event);

// Writes the group's undecided events in one transaction and decides each:
// durable once committed, failed with the transaction's error otherwise.
// Runs without the server-state lock (it touches only the connection, under
// the write mutex, and the group's events); repeats write nothing.
void write_staged_group(Store& store, const StagedEvents& group);

// Applies `change` to a copy of the state part and rewrites the state row
// alone. False, with nothing written, when the state part stays the same.
Result<bool> update_state_row(Store& store, const std::function<Result<void>(Json&)>& change);

// Deletes up to `limit` rows of removed rooms, which the removal only
// marked, in one transaction under the write mutex alone (no document holds
// them); returns how many went. A running server passes a small limit.
Result<std::size_t> purge_removed_event_rows(Store& store, std::size_t limit);

// ---- Access -----------------------------------------------------------------

// Access and membership on the committed document, looked up by key: the
// one question every door asks of an account.
Standing standing(const Store& store, std::string_view user_id);
inline bool has_community_access(const Store& store, std::string_view user_id) {
    return standing(store, user_id).access;
}

// has_permission on the committed document, the member's record found by
// key: the same answers, whatever the number of members.
ResolvedMember resolve_member(const Store& store, std::string_view user_id);
bool has_permission(const Store& store, std::string_view user_id, Permission permission,
                    std::optional<std::string_view> channel_id = std::nullopt);
bool has_permission(const Store& store, std::string_view user_id, std::string_view permission,
                    std::optional<std::string_view> channel_id = std::nullopt);

// ---- Event lookups ----------------------------------------------------------

// The stored event with this id, borrowed until the next change (a stored
// event read back from its row: until the store next lets go of them).
const Json* event_by_id(const Store& store, std::string_view id);
// The page holds its events itself; what earlier pages read back is let go
// first, so that pages read without any change in between keep no more
// than the store's few in memory. Called first in a job: no borrowed event
// is held across it.
std::vector<std::shared_ptr<const Json>> room_events_after(const Store& store, std::string_view room_id,
                                                           std::uint64_t after);
// Null entries cannot occur while the index describes the document.
std::vector<const Json*> room_commit_events(const Store& store, std::string_view room_id);

}  // namespace tw
