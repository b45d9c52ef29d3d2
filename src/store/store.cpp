#include "store/store.hpp"

#include <atomic>
#include <limits>
#include <mutex>
#include <utility>

#include "community/domain.hpp"
#include "store/event_reader.hpp"
#include "store/rows.hpp"

namespace tw {

namespace {

std::uint64_t next_rights_version() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
}

// The document with its long lists beside its state, whatever way it was
// put together.
CommunityDocument with_lists_apart(CommunityDocument document) {
    document.lists.take_from(document.state);
    return document;
}

// The rows in which `next` differs from the committed document, in one
// transaction; the caller holds the write mutex.
Result<void> persist_state_locked(Store& store, const CommunityDocument& next) {
    auto transaction = sql::Transaction::begin(store.connection());
    if (!transaction) return fail(std::move(transaction.error()));
    if (auto written = persist_rows(store, next); !written) return written;
    return transaction->commit();
}

}  // namespace

// ---- Store ----------------------------------------------------------------

Store::Store(Bytes key, sql::Connection connection, CommunityDocument document, FileLock lock)
    : key_(std::move(key)),
      connection_(std::move(connection)),
      document_(with_lists_apart(std::move(document))),
      index_(std::make_shared<EventIndex>(build_event_index(document_))),
      membership_(document_.whole_state()),
      rights_version_(next_rights_version()),
      lock_(std::move(lock)) {
    document_.index = index_;
    publish_committed();
}

Store::Store(Bytes key, sql::Connection connection, CommunityDocument document, EventIndex index,
             std::shared_ptr<StoredEventBodies> bodies, FileLock lock)
    : key_(std::move(key)),
      connection_(std::move(connection)),
      document_(with_lists_apart(std::move(document))),
      index_(std::make_shared<EventIndex>(std::move(index))),
      membership_(document_.whole_state()),
      rights_version_(next_rights_version()),
      lock_(std::move(lock)),
      bodies_(std::move(bodies)) {
    document_.index = index_;
    publish_committed();
}

Store::~Store() {
    if (state_keeper_) *state_keeper_ = std::move(document_.state);
}

void Store::publish_committed() {
    CommittedState value;
    if (document_.state.is_object())
        value.state = std::shared_ptr<const Json::object_t>(state_keeper_,
                                                            &document_.state.get_ref<const Json::object_t&>());
    value.lists = document_.lists;
    value.audit = document_.audit;
    value.list_texts = list_texts_;
    if (!head_) head_shelf_->put(value);
    shelf_->put(std::move(value));
}

void Store::publish_head() {
    if (!head_) {
        head_shelf_->put(shelf_->get());
        return;
    }
    const DocumentChange& change = *head_->change;
    CommittedState value;
    if (change.state.is_object())
        value.state = std::shared_ptr<const Json::object_t>(head_->state_keeper,
                                                            &change.state.get_ref<const Json::object_t&>());
    value.lists = change.lists;
    value.audit = change.audit;
    value.list_texts = change.list_texts;
    head_shelf_->put(std::move(value));
}

void Store::retire_committed_state(std::shared_ptr<Json> next_keeper) {
    // Moving a JSON value moves the pointer to its object, not the object.
    *state_keeper_ = std::move(document_.state);
    replaced_.push_back(std::exchange(state_keeper_, next_keeper ? std::move(next_keeper) : std::make_shared<Json>()));
}

bool Store::head_is(const CommittedState& state) const {
    const Json& head = head_state();
    return state.state != nullptr && head.is_object() && &head.get_ref<const Json::object_t&>() == state.state.get() &&
           head_audit().shares_storage(state.audit) && head_audit().version() == state.audit.version();
}

void Store::checkpoint_in_background(const std::filesystem::path& database) {
    checkpointer_ = std::make_unique<LogCheckpointer>(database, write_mutex_.get());
    connection_.watch_log([watcher = checkpointer_.get()](int frames) { watcher->log_grew(frames); });
}

Result<void> Store::close() {
    // The last copy is the whole log's, below.
    if (checkpointer_) checkpointer_->stop();
    // A group still being written finishes first.
    auto writing = write_lock();
    // A transaction some failure left open would keep the log from being
    // emptied.
    connection_.rollback();
    // Left behind, the rows of removed rooms would only wait for the next
    // start; a copy of the file is then also free of them.
    auto purged = purge_marked_rows(connection_, std::numeric_limits<std::size_t>::max());
    if (bodies_) bodies_->close();
    auto checkpointed = connection_.checkpoint();
    connection_.close();
    if (!purged) return fail(std::move(purged.error()));
    return checkpointed;
}

void Store::install(CommunityDocument next, StateListTexts texts, std::shared_ptr<Json> state_keeper,
                    bool rights_changed) {
    const bool events_changed = !next.events.shares_storage(document_.events);
    membership_.follow(document_.whole_state(), next.whole_state(), unchanged_lists(document_.lists, next.lists));
    // A list the new state no longer holds is freed after the lock's release.
    for (std::size_t i = 0; i < kLongStateLists.size(); ++i) {
        const auto list = static_cast<LongList>(i);
        if (!document_.lists.same(list, next.lists) && document_.lists.shared(list))
            replaced_.push_back(document_.lists.shared(list));
    }
    list_texts_ = std::move(texts);
    bool indexed = !events_changed;
    if (events_changed) {
        // Removing a room costs its own events; only other changes to the
        // events (none the server makes) walk them all again.
        const auto change = slot_change(document_.events, next.events);
        if (change && unindex_whole_rooms(*index_, document_.events, change->removed)) {
            for (auto slot = change->appended_from; slot < next.events.slot_count(); ++slot)
                if (const Json* event = next.events.at_slot(slot)) index_event(*index_, next.events, slot, *event);
            indexed = true;
        }
    }
    retire_committed_state(std::move(state_keeper));
    document_ = std::move(next);
    if (!indexed) *index_ = build_event_index(document_);
    index_->version = document_.events.version();
    document_.index = index_;
    if (events_changed) document_.events.release_holes();
    if (rights_changed) rights_version_ = next_rights_version();
    publish_committed();
    release_bodies();
}

std::filesystem::path sqlite_path_of(const std::filesystem::path& base_path) {
    return std::filesystem::path(base_path).replace_extension("sqlite3");
}

std::filesystem::path legacy_backup_path_of(const std::filesystem::path& base_path) {
    return std::filesystem::path(base_path).replace_extension("tw01-backup.enc");
}

Result<bool> commit_change(Store& store, CommunityDocument next) {
    next.lists.take_from(next.state);
    trim_audit_log(next);
    if (next == store.document()) return false;
    // A staged write counts on the committed document: this one would slip
    // in before it.
    if (!store.staged().empty()) return fail("Changes are still being stored");
    // The purge of removed rooms' rows waits for this mutex: until the
    // install, the document still holds the rows this commit marked, and
    // reads them back when it unindexes their rooms.
    auto writing = store.write_lock();
    if (auto persisted = persist_state_locked(store, next); !persisted) return fail(std::move(persisted.error()));
    store.install(std::move(next));
    // Nobody waits for a lock here.
    store.take_replaced();
    return true;
}

void Store::install_event(Json event, std::int64_t ordinal) {
    index_event(*index_, document_.events, document_.events.slot_count(), event);
    // Only a store that reads events back may let them go.
    document_.events.push_back(std::move(event), bodies_ ? ordinal : -1);
    index_->version = document_.events.version();
    release_bodies();
}

void Store::install_change(DocumentChange change, std::shared_ptr<Json> state_keeper) {
    CommunityDocument next;
    next.state = std::move(change.state);
    next.lists = std::move(change.lists);
    next.audit = std::move(change.audit);
    next.events = document_.events;
    next.index = document_.index;
    // The events staged into these rooms before their removal are installed
    // by now and go with the rest.
    if (!change.removed_rooms.empty()) remove_room_events(next, change.removed_rooms);
    install(std::move(next), std::move(change.list_texts), std::move(state_keeper), change.rights_changed);
}

void Store::release_bodies() const {
    if (bodies_) bodies_->release(kHeldEvents);
}

// ---- Access -----------------------------------------------------------------

Standing standing(const Store& store, std::string_view user_id) {
    return standing(store.document().whole_state(), store.membership(), user_id);
}

ResolvedMember resolve_member(const Store& store, std::string_view user_id) {
    return resolve_member(store.document().state, user_id, standing(store, user_id).record);
}

Standing head_standing(const Store& store, std::string_view user_id) {
    return standing(store.head_whole_state(), store.head_membership(), user_id);
}

ResolvedMember resolve_head_member(const Store& store, std::string_view user_id) {
    return resolve_member(store.head_state(), user_id, head_standing(store, user_id).record);
}

bool has_head_permission(const Store& store, std::string_view user_id, std::string_view permission,
                         std::optional<std::string_view> channel_id) {
    // The channel is resolved first: its refusals hold for the owner too.
    if (!channel_id) return has_permission(resolve_head_member(store, user_id), permission);
    const auto channel = resolve_channel(store.head_whole_state(), *channel_id);
    return channel && has_permission(resolve_head_member(store, user_id), permission, *channel);
}

bool has_permission(const Store& store, std::string_view user_id, std::string_view permission,
                    std::optional<std::string_view> channel_id) {
    // The channel is resolved first: its refusals hold for the owner too.
    if (!channel_id) return has_permission(resolve_member(store, user_id), permission);
    const auto channel = resolve_channel(store.document(), *channel_id);
    return channel && has_permission(resolve_member(store, user_id), permission, *channel);
}

bool has_permission(const Store& store, std::string_view user_id, Permission permission,
                    std::optional<std::string_view> channel_id) {
    return has_permission(store, user_id, permission_name(permission), channel_id);
}

// ---- Event lookups ----------------------------------------------------------

const Json* event_by_id(const Store& store, std::string_view id) {
    return event_by_id(store.event_index(), store.document().events, id);
}

std::vector<std::shared_ptr<const Json>> room_events_after(const Store& store, std::string_view room_id,
                                                           std::uint64_t after) {
    store.release_bodies();
    return room_events_after(store.event_index(), store.document().events, room_id, after);
}

std::vector<const Json*> room_commit_events(const Store& store, std::string_view room_id) {
    return room_commit_events(store.event_index(), store.document().events, room_id);
}

}  // namespace tw
