#pragma once
// The community document and the small readers everything else reads it with.
//
// The whole community is one JSON object, `CommunityState`; its arrays hold
// the records (`Room`, `Category`, `Role`, `Member`, `Ban`, ...) as JSON
// objects. Objects keep their keys in ascending byte order. Reading is
// tolerant throughout: a key looked up on a value that is not an object, or an
// absent key, reads as null, and the typed readers turn null or a value of the
// wrong type into the empty text, the empty list or 0. Nothing here throws,
// whatever the document holds.
//
// Public API
//   Records, ids and limits   CommunityState and the record aliases,
//                             kEveryoneRoleId, kDefaultRoleColor,
//                             kDefaultEveryonePermissions, kMax* limits,
//                             is_member_id
//   Lenient readers           id_of, id_value, overwrites_value, on top of
//                             the generic readers of base/json.hpp
//                             (borrow from the value; never fail or allocate,
//                             except the two `_value` copies)
//   Checking readers          uuid_field, text_field, rooms_mut
//                             (fail with the message the client sees)
//   Position order            position_key, max_position, PositionOrder,
//                             sort_by_position, ordered_by_position,
//                             places_by_position
//   Community access          is_owner, MembershipIndex, Standing,
//                             standing (access and membership at once)
//
// Borrowed results (views, spans, pointers) stay valid while the value they
// were read from is neither changed nor destroyed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/keyed_hash.hpp"
#include "community/document.hpp"

namespace tw {

// ---- Records, ids and limits ----------------------------------------------

// The document and its records are plain JSON values; the aliases name what a
// value is expected to hold, not a checked shape.
using CommunityState = Json;
using Room = Json;                 // element of "rooms"
using Category = Json;             // element of "categories"
using Role = Json;                 // element of "roles"
using Member = Json;               // element of "members"
using Ban = Json;                  // element of "bans"
using PermissionOverwrite = Json;  // element of a room's or category's "overwrites"
using AuditEntry = Json;           // element of "audit"
using RoomEvent = Json;            // element of "events"
using OwnershipOffer = Json;       // the object under "transfer"
using AccessList = Json;           // the object under "access"

// The @everyone role's fixed id, compared as exact text.
inline constexpr std::string_view kEveryoneRoleId = "00000000-0000-4000-8000-000000000000";
inline constexpr std::string_view kDefaultRoleColor = "#99aab5";
// What a member holds when "roles" has no @everyone role, and what a newly
// added @everyone role grants.
inline constexpr std::array<std::string_view, 3> kDefaultEveryonePermissions{"viewChannel", "sendMessages",
                                                                           "connect"};

// Whether `text` is written as a member id: "tw_" and 64 lower-case
// hexadecimal digits, the form member ids are derived in.
bool is_member_id(std::string_view text);

inline constexpr std::size_t kMaxRooms = 100;  // temporary rooms included
inline constexpr std::size_t kMaxTemporaryRooms = 10;
inline constexpr std::size_t kMaxCategories = 50;
inline constexpr std::size_t kMaxRoles = 51;  // 50 besides @everyone
inline constexpr std::size_t kMaxRolePermissions = 13;
inline constexpr std::size_t kMaxMemberRoles = 20;
inline constexpr std::size_t kMaxBans = 10'000;
inline constexpr std::size_t kMaxOverwrites = 200;  // per room or category
inline constexpr std::size_t kMaxOverwriteNames = 8;  // per "allow" and per "deny"
inline constexpr std::size_t kMaxAuditEntries = 10'000;
inline constexpr std::size_t kMaxApprovedEntries = 10'000;
inline constexpr std::uint64_t kOwnershipOfferTtlMs = 300'000;

// ---- Lenient readers --------------------------------------------------------

// The generic ones (field, str_field, array_field, unsigned_integer, ...)
// are in base/json.hpp.

// The value's "id" as text (see str_field).
std::string_view id_of(const Json& value);

// The first object among `items` whose "id" is the text `id`; null when
// there is none. An item without a text "id" is never found.
const Json* find_by_id(JsonItems items, std::string_view id);

// The first room of the document's "rooms" whose "id" is the text
// `room_id` (see find_by_id); null when there is none.
const Room* find_room(StateRef document, std::string_view room_id);

// A copy of the value's "id" whatever its type; null when there is none.
Json id_value(const Json& value);

// A new array holding copies of the items of a room's or category's
// "overwrites"; empty when there are none.
Json overwrites_value(const Json& value);

// ---- Checking readers -------------------------------------------------------

// The text under `key` when it is a hyphenated UUID (36 characters, digits
// of either case, any version), unchanged. Anything but a 36-byte text fails
// with "Invalid " and the key; a 36-byte text that is no UUID fails with the
// parser's description ("invalid character: found `g` at 3", ...).
Result<std::string> uuid_field(const Json& object, std::string_view key);

// The text under `key` with Unicode white space trimmed from both ends, when
// its length in characters (Unicode scalar values) lies within
// [min_chars, max_chars]; otherwise "Invalid " and the key.
Result<std::string> text_field(const Json& object, std::string_view key, std::size_t min_chars,
                               std::size_t max_chars);

// The document's "rooms" for change where its lists hold them: a room
// changed is a copy of its own first while shared, and the rooms left alone
// stay shared.
class RoomsEdit {
public:
    explicit RoomsEdit(CommunityDocument& document) : document_(&document) {}
    void push_back(Room room) { document_->lists.append(LongList::rooms, std::move(room)); }
    // The first room whose "id" is the text `room_id`, for change in place;
    // null when there is none.
    Room* find(std::string_view room_id);

private:
    CommunityDocument* document_;
};
// Fails with "Invalid state: rooms" when the document has no rooms array.
Result<RoomsEdit> rooms_mut(CommunityDocument& document);

// ---- Position order ---------------------------------------------------------

// The value's "position" when it is a non-negative integer, else 0.
std::uint64_t position_key(const Json& value);

// The largest position key among `values`; none for an empty list.
std::optional<std::uint64_t> max_position(JsonItems values);

// Rooms and categories are listed ascending; roles descending (most senior
// first). Values with equal keys always keep their relative order.
enum class PositionOrder { ascending, descending };

void sort_by_position(Json::array_t& values, PositionOrder order);

// Pointers to `values` in position order, the values left in place.
std::vector<const Json*> ordered_by_position(JsonItems values, PositionOrder order);
// The same as places among `values`.
std::vector<std::size_t> places_by_position(JsonItems values, PositionOrder order);

// ---- Community access -------------------------------------------------------

// Whether `user_id` is the owner. A community whose "ownerId" is null or
// empty has no owner, and the empty user id is never the owner.
bool is_owner(const CommunityState& document, std::string_view user_id);

// Which of the long lists ("bans", "devices", "members") a change is known
// to have left as they were: what follows them need not look at them.
struct UnchangedLists {
    bool bans = false;
    bool devices = false;
    bool members = false;
    // For a list that changed: how many of its first records are known to
    // hold the ids ("userId" for the bans) they held before, in the same
    // places, whatever the records after them (StateLists::kept_from).
    std::size_t bans_kept = 0;
    std::size_t devices_kept = 0;
    std::size_t members_kept = 0;
};

// The lists that are the same value in both, and for the others how many
// first records are known to keep their ids.
UnchangedLists unchanged_lists(const StateLists& before, const StateLists& after);

// Whom a document's "members" and "bans" name, and where its "devices" are,
// by id, so that access and membership cost the same whatever the number of
// members, bans and devices. It describes one document: the store keeps one
// beside its committed document and has it follow every change.
class MembershipIndex {
public:
    MembershipIndex() = default;
    explicit MembershipIndex(StateRef document);

    // Moves from `previous`, the document the index describes, to `next`.
    // Each list is compared by ids alone and read again only when they
    // differ; records appended at the end of "members" or "devices" are
    // added without a rebuild, and one record removed moves the places
    // after it. The lists in `unchanged` are not looked at.
    void follow(StateRef previous, StateRef next, UnchangedLists unchanged = {});

    // Whether a ban's "userId" is `user_id` (a ban without a text "userId"
    // names the empty id).
    bool banned(std::string_view user_id) const { return banned_.contains(user_id); }
    // The place in "members" of the first record whose "id" is the text
    // `user_id`; none for the empty id, which is nobody.
    std::optional<std::size_t> member_position(std::string_view user_id) const;
    // The place in "devices" of the first record whose "id" is the text
    // `device_id`; none for the empty id.
    std::optional<std::size_t> device_position(std::string_view device_id) const;

private:
    TextSet banned_;
    TextMap<std::size_t> members_;
    TextMap<std::size_t> devices_;
    // How many single records removed from "members" and "devices" it
    // followed as such (see MembershipOverlay).
    std::uint64_t member_removals_ = 0;
    std::uint64_t device_removals_ = 0;
    friend class MembershipView;
    friend class MembershipOverlay;
};

// The answers a chain of changes not yet committed changed, kept on top of
// the index of the committed document they start from: staging a change
// costs what it changed, never a copy of the whole index. An id's answer
// here stands for the last document of the chain. While the first changes
// of the chain are committed (the index follows each), it stays right: any
// id a committed change moved is held here since that change was made, but
// those a single removal moved up one place, which the removal moves until
// the index has followed it.
class MembershipOverlay {
public:
    // A single record removed from a list at its place `at`, the index's
    // `number`th such removal once it follows it.
    struct Removal {
        std::uint64_t number;
        std::size_t at;
    };
    // Moves from `previous`, the last document of the chain (the committed
    // one, described by `base`, when the overlay is empty), to `next`. Each
    // list is compared by ids, as `MembershipIndex::follow` does, from the
    // first place where they differ; only the ids whose answer differs from
    // the one they had are recorded. The lists in `unchanged` are not
    // looked at.
    void follow(const MembershipIndex& base, StateRef previous, StateRef next,
                UnchangedLists unchanged = {});
    // Back to the committed document.
    void clear() { *this = MembershipOverlay(); }
    bool empty() const {
        return banned_.empty() && members_.empty() && devices_.empty() && member_removals_.empty() &&
               device_removals_.empty();
    }

private:
    friend class MembershipView;
    // Banned on the last document of the chain, or no longer.
    TextMap<bool> banned_;
    // A place, or none: no longer a member (or device).
    TextMap<std::optional<std::size_t>> members_;
    TextMap<std::optional<std::size_t>> devices_;
    // Single records removed along the chain, each at its place then, and
    // numbered on from the removals the index followed: the index's places
    // after one moved up one (but for the ids above) until the index
    // follows that removal itself.
    std::vector<Removal> member_removals_;
    std::vector<Removal> device_removals_;
};

// The answers of an index, or of an index with an overlay on top of it (the
// overlay first, then the index).
class MembershipView {
public:
    // Implicit: an index answers for its own document.
    MembershipView(const MembershipIndex& index) : base_(&index) {}
    MembershipView(const MembershipIndex& base, const MembershipOverlay& overlay) : base_(&base), overlay_(&overlay) {}

    bool banned(std::string_view user_id) const;
    std::optional<std::size_t> member_position(std::string_view user_id) const;
    std::optional<std::size_t> device_position(std::string_view device_id) const;

private:
    const MembershipIndex* base_;
    const MembershipOverlay* overlay_ = nullptr;
};

// What the community is to one account, as the access and membership gates
// ask it.
struct Standing {
    // has_community_access: never when a ban names the account (the owner
    // included), always for the owner, otherwise always when there is no
    // server password and only when "access"."approved" holds true for it
    // when there is one. It does not look at "members". The empty user id
    // has no access.
    bool access = false;
    // The account's member record (the first of "members" with its id);
    // null when it is not a member.
    const Member* record = nullptr;

    bool member() const { return record != nullptr; }
    // A member who may use the community.
    bool active() const { return access && record != nullptr; }
};

// The standing of `user_id` in `document`, with `index` describing it.
Standing standing(StateRef document, MembershipView index, std::string_view user_id);

}  // namespace tw
