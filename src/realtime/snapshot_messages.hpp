#pragma once
// The snapshot messages of one broadcast, built for many viewers at once.
//
// Every connected viewer gets {"type":"snapshot","snapshot":...}: its
// community snapshot, the server's capability fields, the member device list
// and the trims for clients that have not announced newer capabilities.
// Viewers are many and mostly alike, so the work and the memory are shared,
// never the meaning: each viewer's text is exactly what building its
// snapshot alone would give. A text is a few dozen slices of strings that
// the whole broadcast shares (the member and room lists are serialised once
// per client kind, the category and event lists once per set of visible
// channels), with small pieces of its own only where the viewer's output
// truly differs; viewers whose output is identical share one text. A
// broadcast holds about one copy of each list, not one message per viewer,
// and it all goes when the last queue lets go of the texts.
//
// The state's long lists ("members", "bans", "devices") cost the most to
// write and change the least: a broadcast may read them from where the
// committed state holds them rather than from a copy, and what it writes of
// them is kept for the next broadcast, which splices it in again while the
// list, who is online and the members' status expiries leave it as it was.
//
// Public API
//   SnapshotViewer          what shapes one connection's snapshot
//   SnapshotLists           the long lists, read in place, and their versions
//   SnapshotListCache       what is written of them, kept between broadcasts
//   snapshot_message_texts  the message text of every viewer of a broadcast
//   member_device_list      the devices of current members, once per broadcast
//   snapshot_message        one viewer's message built alone

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/shared_text.hpp"
#include "base/time.hpp"
#include "community/document.hpp"
#include "community/domain.hpp"
#include "community/event_index.hpp"
#include "realtime/snapshot.hpp"
#include "store/state_texts.hpp"

namespace tw {

// One connection as the broadcast sees it. `member_id` is the text "id" of
// the connection's identity (empty when it has none) and must outlive the
// call.
struct SnapshotViewer {
    std::string_view member_id;
    bool permissions_v2 = false;
    bool moderation = false;
    bool community_features = false;
    bool voice_quality_v2 = false;
    bool large_voice = false;
};

// The long lists of a state, each null when the state has none, and their
// texts in the state's StateListTexts: a list whose text is the one a
// cache saw is the same list. The lists must outlive the call.
struct SnapshotLists {
    const HeldPart* members = nullptr;
    const HeldPart* bans = nullptr;
    const HeldPart* devices = nullptr;
    StateListTexts versions;

    // The lists held beside a state, with their versions when known.
    static SnapshotLists of(const StateLists& lists, StateListTexts versions = {});
};

// What the broadcasts wrote of the long lists of the last version they
// saw: the member list in each client kind, the ban list with and without
// community features, the member devices. Read and filled by any number
// of broadcasts at once.
class SnapshotListCache {
public:
    SnapshotListCache();
    ~SnapshotListCache();
    SnapshotListCache(const SnapshotListCache&) = delete;
    SnapshotListCache& operator=(const SnapshotListCache&) = delete;

    struct Kept;
    Kept& kept() { return *kept_; }

private:
    std::unique_ptr<Kept> kept_;
};

// The compact JSON text of the snapshot message for each of `viewers`, in
// their order (viewers with identical output get one text).
// `sfu_available` is true while the relay's SFU channel exists and is
// available. The caller has already left out viewers without
// community access. Never fails.
std::vector<SharedTextPtr> snapshot_message_texts(const CommunityDocument& document, const EventIndex& index,
                                                  std::span<const SnapshotViewer> viewers,
                                                  const OnlineUsers& online_users, bool sfu_available,
                                                  const WallClock& clock = system_wall_clock());
// The same with the long lists read from `lists` (the document's own are
// not read) and what was written of them taken from `cache` where their
// versions are the ones it saw: the same texts.
std::vector<SharedTextPtr> snapshot_message_texts(const CommunityDocument& document, const EventIndex& index,
                                                  const SnapshotLists& lists, SnapshotListCache& cache,
                                                  std::span<const SnapshotViewer> viewers,
                                                  const OnlineUsers& online_users, bool sfu_available,
                                                  const WallClock& clock = system_wall_clock());

// Copies of the document's device records whose "accountId" is the "id" of a
// member, in stored order: every viewer gets the same list.
Json member_device_list(StateRef document);

// The snapshot message of one viewer, built on its own from its community
// snapshot; `member_devices` is member_device_list of the document. The
// text snapshot_message_texts gives the viewer reads as this message's
// compact text.
Json snapshot_message(const CommunityDocument& document, const EventIndex& index, const SnapshotViewer& viewer,
                      const OnlineUsers& online_users, bool sfu_available, const Json& member_devices,
                      const WallClock& clock = system_wall_clock());

}  // namespace tw
