/*
 * Turns the claims of a member ticket into an identity and prepares the store change that records
 * it. Verification derives the member id from the account key and, for a secondary device, checks
 * the account key's signature over that device; the identity it builds is what the save functions
 * take. Saving first looks for a head state that already holds the same profile and device, and
 * only otherwise runs an edit on the device and member lists. That edit can run on the current
 * head or on an earlier state outside the lock, in which case it is carried over later. The last
 * functions read the device, its key or its owner back from what was recorded.
 */
#include "messaging/devices.hpp"

#include <array>
#include <initializer_list>

#include <sodium.h>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/text.hpp"
#include "store/metadata_edit.hpp"

namespace tw {

namespace {

constexpr std::size_t kEd25519KeyBytes = 32;
constexpr std::size_t kEd25519SignatureBytes = 64;

// An unsigned value too large for a signed 64-bit integer passes by the first test. Zero, negative
// numbers and floating-point values such as 5.0 are refused.
bool is_positive_integer(const Json& value) {
    return (value.is_number_unsigned() && value.get<std::uint64_t>() > 0) ||
           (value.is_number_integer() && value.get<std::int64_t>() > 0);
}

// Gives a shared empty object in place of a missing or wrongly typed one, so lookups can be
// chained and the absence shows up as a failed check further on. The reference points into the
// argument or to the static object, so the argument must outlive it.
const Json& object_at(const Json& object, std::string_view key) {
    static const Json empty = Json::object();
    if (!object.is_object()) return empty;
    auto it = object.find(key);
    return it != object.end() && it->is_object() ? *it : empty;
}

// Profile texts: an absent claim is skipped, a null "image" is kept.
Result<void> check_profile_texts(const Json& claims) {
    struct Field {
        const char* key;
        std::size_t limit;
        bool null_allowed;
    };
    // Only "image" may be null; a null "username" or "statusText" fails the string test and
    // refuses the ticket.
    for (const Field& field : {Field{"username", 100, false}, Field{"image", 300, true}, Field{"statusText", 128, false}}) {
        auto it = claims.find(field.key);
        if (it == claims.end() || (field.null_allowed && it->is_null())) continue;
        if (!it->is_string() || count_scalars(it->get_ref<const std::string&>()) > field.limit)
            return fail("Invalid profile field");
    }
    return {};
}

// The device of a secondary-device ticket, checked against the account key
// that signed its authorization.
Result<Json> verified_device(const TicketIssuer& issuer, const Json& claims, const Bytes& account_key,
                             const std::string& member_id, const std::string& device_id) {
    const Json& device = object_at(claims, "device");
    const Json& certificate = object_at(device, "certificate");
    const std::string device_key_text(str_field(device, "publicKey"));

    auto device_key = base64_decode_checked(device_key_text);
    if (!device_key) return fail(std::move(device_key.error()));
    // A device id is the hash of the device's key, so a ticket cannot pair a claimed id with some
    // other key. The length is tested first, so only a 32-byte key is hashed.
    if (device_key->size() != kEd25519KeyBytes || member_id_from_key(device_key->data(), device_key->size()) != device_id)
        return fail("Device key mismatch");

    // This lookup would throw on a missing member, but a 32-byte key has just been decoded from
    // it, so it is present.
    const Json& device_public_key = device.at("publicKey");
    const Json& certificate_public_key = field(certificate, "publicKey");
    // The certificate repeats the account, the device and the key, and each copy must agree with
    // the ids derived from the keys, since the certificate is stored and handed on as part of the
    // record.
    if (str_field(device, "id") != device_id || str_field(device, "accountId") != member_id ||
        str_field(certificate, "accountId") != member_id || str_field(certificate, "deviceId") != device_id ||
        certificate_public_key != device_public_key)
        return fail("Device certificate mismatch");

    auto signature = base64_decode_checked(str_field(certificate, "signature"));
    if (!signature) return fail(std::move(signature.error()));
    // The libsodium call takes the signature as a bare pointer and reads 64 bytes, so a shorter
    // one must be refused before it. The caller has likewise already checked that the account key
    // has 32 bytes.
    if (signature->size() != kEd25519SignatureBytes) return fail("Device signature has the wrong length");

    // The statement is rebuilt from values checked here. It holds the device key's Base64 text
    // rather than its bytes, so the account key must have signed that very spelling.
    const std::string statement =
        device_authorization_statement(issuer.issuer(), member_id, device_id, device_key_text);
    // libsodium's verification is strict: it refuses non-canonical S, small-
    // order R and non-canonical or small-order keys. The key is also checked
    // up front so an unusable account key is told apart from a bad signature.
    if (!sodium_ready() || crypto_core_ed25519_is_valid_point(account_key.data()) != 1)
        return fail("Account key is not a valid Ed25519 key");
    if (crypto_sign_verify_detached(signature->data(), reinterpret_cast<const unsigned char*>(statement.data()),
                                    statement.size(), account_key.data()) != 0)
        return fail("Device signature invalid");

    // Only these four members are kept; anything else the ticket put under "device" is dropped.
    // The certificate is kept whole, and since stored records are compared strictly, a later
    // ticket with a different certificate for the same device is refused when saved.
    Json record = Json::object();
    record["id"] = device_id;
    record["accountId"] = member_id;
    record["publicKey"] = device_public_key;
    record["certificate"] = claims.at("device").at("certificate");
    return record;
}

}  // namespace

// The result has 67 characters: the 3 of the prefix and 64 hex digits for the 32 bytes of the
// hash.
std::string member_id_from_key(const std::uint8_t* key, std::size_t len) {
    return "tw_" + hex_encode(sha256(key, len));
}

std::string device_authorization_statement(std::string_view issuer, std::string_view member_id,
                                           std::string_view device_id, std::string_view device_public_key) {
    std::string statement;
    for (std::string_view line : {kDeviceStatementLabel, issuer, member_id, device_id, device_public_key}) {
        // The separator goes in front of every line but the first, which works because the label
        // is not empty. An empty value further on still gets its line, so the statement has
        // exactly four line breaks and none at the end.
        if (!statement.empty()) statement.push_back('\n');
        statement.append(line);
    }
    return statement;
}

Result<VerifiedMember> verify_member_ticket(const TicketIssuer& issuer, std::string_view ticket,
                                            const WallClock& clock) {
    auto verified = verify_access_ticket(issuer, ticket, issuer.audience(TicketKind::member), clock);
    if (!verified) return fail(std::move(verified.error()));
    return verify_member_claims(issuer, *verified);
}

Result<VerifiedMember> verify_member_claims(const TicketIssuer& issuer, const TicketClaims& claims) {
    // The issue time must be present and an unsigned integer, but it is not carried into the
    // identity.
    if (!claims.is_object() || !claims.contains("iat") || !unsigned_integer(claims.at("iat")))
        return fail("Invalid issue time");
    if (auto checked = check_profile_texts(claims); !checked) return fail(std::move(checked.error()));
    if (auto it = claims.find("availability"); it != claims.end()) {
        if (!it->is_string() || (*it != "online" && *it != "idle" && *it != "dnd" && *it != "invisible"))
            return fail("Invalid availability");
    }
    // A null expiry is accepted and is also what a missing one becomes below. The value is not
    // compared with the clock, so a time already past is accepted too.
    if (auto it = claims.find("statusExpiresAt"); it != claims.end() && !it->is_null() && !is_positive_integer(*it))
        return fail("Invalid status expiry");

    auto account_key = base64_decode_checked(str_field(claims, "publicKey"));
    if (!account_key) return fail(std::move(account_key.error()));
    if (account_key->size() != kEd25519KeyBytes) return fail("Invalid identity key");
    const std::string member_id = member_id_from_key(account_key->data(), account_key->size());

    // The subject has to be the id derived from the key in the same ticket. From here on the
    // derived id is the one used.
    if (str_field(claims, "sub") != member_id) return fail("Identity key mismatch");

    auto name = claims.find("name");
    if (name == claims.end() || !name->is_string()) return fail("Invalid name");
    // An empty name is refused, while the optional "username" has only an upper limit.
    if (auto count = count_scalars(name->get_ref<const std::string&>()); count < 1 || count > 100)
        return fail("Invalid name");

    // The session id is demanded only when the issuer is an https address; for any other issuer it
    // may be missing.
    if (issuer.issuer().starts_with("https:") && str_field(claims, "sid").empty())
        return fail("Verified account session required");

    auto did = claims.find("did");
    // A missing or non-text "did" means the account key's own device, whose id is the member id.
    const std::string device_id = did != claims.end() && did->is_string() ? did->get<std::string>() : member_id;

    Json device;
    if (device_id == member_id) {
        // Refused rather than ignored: an identity without a "device" object must reliably mean
        // the account key's own device, as device_id_of and device_public_key_of take it.
        if (claims.contains("device")) return fail("Unexpected device");
    } else {
        auto record = verified_device(issuer, claims, *account_key, member_id, device_id);
        if (!record) return fail(std::move(record.error()));
        device = std::move(*record);
    }

    auto exp = claims.find("exp");
    if (exp == claims.end() || !unsigned_integer(*exp)) return fail("Invalid expiry");

    MemberIdentity identity = Json::object();
    // Only the listed claims are copied, so others, such as "sub", "sid" and "did", do not end up
    // in the member's record.
    for (const char* key : {"name", "publicKey", "username", "image", "availability", "statusText", "statusExpiresAt"}) {
        if (auto it = claims.find(key); it != claims.end()) identity[key] = *it;
    }
    // These three defaults give every identity the same base members. A missing "username" or
    // "image" stays missing, which lets a save clear an older value.
    if (!identity.contains("availability")) identity["availability"] = "online";
    if (!identity.contains("statusText")) identity["statusText"] = "";
    if (!identity.contains("statusExpiresAt")) identity["statusExpiresAt"] = nullptr;
    identity["id"] = member_id;
    if (!device.is_null()) identity["device"] = std::move(device);
    return VerifiedMember{std::move(identity), exp->get<std::uint64_t>()};
}

namespace {

// Whether the member's record is the identity with its "roleIds" kept: what
// saving the identity would write over it.
bool holds_profile(const Json& record, const MemberIdentity& identity) {
    // Without "roleIds" a save would add that member, so the record does not count as already
    // saved.
    if (!record.is_object() || !record.contains("roleIds")) return false;
    std::size_t compared = 0;
    for (const auto& [key, value] : identity.items()) {
        if (key == "roleIds") continue;
        const auto found = record.find(key);
        if (found == record.end() || !json_strict_equal(*found, value)) return false;
        ++compared;
    }
    // The one extra member is "roleIds". An identity of 6 members matches a record of 7; if the
    // record still has an old "image" it has 8, the sizes differ, and the save goes ahead to
    // remove it.
    return record.size() == compared + 1;
}

// A known member on a known device, both as the identity has them, in the
// head state: saving would change nothing. Found by key, without a copy of
// the state.
bool already_saved(const Store& store, const MemberIdentity& identity) {
    const Json& member_id = field(identity, "id");
    if (!member_id.is_string()) return false;
    const Standing standing = head_standing(store, member_id.get_ref<const std::string&>());
    if (standing.record == nullptr || !holds_profile(*standing.record, identity)) return false;
    const auto device = identity.find("device");
    // The account key's own device has no record in "devices", so a matching profile is enough.
    if (device == identity.end() || !device->is_object()) return true;
    const Json& device_id = field(*device, "id");
    if (!device_id.is_string()) return false;
    const auto position = store.head_membership().device_position(device_id.get_ref<const std::string&>());
    // A differing record under the same id answers false here, so that the edit runs and reports
    // the changed device identity.
    return position && json_strict_equal(store.head_lists().items(LongList::devices)[*position], *device);
}

}  // namespace

namespace {

// The edit that saves the identity's device and profile. It reads and
// changes the long lists alone, so a save made on one state holds for any
// state with the same lists (carry_list_edit); it appends and replaces
// records in place, so what follows the ids need not walk the lists.
MetadataChange device_save_edit(const MemberIdentity& identity) {
    // The identity is captured by reference, so it must stay alive for as long as the returned
    // change may run.
    return [&identity](CommunityDocument& working) -> Result<void> {
        // Each list is read first and copied only to be changed.
        if (auto device = identity.find("device"); device != identity.end() && device->is_object()) {
            const auto devices = working.lists.items(LongList::devices);
            const Json& device_id = field(*device, "id");
            bool known = false;
            for (const Json& record : devices) {
                const Json& record_id = field(record, "id");
                if (!json_strict_equal(record_id, device_id)) continue;
                // The first record with the id decides. It must equal the new one in full, so a
                // stored device is never updated by a ticket.
                if (!json_strict_equal(record, *device)) return fail("Device identity changed");
                known = true;
                break;
            }
            if (!known) {
                // The limit stops new devices only: with 20000 stored, a known one still saves its
                // profile, and an unknown one is refused before the member list is touched.
                if (devices.size() >= kMaxCommunityDevices) return fail("Community device limit reached");
                working.lists.append(LongList::devices, *device);
            }
        }

        if (!working.lists.is_array(LongList::members)) return fail("Invalid members");
        const JsonItems members = working.lists.items(LongList::members);
        const Json& member_id = field(identity, "id");
        for (std::size_t i = 0; i < members.size(); ++i) {
            const Json& present = members[i];
            if (!json_strict_equal(field(present, "id"), member_id)) continue;
            // The record is replaced as a whole, not merged, so a "username" or "image" missing
            // from the new identity disappears. Only the roles come from the stored record, so
            // signing in cannot change them.
            Json member = identity;
            member["roleIds"] = present.contains("roleIds") ? present.at("roleIds") : Json();
            // A record that stays as it is leaves the list shared.
            if (json_strict_equal(member, present)) return {};
            working.lists.replace(LongList::members, i, std::move(member));
            return {};
        }
        Json member = identity;
        // A member seen for the first time starts without roles.
        member["roleIds"] = Json::array();
        working.lists.append(LongList::members, std::move(member));
        return {};
    };
}

}  // namespace

Result<std::optional<DocumentChange>> prepare_device_save(const Store& store, const MemberIdentity& identity) {
    if (!identity.is_object()) return fail("Invalid member identity");
    // A reconnect of a known member on a known device stages nothing and
    // copies no state, so it costs no write.
    if (already_saved(store, identity)) return std::optional<DocumentChange>();
    return prepare_metadata_edit(store, device_save_edit(identity));
}

std::optional<Result<std::optional<DocumentChange>>> device_save_without_copy(const Store& store,
                                                                             const MemberIdentity& identity) {
    if (!identity.is_object()) return Result<std::optional<DocumentChange>>(fail("Invalid member identity"));
    if (already_saved(store, identity)) return Result<std::optional<DocumentChange>>(std::optional<DocumentChange>());
    return std::nullopt;
}

AheadDeviceSave prepare_device_save_ahead(const CommittedState& base, const MemberIdentity& identity) {
    // The edit runs on the copy of the base kept in the result, so the change and the state it was
    // made on travel together to device_save_from_ahead.
    AheadDeviceSave ahead{base, std::optional<DocumentChange>()};
    if (!identity.is_object()) ahead.prepared = fail("Invalid member identity");
    else ahead.prepared = prepare_metadata_edit(ahead.base, device_save_edit(identity));
    return ahead;
}

std::optional<Result<std::optional<DocumentChange>>> device_save_from_ahead(const Store& store,
                                                                           const MemberIdentity& identity,
                                                                           AheadDeviceSave& ahead) {
    // Asked again under the lock, because another connection of the same member may have saved the
    // same identity since the work ahead was done.
    if (auto save = device_save_without_copy(store, identity)) return save;
    return carry_list_edit(store, ahead.base, ahead.prepared);
}

std::string_view device_account_id(StateRef document, std::string_view device_id) {
    if (!document.is_array(LongList::devices)) return device_id;
    for (const Json& record : document.items(LongList::devices)) {
        if (!record.is_object()) continue;
        auto id = record.find("id");
        if (id == record.end() || !id->is_string() || id->get_ref<const std::string&>() != device_id) continue;
        auto account = record.find("accountId");
        // A record without a usable owner gives an empty view, not the device id, so a recorded
        // device is not mistaken for an account of its own.
        return account != record.end() && account->is_string() ? std::string_view(account->get_ref<const std::string&>())
                                                               : std::string_view();
    }
    return device_id;
}

// A "device" object settles the choice even when its id is missing: the result is then empty,
// without falling back to the account's id.
std::string device_id_of(const Json& identity) {
    if (!identity.is_object()) return {};
    auto device = identity.find("device");
    if (device != identity.end() && device->is_object()) return std::string(str_field(*device, "id"));
    return std::string(str_field(identity, "id"));
}

const Json& device_public_key_of(const Json& identity) {
    const Json& device = field(identity, "device");
    // The key comes from the same object that device_id_of reads, so the two always describe the
    // same device. The reference can point into the identity, which must outlive it.
    return field(device.is_object() ? device : identity, "publicKey");
}

}  // namespace tw
