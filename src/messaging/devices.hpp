#pragma once
// Member tickets and device authorization: a member ticket names the
// account key, the member's profile as the platform vouches for it, and, for
// a device other than the account key itself, that device's key with the
// account key's signature over it. The community keeps one record per
// secondary device and the latest profile of every member.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "edge/access.hpp"
#include "store/metadata_edit.hpp"
#include "store/store.hpp"

namespace tw {


// The first line of every device authorization statement.
inline constexpr std::string_view kDeviceStatementLabel = "tessellwind-device-authorization-v1";

// {"id", "name", "publicKey", "availability", "statusText",
// "statusExpiresAt", optional "username" and "image", and "device" for a
// secondary device}.
using MemberIdentity = Json;

struct VerifiedMember {
    MemberIdentity identity;
    // The ticket's "exp", in Unix seconds.
    std::uint64_t expires_at = 0;
};

// "tw_" and the lowercase hex SHA-256 of a 32-byte key: member ids from
// account keys, device ids from device keys.
std::string member_id_from_key(const std::uint8_t* key, std::size_t len);

// The five lines the account key signs to authorize a device, joined by
// "\n": the label, the issuer, the member id, the device id and the device
// key's Base64 text as the ticket carries it.
std::string device_authorization_statement(std::string_view issuer, std::string_view member_id,
                                           std::string_view device_id, std::string_view device_public_key);

// Verifies a member ticket for this community and builds the identity.
Result<VerifiedMember> verify_member_ticket(const TicketIssuer& issuer, std::string_view ticket,
                                            const WallClock& clock = system_wall_clock());
// The member ticket's own rules over claims whose signature, times, issuer
// and member audience are already verified, and the identity they build.
Result<VerifiedMember> verify_member_claims(const TicketIssuer& issuer, const TicketClaims& claims);

inline constexpr std::size_t kMaxCommunityDevices = 20000;

// The change that records the identity's device in "devices" (a record,
// once written, never changes: a different one under the same id is "Device
// identity changed") and its profile in "members" (keeping the member's
// "roleIds"), made on the staged head for the store's writer. None when the
// head already holds both. The caller holds the server-state lock.
Result<std::optional<DocumentChange>> prepare_device_save(const Store& store, const MemberIdentity& identity);

// The save when it needs no copy of the state: nothing to save for a known
// member on a known device as the identity has them (a reconnect), or the
// identity's error; none when the save must be made, ahead of the lock or by
// prepare_device_save. The caller holds the server-state lock.
std::optional<Result<std::optional<DocumentChange>>> device_save_without_copy(const Store& store,
                                                                             const MemberIdentity& identity);

// The same save made ahead of the lock, on `base`, the staged head as its
// shelf gave it: the copies of "devices" and "members" it may need are made
// by whoever has the time.
struct AheadDeviceSave {
    CommittedState base;
    Result<std::optional<DocumentChange>> prepared;
};
AheadDeviceSave prepare_device_save_ahead(const CommittedState& base, const MemberIdentity& identity);

// Under the lock: the save of the identity on the staged head, taken from
// `ahead` (the save of that identity made ahead) while the head holds the
// long lists it was made on; none when a list has moved since, for the
// caller to make it ahead again. Nothing to save when the head already
// holds both, as for prepare_device_save. Takes what it uses from `ahead`.
std::optional<Result<std::optional<DocumentChange>>> device_save_from_ahead(const Store& store,
                                                                           const MemberIdentity& identity,
                                                                           AheadDeviceSave& ahead);

// The member who owns a device: the "accountId" of the first record with
// that id (empty when that value is not text), else the device id itself,
// since the account key's own device has the member id as its id. The view
// points into `document` or `device_id`.
std::string_view device_account_id(StateRef document, std::string_view device_id);

// "device"."id" when the identity has a "device" object, else its own "id";
// empty when that value is missing or not text.
std::string device_id_of(const Json& identity);
// "device"."publicKey" when the identity has a "device" object, else its own
// "publicKey"; null when missing.
const Json& device_public_key_of(const Json& identity);

}  // namespace tw
