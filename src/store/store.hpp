#pragma once
// The encrypted store: the community document in one SQLite file beside the
// configuration, every row a sealed payload. One row holds the document's
// state, one row each room event and each audit entry.
//
// While the server runs, every write goes through one writer: a change is
// checked and staged under the server-state lock, in order (a change counts
// on every one staged before it: the staged head); the writer commits
// staged writes in groups, one transaction each, without that lock; each is
// then installed under the lock in staging order, and a failed group fails
// everything staged after it. The purge of removed rooms' rows is staged
// the same way and made by the same writer. What is shown to clients is
// read from the committed document; what a change is checked against and
// made on is the staged head (`head_state`, `head_shelf`), which holds
// writes not yet durable: the change is answered once it is durable, but a
// refusal is answered at once, counting on the writes staged before it.
// Before the server serves, `commit_change` writes and installs a changed
// copy of the document at once.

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
#include "community/room_removal.hpp"
#include "community/roles.hpp"
#include "platform/file_lock.hpp"
#include "store/sealed.hpp"
#include "store/sqlite.hpp"
#include "store/state_texts.hpp"
#include "store/wal_checkpoints.hpp"

namespace tw {

// Run at every read-write opening.
extern const char* const kStoreSchema;

// A change of the document beside its room events, made on the staged
// head: the state part and audit log after it, and the rooms it removes
// together with all their events.
struct DocumentChange {
    Json state;
    StateLists lists;
    JsonList audit;
    // The head's audit log the change was made on: what the audit rows hold
    // once every write staged before it is durable.
    JsonList audit_before;
    bool state_changed = false;
    RoomIdSet removed_rooms;
    // The texts of the state's long lists, shared with the state the change
    // was made on where a list stayed the same (is the same value).
    StateListTexts list_texts;
    // Whether what rights are judged by changed (community/roles.hpp): when
    // it did not, answers kept about who may see or do what still hold.
    bool rights_changed = true;

    StateRef whole_state() const { return StateRef(state, lists); }
};

// A write accepted under the server-state lock and not yet durable: one
// room event's row, a change of the document beside its events, or a purge
// of rows of removed rooms. Writes
// staged while a group is being written go into the next group's
// transaction together; each is decided (durable or failed) by its group,
// then taken from the front of the store's list in staging order.
struct StagedWrite {
    enum Outcome : int { undecided = 0, durable = 1, failed = 2 };

    // A room event.
    StagedWrite(Json staged, bool is_repeat) : event(std::move(staged)), repeat(is_repeat) {}
    // A change; none writes nothing and shares the outcome of its group: an
    // answer that counts on what was staged before it.
    explicit StagedWrite(std::optional<DocumentChange> staged_change) : change(std::move(staged_change)) {}
    // A purge: decided with its group, like an empty change; its writer
    // first deletes up to `limit` rows of removed rooms in a transaction of
    // their own, none while a removal is durable but not yet installed.
    // Nothing counts on it: its own failure fails no other write.
    struct RowPurge {
        std::size_t limit = 0;
    };
    explicit StagedWrite(RowPurge purge) : purge_limit(purge.limit) {}
    virtual ~StagedWrite() {
        if (state_keeper && change) *state_keeper = std::move(change->state);
    }

    bool is_event() const { return !event.is_null(); }

    // Never changed once staged: the writer reads it without the lock.
    const Json event;
    // An identical resend of an event still staged: it writes nothing and
    // shares the outcome of the group it falls in.
    const bool repeat = false;
    // Read by the writer without the lock until decided; moved into the
    // document by the install.
    std::optional<DocumentChange> change;
    // Set once, by the writer of its group (under the store's write mutex);
    // `error` is written before a failed outcome is published.
    std::atomic<int> outcome{undecided};
    Error error;
    // The row written, set with a durable outcome.
    std::int64_t ordinal = -1;
    // Only under the store's claim mutex: taken into a group.
    bool claimed = false;
    // A purge's limit; none for the other writes.
    const std::size_t purge_limit = 0;
    // A purge's own outcome, set by the writer of its group before the
    // group's outcome is published: how many rows went, or why none did.
    Result<std::size_t> purged = 0;
    // Set for a change once staged: keeps its state's object for readers
    // of the head shelf (see Store) after the change lets it go, whether
    // the install takes it on or the change dies failed.
    std::shared_ptr<Json> state_keeper;
};
using StagedWrites = std::vector<std::shared_ptr<StagedWrite>>;

// Reads stored room events back from their rows, on a connection of its own.
class StoredEventBodies;

// The committed state part (or the staged head's), its long lists, its
// audit log and its lists' texts as one value that readers holding no lock
// may keep: the state stays as it is for as long as anyone holds it,
// whatever the store stages or installs meanwhile. Null `state` when the
// state is not an object.
struct CommittedState {
    std::shared_ptr<const Json::object_t> state;
    StateLists lists;
    JsonList audit;
    StateListTexts list_texts;
};

// Where the store leaves its committed state for readers without the
// `server_state` lock; shared by the store and whoever reads it.
class CommittedStateShelf {
public:
    CommittedState get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void put(CommittedState value) {
        std::lock_guard lock(mutex_);
        std::swap(value_, value);
    }

private:
    mutable std::mutex mutex_;
    CommittedState value_;
};

class Store {
public:
    Store(Bytes key, sql::Connection connection, CommunityDocument document, FileLock lock);
    // A document whose events `index` already describes and `bodies` reads
    // back.
    Store(Bytes key, sql::Connection connection, CommunityDocument document, EventIndex index,
          std::shared_ptr<StoredEventBodies> bodies, FileLock lock);
    Store(Store&&) noexcept = default;
    // Not assigned: the state it would drop may still be read by holders of
    // the shelf's value, as ~Store knows.
    Store& operator=(Store&&) = delete;
    // The committed state's object may still be read by holders of the
    // shelf's value: it goes to its keeper, the last holder frees it.
    ~Store();

    // The committed document and its index; replaced only after a write.
    const CommunityDocument& document() const { return document_; }
    const EventIndex& event_index() const { return *index_; }
    // Whom the committed "members" and "bans" name; follows every change.
    const MembershipIndex& membership() const { return membership_; }
    // Changes with every install but that of a change that left what rights
    // are judged by as it was (a room renamed, a read position moved), and is
    // never the same for two states of any store in the process: a reader
    // that keeps answers about who may see or do what knows when they no
    // longer hold.
    std::uint64_t rights_version() const { return rights_version_; }
    // The committed state as the shelf gives it; the same as
    // `committed_shelf()->get()` but under the lock.
    CommittedState committed_state() const { return shelf_->get(); }
    // Follows every install; its holder reads it without the lock.
    std::shared_ptr<const CommittedStateShelf> committed_shelf() const { return shelf_; }
    // The staged head (what a change is made on) as the same kind of value:
    // follows every staged change, install and failure. Only for making a
    // change ahead of the lock, which `head_is` then checks: it holds
    // changes not yet durable, which no reader may be shown.
    std::shared_ptr<const CommittedStateShelf> head_shelf() const { return head_shelf_; }
    // Whether the head state (what a change is made on) is the object of
    // `state`, with the audit log and texts it was published with: a change
    // made on that value off the lock is the change made on the head.
    bool head_is(const CommittedState& state) const;
    std::span<const std::uint8_t> key() const { return key_; }
    sql::Connection& connection() { return connection_; }
    // Held by every writer of the SQLite file: the writer of staged groups,
    // never under the server-state lock, the writes before serving and the
    // copies of the write-ahead log into the file.
    std::unique_lock<std::mutex> write_lock() { return std::unique_lock(*write_mutex_); }

    // From now on the log of `database` (this store's file) is copied into
    // it by a thread of its own rather than inside the commits.
    void checkpoint_in_background(const std::filesystem::path& database);

    // Staged writes, in staging order, until taken by `take_decided`.
    const std::deque<std::shared_ptr<StagedWrite>>& staged() const { return staged_; }
    // What a change is checked against and made on: the state part and the
    // audit log after the last staged change, or the committed ones.
    const Json& head_state() const { return head_ ? head_->change->state : document_.state; }
    const StateLists& head_lists() const { return head_ ? head_->change->lists : document_.lists; }
    StateRef head_whole_state() const { return StateRef(head_state(), head_lists()); }
    const JsonList& head_audit() const { return head_ ? head_->change->audit : document_.audit; }
    // The texts of the head state's long lists.
    const StateListTexts& head_list_texts() const { return head_ ? head_->change->list_texts : list_texts_; }
    // Whom the head state's "members" and "bans" name: what the staged
    // changes changed, on top of the committed index.
    MembershipView head_membership() const { return MembershipView(membership_, head_membership_); }
    // Stages `write` after every staged one; true when no writer of staged
    // groups runs: the caller starts one, which runs until `claim_staged`
    // finds nothing.
    bool stage(std::shared_ptr<StagedWrite> write);
    // Without the server-state lock (the writer of staged groups): marks the
    // writes nobody has claimed as claimed and returns them, for one group;
    // when room events were staged before the first change among them, only
    // those events, so that they are durable without waiting for the
    // change's state row (the change leads the next group).
    // While a failed group's writes are not yet taken, what was staged
    // before they are taken is failed here: it counted on them. With
    // `stop_when_empty`, finding nothing ends the writer.
    StagedWrites claim_staged(bool stop_when_empty = false);
    // The first staged write once decided, installed into the document when
    // durable; null while the first is undecided. The first failed write of
    // a failure fails every later unclaimed undecided one too (their
    // sequences, repeats and changes counted on it), and the head goes back
    // to the committed document; the writes failed with it are taken without
    // touching what was staged since.
    std::shared_ptr<StagedWrite> take_decided();

    // Makes `next`, whose rows were just committed, the document. When its
    // events are the committed ones with whole rooms removed and new ones
    // appended, the index follows in place; otherwise it is rebuilt. The
    // state it replaces is kept for `take_replaced`. `texts` are those of
    // the new state's long lists; by default it shares none.
    void install(CommunityDocument next, StateListTexts texts = StateListTexts::fresh(),
                 std::shared_ptr<Json> state_keeper = nullptr, bool rights_changed = true);
    // The states and lists installs replaced since the last call: freeing a
    // large one takes a while, which the lock's holder leaves for after its
    // release.
    std::vector<std::shared_ptr<const void>> take_replaced() { return std::exchange(replaced_, {}); }

    // Ends the store at a clean stop: purges the rows of removed rooms,
    // copies the write-ahead log into the
    // database file, so that file alone holds the community (a host may back
    // up just that file), then closes the connection whatever the copy's
    // outcome; every later write fails. Returns the copy's failure, which
    // loses nothing: every commit is already in the log.
    Result<void> close();

private:
    friend void write_staged_group(Store& store, const StagedWrites& group);
    friend Result<std::size_t> purge_unneeded_rows(Store& store, std::size_t limit);
    void install_event(Json event, std::int64_t ordinal);
    void install_change(DocumentChange change, std::shared_ptr<Json> state_keeper);
    // Taking `failed`, the first write of a failure: fails every write
    // staged behind it, which counted on it, and sends the head back to the
    // committed document.
    void fail_what_counted_on(const StagedWrite& failed);
    friend std::vector<std::shared_ptr<const Json>> room_events_after(const Store& store, std::string_view room_id,
                                                                      std::uint64_t after);
    // Lets go of the room events held in memory beyond the newest few.
    void release_bodies() const;

    Bytes key_;
    sql::Connection connection_;
    CommunityDocument document_;
    // Shared with the document (and its copies) through its `index`.
    std::shared_ptr<EventIndex> index_;
    MembershipIndex membership_;
    // The texts of the committed state's long lists.
    StateListTexts list_texts_ = StateListTexts::fresh();
    // What the staged changes up to `head_` changed of `membership_`'s
    // answers; empty while `head_` is not set.
    MembershipOverlay head_membership_;
    std::uint64_t rights_version_;
    // Held for the life of the store: one running instance per directory.
    FileLock lock_;
    std::unique_ptr<std::mutex> write_mutex_ = std::make_unique<std::mutex>();
    // The state row's buffers, used under `write_mutex_` by the writer.
    StateRowScratch row_scratch_;
    std::deque<std::shared_ptr<StagedWrite>> staged_;
    // The last staged change not yet taken; only under the server-state lock.
    std::shared_ptr<StagedWrite> head_;
    // How many of the front staged writes were staged behind a failure
    // already taken: they fail with it, and take nothing from what was
    // staged after it was taken.
    std::size_t writes_failed_behind_ = 0;
    std::vector<std::shared_ptr<const void>> replaced_;
    // The committed state's object is owned by `document_.state` until an
    // install replaces it, then by its keeper, which the shelf's value
    // shares: the object outlives every reader of it.
    std::shared_ptr<Json> state_keeper_ = std::make_shared<Json>();
    std::shared_ptr<CommittedStateShelf> shelf_ = std::make_shared<CommittedStateShelf>();
    std::shared_ptr<CommittedStateShelf> head_shelf_ = std::make_shared<CommittedStateShelf>();
    // Puts the committed state on the shelf, with a keeper of its own, and
    // on the head shelf too while nothing is staged on top of it.
    void publish_committed();
    // Puts the head on the head shelf: the last staged change's state, kept
    // by its keeper, or the committed one.
    void publish_head();
    // Hands the committed state's object to its keeper, whose holders let it
    // go; `document_.state` is left null. The next committed state's object
    // is kept by `next_keeper`: a change's own when its install makes its
    // state the committed one, so a value the head shelf gave keeps it; a
    // fresh one when none is given.
    void retire_committed_state(std::shared_ptr<Json> next_keeper = nullptr);
    // What the writer of staged groups shares with the server-state lock's
    // holders without taking that lock.
    struct Claims {
        std::mutex mutex;
        // Staged and not yet claimed, in staging order.
        StagedWrites unclaimed;
        bool writer_running = false;
        // Set by a failed group (before its outcome is published) until
        // `take_decided` takes its first write.
        std::optional<Error> failure;
        // Durable room removals not yet installed: until they are, the
        // document still holds the rows they marked and reads them back when
        // it unindexes their rooms, so the purge leaves every marked row.
        std::size_t uninstalled_removals = 0;
    };
    std::unique_ptr<Claims> claims_ = std::make_unique<Claims>();
    friend void decide_group(Store& store, const StagedWrites& group, const Result<void>& written);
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

// The change pattern before the server serves (nothing staged): trims the
// audit log of `next`, writes nothing and returns false when it equals the
// document, else installs it once the rows in which it differs are written
// in one transaction: removed and added events, audit entries (appended and
// trimmed at the front, or rewritten), and the state row. A stored event
// never changes ("Stored envelopes are immutable"). The events are compared
// whenever they are not the committed ones, so no change to them is lost.
// A part held beside the state (see kLongStateLists) that `next.state`
// holds as a key replaces the one held, whole.
Result<bool> commit_change(Store& store, CommunityDocument next);

// Writes the group's undecided writes in one transaction, in staging order,
// and decides each: durable once committed, failed with the transaction's
// error otherwise. Of the changes in the group, the rooms each removes are
// marked in their place among the events; the audit rows follow the last
// change's log and the state row is written once, with the last change's
// state. Runs without the server-state lock (it touches only the
// connection, under the write mutex, and the group's writes); repeats and
// empty changes write nothing. Its purges are made first, each in a
// transaction of its own.
void write_staged_group(Store& store, const StagedWrites& group);

// Before the server serves: deletes up to `limit` rows of removed rooms,
// which the removal only marked, in one transaction (no document holds
// them); returns how many went. A running server stages a purge instead
// (see StagedWrite).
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

// The same questions on the head state (what a change or an envelope being
// staged is checked against), looked up by key in the head's index.
Standing head_standing(const Store& store, std::string_view user_id);
ResolvedMember resolve_head_member(const Store& store, std::string_view user_id);
bool has_head_permission(const Store& store, std::string_view user_id, std::string_view permission,
                         std::optional<std::string_view> channel_id = std::nullopt);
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
