#include "realtime/broadcast.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "community/domain.hpp"
#include "community/event_index.hpp"
#include "messaging/typing.hpp"
#include "realtime/snapshot_messages.hpp"
#include "server/connection_table.hpp"
#include "voice/voice.hpp"

namespace tw {

namespace {

bool delivery_ended(const ConnectionEntry& connection) {
    const ConnectionSender& sender = connection.sender;
    return sender.send_failed->load() || sender.queue->closed();
}

}  // namespace

// What the snapshots of one broadcast are built from once the lock is let
// go: the committed state its holder saw, which stays as it is however
// the store moves on, and the little else they read that the lock guards.
struct SnapshotSource {
    CommittedState committed;
    // The first "init" event of every room that has one: all a snapshot
    // reads of the events (each room's encryption generation). Shared with
    // the events, which never change an element in place: no copy under the
    // lock.
    std::vector<std::shared_ptr<const Json>> room_inits;
    // The index's shared set, as it was: nothing copied per member.
    OnlineUsers online;
    bool sfu_available = false;
    // The viewers' member ids, which their SnapshotViewers view.
    std::vector<std::string> member_ids;
    std::vector<SnapshotViewer> viewers;
    std::vector<ConnectionSender> senders;
};

// The committed document as a snapshot sees it: the state and, of the
// events, each room's first "init", which the index made of them finds as
// the whole index does. The state's long lists are read where the held
// state has them; the document holds the rest of the state.
struct SnapshotDocument {
    CommunityDocument document;
    EventIndex index;
    SnapshotLists lists;
};

// Keys of the state a snapshot document leaves out: the parts held beside
// it, read in place (the read positions, upload records and webhooks among
// them, which no snapshot shows).
bool left_out_of_snapshot(std::string_view key) {
    return std::find(kLongStateLists.begin(), kLongStateLists.end(), key) != kLongStateLists.end();
}

// The builder reads the state as a JSON value, which the committed state's
// object is not on its own: one copy of its short keys is made for all the
// snapshots built of the same state and generations (a command's requester
// and the broadcast after it, the members who connect meanwhile), by the
// first build that needs it. What the snapshots write of the long lists is
// kept while they stay the same. Each server has its own, in its realtime
// tables.
class SnapshotDocuments {
public:
    // The document of `source`'s state and, when making it replaced the one
    // kept before, that one: freeing a state's copy costs about half of what
    // making it did, and the caller lets it go once what waits behind it has
    // gone out.
    struct Found {
        std::shared_ptr<const SnapshotDocument> document;
        std::shared_ptr<const void> replaced;
    };

    // Builds of the same state on several threads at once make its document
    // once: the others wait for it.
    Found of(const SnapshotSource& source) {
        std::vector<std::string> init_ids;
        for (const auto& event : source.room_inits) init_ids.emplace_back(str_field(*event, "id"));
        std::shared_ptr<Kept> kept, replaced;
        {
            std::lock_guard lock(mutex_);
            // Held here, the object cannot be another's at the same address.
            if (last_ && last_->held == source.committed.state && last_->init_ids == init_ids) {
                kept = last_;
            } else {
                kept = std::make_shared<Kept>(source.committed.state, std::move(init_ids));
                replaced = std::exchange(last_, kept);
            }
        }
        std::call_once(kept->made, [&] { kept->document = make(source); });
        return {kept->document, std::move(replaced)};
    }

    SnapshotListCache& lists() { return lists_; }

private:
    struct Kept {
        Kept(std::shared_ptr<const Json::object_t> state, std::vector<std::string> ids)
            : held(std::move(state)), init_ids(std::move(ids)) {}
        const std::shared_ptr<const Json::object_t> held;
        const std::vector<std::string> init_ids;
        std::once_flag made;
        std::shared_ptr<const SnapshotDocument> document;
    };

    static std::shared_ptr<const SnapshotDocument> make(const SnapshotSource& source) {
        auto made = std::make_shared<SnapshotDocument>();
        auto& state = made->document.state.get_ref<Json::object_t&>();
        for (const auto& [key, value] : *source.committed.state)
            if (!left_out_of_snapshot(key)) state.emplace_hint(state.end(), key, value);
        made->document.lists = source.committed.lists;
        made->lists = SnapshotLists::of(made->document.lists, source.committed.list_texts);
        for (const auto& event : source.room_inits) made->document.events.push_back(*event);
        made->index = build_event_index(made->document);
        return made;
    }

    std::mutex mutex_;
    std::shared_ptr<Kept> last_;
    SnapshotListCache lists_;
};

namespace {

// Each viewer's snapshot, to its connection; `replaced` takes the document
// that the one built from replaced, if any.
std::vector<DeliveryOutbox::Addressed> build_snapshots(SnapshotDocuments& documents, const SnapshotSource& source,
                                                       std::shared_ptr<const void>& replaced) {
    auto found = documents.of(source);
    replaced = std::move(found.replaced);
    const SnapshotDocument& document = *found.document;
    std::vector<SnapshotViewer> viewers = source.viewers;
    for (std::size_t i = 0; i < viewers.size(); ++i) viewers[i].member_id = source.member_ids[i];
    const auto texts = snapshot_message_texts(document.document, document.index, document.lists, documents.lists(),
                                              viewers, source.online, source.sfu_available);
    std::vector<DeliveryOutbox::Addressed> messages;
    messages.reserve(source.senders.size());
    for (std::size_t i = 0; i < source.senders.size(); ++i)
        messages.emplace_back(source.senders[i], OutboundText{texts[i]});
    return messages;
}

}  // namespace

void broadcast_snapshot(ServerState& state, const std::optional<Id16>& target) {
    sweep_typing(state);
    auto& connections = state.realtime.connections;
    if (target) {
        // One connection's snapshot looks at that connection alone; the
        // others' ended deliveries go at the next whole broadcast.
        const auto found = connections.find(*target);
        if (found == connections.end()) return;
        if (delivery_ended(found->second)) {
            connections.erase(*target);
            return;
        }
    } else {
        connections.erase_if([](const auto& item) { return delivery_ended(item.second); });
    }

    SnapshotSource source;
    source.committed = state.store.committed_state();
    // A state that is no object shows nothing a client could read.
    if (source.committed.state == nullptr) return;
    const auto add = [&](const ConnectionEntry& connection) {
        const std::string_view member_id = str_field(connection.identity, "id");
        // Not closed here: its session's tick does that.
        if (!has_community_access(state.store, member_id)) return;
        const ClientCapabilities& caps = connection.capabilities;
        source.member_ids.emplace_back(member_id);
        source.viewers.push_back({{}, connection.permissions_v2, caps.moderation, caps.community_features,
                                  caps.voice_quality_v2, caps.large_voice});
        source.senders.push_back(connection.sender);
    };
    if (target) {
        add(connections.at(*target));
    } else {
        for (const auto& [id, connection] : connections) add(connection);
    }
    if (source.viewers.empty()) return;

    const CommunityDocument& document = state.store.document();
    for (const Json& room : document.whole_state().rooms()) {
        const RoomEventIndex* indexed = state.store.event_index().room(id_of(room));
        if (indexed == nullptr || !indexed->first_init) continue;
        if (auto init = document.events.share_slot(*indexed->first_init)) source.room_inits.push_back(std::move(init));
    }
    source.online = OnlineUsers(member_connections(state.realtime).keys);
    const auto& sfu = state.voice.sfu_channel;
    source.sfu_available = sfu && sfu->available && sfu->available->load();
    // Built once the lock is let go, from the state its holder saw, and
    // queued in order with what was decided before and after it.
    auto& documents = state.realtime.snapshot_documents;
    if (!documents) documents = std::make_shared<SnapshotDocuments>();
    // The state's copy it replaces goes with the entry, once the hand-over
    // has woken the writers of what it pushed and of what follows it (the
    // requester's answer among them), not before them.
    state.outbox->add_made([documents, source = std::move(source),
                            replaced = std::shared_ptr<const void>()]() mutable {
        try {
            return build_snapshots(*documents, source, replaced);
        } catch (...) {
            log_failure("snapshot", std::current_exception());
            return std::vector<DeliveryOutbox::Addressed>();
        }
    });
    // Rights may have changed with the document: calls follow the snapshot.
    // Without any call there is nothing the presence could add.
    if (!target && !state.voice.voice_sessions.empty())
        broadcast_voice_state(state, unix_millis(system_wall_clock().now()));
}

}  // namespace tw
