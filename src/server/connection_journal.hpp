#pragma once
// The live WebSocket connections: each connection's entry, the table of them
// with its journal of changes, and the indexes kept from that journal. Part
// of the running server's tables (see server/tables.hpp), under the same
// lock.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/keyed_hash.hpp"
#include "base/shared_text_set.hpp"
#include "server/outbound.hpp"

namespace tw {

// The capabilities a client has declared in "clientCapabilities". They are
// only ever raised, never lowered, for the life of the connection.
struct ClientCapabilities {
    bool moderation = false;
    bool community_features = false;
    bool watch_together = false;
    bool room_games = false;
    bool voice_quality_v2 = false;
    bool large_voice = false;
};

// A live WebSocket connection.
struct ConnectionEntry {
    // The member's identity; its text "id" is the member id.
    Json identity;
    ConnectionSender sender;
    // The client offered the current protocol level at the upgrade; fixed
    // for the connection's life.
    bool permissions_v2 = false;
    ClientCapabilities capabilities;
};

// The live connections by id, with a journal of the ids whose entries were
// added, replaced or removed, so that indexes over them (who may view a room)
// follow the changes instead of walking every connection per message. The
// journal keeps the latest kJournalLength changes; a reader that fell
// further behind rebuilds.
class ConnectionTable {
public:
    using Map = Id16Map<ConnectionEntry>;
    using iterator = Map::iterator;
    using const_iterator = Map::const_iterator;
    using node_type = Map::node_type;
    static constexpr std::size_t kJournalLength = 4096;

    iterator begin() { return map_.begin(); }
    iterator end() { return map_.end(); }
    const_iterator begin() const { return map_.begin(); }
    const_iterator end() const { return map_.end(); }
    bool empty() const { return map_.empty(); }
    std::size_t size() const { return map_.size(); }
    iterator find(const Id16& id) { return map_.find(id); }
    const_iterator find(const Id16& id) const { return map_.find(id); }
    bool contains(const Id16& id) const { return map_.contains(id); }
    ConnectionEntry& at(const Id16& id) { return map_.at(id); }
    const ConnectionEntry& at(const Id16& id) const { return map_.at(id); }
    const Map& entries() const { return map_; }

    template <class... Args>
    std::pair<iterator, bool> emplace(const Id16& id, Args&&... args) {
        auto placed = map_.emplace(id, std::forward<Args>(args)...);
        if (placed.second) note(id);
        return placed;
    }
    std::pair<iterator, bool> insert_or_assign(const Id16& id, ConnectionEntry entry) {
        note(id);
        return map_.insert_or_assign(id, std::move(entry));
    }
    // A new entry starts empty; it is read for the indexes only when they
    // next catch up, so it may be filled in after this.
    ConnectionEntry& operator[](const Id16& id) {
        if (!map_.contains(id)) note(id);
        return map_[id];
    }
    // An entry changed in place (its capabilities): the indexes read it
    // again.
    void touch(const Id16& id) {
        if (map_.contains(id)) note(id);
    }
    std::size_t erase(const Id16& id) {
        const std::size_t erased = map_.erase(id);
        if (erased != 0) note(id);
        return erased;
    }
    node_type extract(const Id16& id) {
        auto node = map_.extract(id);
        if (!node.empty()) note(id);
        return node;
    }
    template <class Predicate>
    std::size_t erase_if(Predicate predicate) {
        return std::erase_if(map_, [&](const auto& item) {
            if (!predicate(item)) return false;
            note(item.first);
            return true;
        });
    }
    void clear() {
        for (const auto& [id, entry] : map_) note(id);
        map_.clear();
    }

    // Changes so far; the journal holds those from journal_start() on.
    std::uint64_t version() const { return journal_start_ + journal_.size(); }
    std::uint64_t journal_start() const { return journal_start_; }
    // The id of change number `n`, journal_start() <= n < version().
    const Id16& changed(std::uint64_t n) const { return journal_[static_cast<std::size_t>(n - journal_start_)]; }

    // How an index kept from the table catches up from `seen`, the
    // version() it last read: `reread()` reads the table whole, on first use
    // (`built` false) or when the journal no longer reaches back that far;
    // otherwise `changed(id, live)` runs for each change since, `live` the
    // entry as it is now (null once removed). Returns the version to keep.
    template <class Reread, class Changed>
    std::uint64_t catch_up(std::uint64_t seen, bool built, Reread&& reread, Changed&& changed) const {
        if (!built || seen < journal_start_) {
            reread();
        } else {
            for (auto n = seen; n < version(); ++n) {
                const Id16& id = this->changed(n);
                const auto live = map_.find(id);
                changed(id, live == map_.end() ? nullptr : &live->second);
            }
        }
        return version();
    }

private:
    void note(const Id16& id) {
        if (journal_.size() == kJournalLength) {
            journal_.pop_front();
            ++journal_start_;
        }
        journal_.push_back(id);
    }

    Map map_;
    std::deque<Id16> journal_;
    std::uint64_t journal_start_ = 0;
};

// The live connections by one text read from each entry (its member, its
// device), kept from the connections' journal (see keep_connections_by in
// server/connection_table.hpp), so that what is meant for one member or one
// device finds its connections without walking every connection.
struct ConnectionsByKey {
    // How far the connections' journal was read.
    std::uint64_t connections_seen = 0;
    bool built = false;
    // Each live connection's key as read, and each key's connections.
    Id16Map<std::string> key_of;
    TextMap<std::vector<Id16>> connections_of;
    // When set, the keys of connections_of as a set that outlives the lock:
    // a new version when a key's first connection opens or its last one
    // closes, never changed once made, so that what is decided under the
    // lock and done after it (a snapshot broadcast) holds it for the price
    // of a pointer copy.
    std::shared_ptr<const SharedTextSet> keys;
};

// Each member's live connections (an identity without a text "id" under the
// empty text): also who is online, in `keys`. Realtime keeps it.
struct MemberConnectionIndex : ConnectionsByKey {
    MemberConnectionIndex() { keys = std::make_shared<const SharedTextSet>(); }
};

}  // namespace tw
