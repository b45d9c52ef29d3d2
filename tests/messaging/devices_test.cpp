/*
 * Drives member ticket verification and the storing of device records end to end. Claims are built
 * for fixed key pairs, altered, and only then signed with one shared issuer key, so a refusal
 * comes from the claim checks and not from a broken ticket signature. The time is fixed, which
 * makes expiry results exact. The later tests feed the verified identity into a real store in a
 * temporary directory, through a staged save and commit, and reopen that store to tell what
 * reached the disk from what is only in memory.
 */
#include "messaging/devices.hpp"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dev_issuer/tickets.hpp"
#include "base/encoding.hpp"
#include "platform/file_lock.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "support/manual_clock.hpp"
#include "support/process.hpp"
#include "support/staged_writes.hpp"

namespace {

namespace dev = tw::dev_issuer;

// Claim times are set relative to this and the clock never moves, so a ticket cannot expire
// however slowly the tests run.
constexpr std::int64_t kNow = 1765000000;
constexpr const char* kHttpsIssuer = "https://issuer.test";
constexpr const char* kCommunity = "8c1e5a2f-7b3d-4e9a-a1c6-52d0f4b8e317";

const twtest::FixedWallClock kClock(kNow, 0);

// Generated on the first call and then kept. The issuer config publishes the public half and
// tickets are signed with the private half, so both must come from the same PEM.
const std::string& signing_key() {
    static const std::string pem = *dev::generate_ticket_key_pem();
    return pem;
}

// Only the issuer text varies. The public key stays the one that matches signing_key(), so a
// config for another issuer still accepts the ticket signature.
tw::Json config_with_issuer(const std::string& issuer) {
    return tw::Json{{"id", kCommunity}, {"issuer", issuer}, {"publicJwk", *dev::public_jwk_from_pem(signing_key())}};
}

// The seed is 32 copies of n, so the same n gives the same key pair in every run and different
// values of n give different ids.
dev::SigningKeyPair keys(std::uint8_t n) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(n);
    return dev::signing_key_pair_from_seed(seed);
}

const dev::SigningKeyPair kAccount = keys(1);
const dev::SigningKeyPair kDevice = keys(2);
const dev::SigningKeyPair kOtherDevice = keys(3);

// The null device pointer makes this a ticket for the account key itself. It is issued 5 seconds
// before kNow with a lifetime of 600 seconds.
tw::Json account_claims(const tw::Json& profile = tw::Json::object()) {
    return dev::member_ticket_claims(kHttpsIssuer, kCommunity, kAccount, nullptr, profile, kNow - 5, 600);
}
// The same account, but now the ticket is for kDevice and carries a device record certified by the
// account key. Tests damage single parts of it.
tw::Json device_claims(const tw::Json& profile = tw::Json::object()) {
    return dev::member_ticket_claims(kHttpsIssuer, kCommunity, kAccount, &kDevice, profile, kNow - 5, 600);
}

// Signs the claims exactly as passed in, so a test can put any value in them and still get past
// the ticket's signature check.
tw::Result<tw::VerifiedMember> verify(const tw::Json& claims, const tw::Json& config = config_with_issuer(kHttpsIssuer)) {
    return tw::verify_member_ticket(tw::TicketIssuer(config), *dev::mint_ticket(signing_key(), claims), kClock);
}

// Folds success and failure into one text, so a table can list "ok" beside the error messages it
// expects.
std::string verdict(const tw::Json& claims, const tw::Json& config = config_with_issuer(kHttpsIssuer)) {
    auto result = verify(claims, config);
    return result ? "ok" : result.error().message;
}

// Repeats whole units, not bytes: a four-byte character repeated 100 times gives 400 bytes but
// only 100 characters.
std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

TEST(MemberTicket, TheAccountKeysOwnTicketGivesTheProfileWithDefaults) {
    auto verified = verify(account_claims({{"name", "Ada"}, {"username", "ada"}, {"image", nullptr}, {"extra", 1}}));
    ASSERT_TRUE(verified) << verified.error().message;
    const std::string member_id = dev::key_id(kAccount);
    // Compares the whole object, so the unknown "extra" claim must have been dropped, and the
    // availability and status fields that the ticket left out must have their defaults.
    EXPECT_EQ(verified->identity, (tw::Json{{"id", member_id},
                                            {"name", "Ada"},
                                            {"username", "ada"},
                                            {"image", nullptr},
                                            {"publicKey", dev::public_key_text(kAccount)},
                                            {"availability", "online"},
                                            {"statusText", ""},
                                            {"statusExpiresAt", nullptr}}));
    // Issued at kNow - 5 and valid for 600 seconds, so it expires at kNow + 595.
    EXPECT_EQ(verified->expires_at, static_cast<std::uint64_t>(kNow + 595));
    EXPECT_EQ(member_id.size(), 67u);
    // Without a device record the account key is its own device, so both lookups fall back to the
    // member's id and public key.
    EXPECT_EQ(tw::device_id_of(verified->identity), member_id);
    EXPECT_EQ(tw::device_public_key_of(verified->identity), dev::public_key_text(kAccount));
}

TEST(MemberTicket, ASecondaryDeviceCarriesItsCheckedRecord) {
    // An expiry of 1 is long past at kNow, yet it must come back unchanged: verification checks
    // the form of the value and does not clear an old status.
    auto verified = verify(device_claims({{"availability", "dnd"}, {"statusExpiresAt", 1}}));
    ASSERT_TRUE(verified) << verified.error().message;
    // Built a second time from the same keys and issuer. It can be compared whole, signature
    // included, because Ed25519 signing is deterministic.
    const tw::Json expected_device = dev::device_record(kHttpsIssuer, kAccount, kDevice);
    EXPECT_EQ(verified->identity["device"], expected_device);
    EXPECT_EQ(verified->identity["availability"], "dnd");
    EXPECT_EQ(verified->identity["statusExpiresAt"], 1);
    // These claims serve the checks only and must not leak into the identity, which is later
    // stored as the member.
    EXPECT_FALSE(verified->identity.contains("did"));
    EXPECT_FALSE(verified->identity.contains("sid"));
    EXPECT_EQ(tw::device_id_of(verified->identity), dev::key_id(kDevice));
    EXPECT_EQ(tw::device_public_key_of(verified->identity), dev::public_key_text(kDevice));
}

TEST(MemberTicket, ProfileClaimsAreChecked) {
    struct Case {
        const char* name;
        // Laid over valid account claims, so each row breaks or stretches one claim and the rest
        // stay valid.
        tw::Json changes;
        const char* expected;
    };
    // Limits are tested on both sides, and they count characters rather than bytes: 128 two-byte
    // characters take 256 bytes and still pass as statusText, while 129 single-byte ones fail.
    const std::vector<Case> cases = {
        {"100 four-byte characters", {{"name", repeat("\xF0\x9F\x98\x80", 100)}}, "ok"},
        {"101 characters", {{"name", repeat("a", 101)}}, "Invalid name"},
        {"empty name", {{"name", ""}}, "Invalid name"},
        {"numeric name", {{"name", 7}}, "Invalid name"},
        {"name of white space is not trimmed", {{"name", " "}}, "ok"},
        {"null username", {{"username", nullptr}}, "Invalid profile field"},
        {"username of 101", {{"username", repeat("u", 101)}}, "Invalid profile field"},
        {"image of 300", {{"image", repeat("i", 300)}}, "ok"},
        {"image of 301", {{"image", repeat("i", 301)}}, "Invalid profile field"},
        {"statusText of 128", {{"statusText", repeat("\xC3\xA9", 128)}}, "ok"},
        {"statusText of 129", {{"statusText", repeat("s", 129)}}, "Invalid profile field"},
        {"statusText null", {{"statusText", nullptr}}, "Invalid profile field"},
        {"idle", {{"availability", "idle"}}, "ok"},
        {"invisible", {{"availability", "invisible"}}, "ok"},
        {"away", {{"availability", "away"}}, "Invalid availability"},
        {"availability null", {{"availability", nullptr}}, "Invalid availability"},
        {"statusExpiresAt 0", {{"statusExpiresAt", 0}}, "Invalid status expiry"},
        {"statusExpiresAt negative", {{"statusExpiresAt", -3}}, "Invalid status expiry"},
        {"statusExpiresAt fractional", {{"statusExpiresAt", 1.5}}, "Invalid status expiry"},
        {"statusExpiresAt text", {{"statusExpiresAt", "soon"}}, "Invalid status expiry"},
        {"statusExpiresAt null", {{"statusExpiresAt", nullptr}}, "ok"},
        {"iat negative", {{"iat", -5}}, "Invalid issue time"},
        {"iat fractional", {{"iat", 1.5}}, "Invalid issue time"},
        {"iat text", {{"iat", "1"}}, "Invalid issue time"},
        {"sub of another account", {{"sub", dev::key_id(kDevice)}}, "Identity key mismatch"},
        {"31-byte key", {{"publicKey", tw::base64_encode(std::string(31, 'k'))}}, "Invalid identity key"},
        {"33-byte key", {{"publicKey", tw::base64_encode(std::string(33, 'k'))}}, "Invalid identity key"},
        {"no sid", {{"sid", nullptr}}, "Verified account session required"},
        {"empty sid", {{"sid", ""}}, "Verified account session required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tw::Json claims = account_claims();
        // Replaces top-level claims and leaves the others alone. It cannot remove a claim, which
        // is why the next step exists.
        claims.update(c.changes);
        // In the table a null sid stands for a missing one, so it is erased here before signing.
        // The empty-string case is left in place and tests a sid that is present but blank.
        if (claims["sid"].is_null()) claims.erase("sid");
        EXPECT_EQ(verdict(claims), c.expected);
    }
    // A key that is not Base64 fails with the decoder's own message.
    tw::Json unreadable = account_claims();
    // The decoder's wording is not pinned down. The test asks only for some message that differs
    // from the one for a key of the wrong length.
    unreadable["publicKey"] = "not base64!";
    auto refused = verify(unreadable);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().message.empty());
    EXPECT_NE(refused.error().message, "Invalid identity key");
}

TEST(MemberTicket, TheSessionClaimIsRequiredOnlyUnderAnHttpsIssuer) {
    // The claims and the config must both use this issuer text, so that the missing session is the
    // only unusual thing about the ticket.
    const std::string local = "http://127.0.0.1:8787";
    tw::Json claims = dev::member_ticket_claims(local, kCommunity, kAccount, &kDevice, {}, kNow, 60);
    claims.erase("sid");
    EXPECT_EQ(verdict(claims, config_with_issuer(local)), "ok");
}

TEST(MemberTicket, TheAccountKeysOwnTicketMayNotNameADevice) {
    tw::Json with_device = account_claims();
    // A null value is enough to be refused: what counts is that the claim is present, not that it
    // holds a record.
    with_device["device"] = nullptr;
    EXPECT_EQ(verdict(with_device), "Unexpected device");
    tw::Json own_did = device_claims();
    // Here the device record stays in place but did names the account key, so the ticket counts as
    // the account's own and the record is unexpected.
    own_did["did"] = dev::key_id(kAccount);
    EXPECT_EQ(verdict(own_did), "Unexpected device");
}

// Adds L, the group order, to the signature's S: the same signature in a
// non-canonical form that strict verification refuses.
std::string non_canonical(const std::string& signature_b64) {
    // Lowest byte first, the same byte order as S in an Ed25519 signature, so the addition below
    // can run from index 0 upwards.
    static const std::uint8_t order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                           0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                           0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    auto sig = *tw::base64_decode(signature_b64);
    unsigned carry = 0;
    // S is the second half of the 64-byte signature. Each step keeps the low byte and carries the
    // rest: 0xff + 0xed is 0x1ec, so 0xec is stored and 1 carried. Nothing is left to carry at the
    // end, because a canonical S is below L and twice L still fits in 32 bytes.
    for (int i = 0; i < 32; ++i) {
        unsigned sum = sig[32 + i] + order[i] + carry;
        sig[32 + i] = static_cast<std::uint8_t>(sum);
        carry = sum >> 8;
    }
    return tw::base64_encode(sig.data(), sig.size());
}

TEST(MemberTicket, DeviceAuthorizationIsCheckedStrictly) {
    struct Case {
        const char* name;
        // A function rather than a JSON patch, because the edits reach into nested objects. A
        // top-level update would replace the whole device record.
        std::function<void(tw::Json&)> change;
        const char* expected;
    };
    const std::string other_key = dev::public_key_text(kOtherDevice);
    // The order of the checks shows in the messages: a missing device is already a key mismatch, a
    // record that disagrees with the claims is a certificate mismatch, and only a consistent
    // record gets as far as its signature.
    const std::vector<Case> cases = {
        {"did of another key", [&](tw::Json& c) { c["did"] = dev::key_id(kOtherDevice); }, "Device key mismatch"},
        {"short device key", [](tw::Json& c) { c["device"]["publicKey"] = tw::base64_encode(std::string(31, 'd')); },
         "Device key mismatch"},
        {"record id", [](tw::Json& c) { c["device"]["id"] = "tw_other"; }, "Device certificate mismatch"},
        {"record account", [](tw::Json& c) { c["device"]["accountId"] = "tw_other"; }, "Device certificate mismatch"},
        {"certificate account", [](tw::Json& c) { c["device"]["certificate"]["accountId"] = "tw_other"; },
         "Device certificate mismatch"},
        {"certificate device", [](tw::Json& c) { c["device"]["certificate"]["deviceId"] = 5; },
         "Device certificate mismatch"},
        {"certificate key", [&](tw::Json& c) { c["device"]["certificate"]["publicKey"] = other_key; },
         "Device certificate mismatch"},
        {"no certificate", [](tw::Json& c) { c["device"].erase("certificate"); }, "Device certificate mismatch"},
        {"no device", [](tw::Json& c) { c.erase("device"); }, "Device key mismatch"},
        {"short signature",
         [](tw::Json& c) { c["device"]["certificate"]["signature"] = tw::base64_encode(std::string(63, 's')); },
         "Device signature has the wrong length"},
        {"forged signature",
         [](tw::Json& c) { c["device"]["certificate"]["signature"] = tw::base64_encode(std::string(64, 's')); },
         "Device signature invalid"},
        {"non-canonical signature",
         [](tw::Json& c) {
             // A reference into the claims: the old text is read, shifted by L and written back in
             // place. The value is equal modulo L, so only a verifier that insists on the
             // canonical form refuses it.
             auto& signature = c["device"]["certificate"]["signature"];
             signature = non_canonical(signature.get<std::string>());
         },
         "Device signature invalid"},
        {"signed for another issuer",
         [](tw::Json& c) { c["device"] = dev::device_record("https://elsewhere.test", kAccount, kDevice); },
         "Device signature invalid"},
        {"signed by another account",
         [](tw::Json& c) {
             // Signed with the wrong account key, then relabelled in both places that name the
             // account. Without the relabelling it would fail as a certificate mismatch and the
             // signature would never be tested.
             tw::Json record = dev::device_record(kHttpsIssuer, kOtherDevice, kDevice);
             record["accountId"] = dev::key_id(kAccount);
             record["certificate"]["accountId"] = dev::key_id(kAccount);
             c["device"] = record;
         },
         "Device signature invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh claims for each row, so one row's damage cannot reach the next.
        tw::Json claims = device_claims();
        c.change(claims);
        EXPECT_EQ(verdict(claims), c.expected);
    }
}

TEST(MemberTicket, AnAccountKeyOfSmallOrderIsRefused) {
    // The identity point, encoded as 1 followed by zeros: a valid encoding of
    // a point of order 1, whose "signatures" verify for any message under
    // lax verifiers.
    std::array<std::uint8_t, 32> weak{};
    weak[0] = 1;
    tw::Json claims = device_claims();
    claims["publicKey"] = tw::base64_encode(weak.data(), weak.size());
    // The subject has to be derived from the weak key too, or the ticket would stop earlier at
    // "Identity key mismatch".
    claims["sub"] = tw::member_id_from_key(weak.data(), weak.size());
    tw::Json record = dev::device_record(kHttpsIssuer, kAccount, kDevice);
    // The record and its certificate follow the new account id for the same reason: they must
    // agree with the claims so that the key itself is what gets refused.
    record["accountId"] = claims["sub"];
    record["certificate"]["accountId"] = claims["sub"];
    // With A and R both the identity and S zero, the equation S*B = R + k*A holds for every k,
    // whatever message was hashed into k.
    std::array<std::uint8_t, 64> identity_signature{};
    identity_signature[0] = 1;  // R = identity, S = 0
    record["certificate"]["signature"] = tw::base64_encode(identity_signature.data(), identity_signature.size());
    claims["device"] = record;
    EXPECT_EQ(verdict(claims), "Account key is not a valid Ed25519 key");
}

TEST(MemberTicket, AccessTicketFailuresComeBackUnchanged) {
    tw::Json wrong_audience = account_claims();
    // The community is the right one and only the prefix differs, so a ticket made for invites
    // must not pass as an access ticket.
    wrong_audience["aud"] = std::string("tessellwind-invite:") + kCommunity;
    EXPECT_EQ(verdict(wrong_audience), "Access ticket audience mismatch");
    tw::Json expired = account_claims();
    expired["exp"] = kNow - 1;
    EXPECT_EQ(verdict(expired), "Access ticket expired");
}

TEST(MemberTicket, TheStatementIsFiveLinesWithoutATrailingNewline) {
    EXPECT_EQ(tw::kDeviceStatementLabel.size(), 35u);
    // The account key signs these exact bytes. Another field order, a decoded key or an added
    // newline would change them, and certificates already signed would no longer verify.
    EXPECT_EQ(tw::device_authorization_statement("https://i", "tw_m", "tw_d", "a2V5"),
              "tessellwind-device-authorization-v1\nhttps://i\ntw_m\ntw_d\na2V5");
}

TEST(MemberTicket, TicketsOfAnIndependentSignerVerify) {
    auto fixture = tw::parse_json(twtest::read_text(std::string(TW_SOURCE_DIR) +
                                                    "/tests/edge/fixtures/independent_tickets.json"));
    ASSERT_TRUE(fixture);
    // The fixture's tickets have fixed times of their own, so they are checked at the moment
    // recorded beside them and not at kNow.
    struct FixtureClock final : tw::WallClock {
        std::int64_t at;
        explicit FixtureClock(std::int64_t t) : at(t) {}
        tw::SystemTime now() const override { return tw::SystemTime(std::chrono::seconds(at)); }
    } then((*fixture)["now"].get<std::int64_t>());
    // The config comes from the fixture as well, because these tickets were not signed with
    // signing_key().
    const tw::Json& config = (*fixture)["config"];

    auto account = tw::verify_member_ticket(tw::TicketIssuer(config), (*fixture)["accountTicket"].get<std::string>(), then);
    ASSERT_TRUE(account) << account.error().message;
    EXPECT_EQ(account->identity["id"], (*fixture)["memberId"]);
    EXPECT_FALSE(account->identity.contains("device"));

    auto device = tw::verify_member_ticket(tw::TicketIssuer(config), (*fixture)["deviceTicket"].get<std::string>(), then);
    ASSERT_TRUE(device) << device.error().message;
    EXPECT_EQ(tw::device_id_of(device->identity), (*fixture)["deviceId"]);
    EXPECT_EQ(device->identity["device"]["accountId"], (*fixture)["memberId"]);
}

// ---- Community device records ----------------------------------------------

class DeviceRecordsTest : public ::testing::Test {
protected:
    // Declared before the store, so it is destroyed after it: the store closes its files before
    // the directory is removed.
    twtest::TempDir dir;
    // Optional so that reopen() can close the store and put a new one in its place within one
    // test.
    std::optional<tw::Store> store;

    void SetUp() override { reopen(); }

    void reopen() {
        // The lock was moved into the store, so the old store must go first. Otherwise the lock
        // below would still be held by this same test.
        store.reset();
        auto lock = tw::FileLock::try_lock(dir.path() / "community.lock");
        ASSERT_TRUE(lock) << lock.error().message;
        // The key and the first-start document are the same each time. On a reopen the saved data
        // must win over that document, which the restart tests rely on.
        auto opened = tw::open_store(dir.path() / "community.enc", tw::Bytes(32, 9),
                                     tw::first_start_document(tw::Json{{"id", kCommunity}, {"name", "Devices"}}),
                                     std::move(*lock));
        ASSERT_TRUE(opened) << opened.error().message;
        store.emplace(std::move(*opened));
    }

    // Whole: the long lists among its keys.
    tw::Json state() const { return store->document().state_json(); }

    // Replaces state keys through the store's ordinary write.
    void set_state(const tw::Json& changes) {
        // Works on a copy and commits that. Top-level keys named in the changes are replaced whole
        // and all others keep their values.
        tw::CommunityDocument next = store->document();
        next.state.update(changes);
        auto committed = tw::commit_change(*store, std::move(next));
        ASSERT_TRUE(committed) << committed.error().message;
    }

    // The device saved as the server saves it: staged, written, taken.
    tw::Result<bool> save(const tw::Json& identity) {
        // The result is true when something was written and false when the stored data already
        // matched.
        return twtest::commit_staged(*store, tw::prepare_device_save(*store, identity));
    }

    static tw::Json identity_of(const tw::Json& claims) {
        // Non-fatal checks, because fatal ones cannot be used in a function that returns a value.
        // On failure the test is marked failed and gets a null identity.
        auto verified = verify(claims);
        EXPECT_TRUE(verified) << verified.error().message;
        return verified ? verified->identity : tw::Json();
    }
};

TEST_F(DeviceRecordsTest, ADeviceAndItsMemberSurviveARestartAndASecondSaveWritesNothing) {
    const tw::Json identity = identity_of(device_claims({{"name", "Grace"}}));
    auto first = save(identity);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_TRUE(*first);
    auto again = save(identity);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);

    // From here on the assertions read what was written to disk, not what the first store still
    // held in memory.
    reopen();
    ASSERT_EQ(state()["devices"], tw::Json::array({identity["device"]}));
    tw::Json member = identity;
    // The stored member is the verified identity, device record included, plus an empty role list
    // for a member seen for the first time.
    member["roleIds"] = tw::Json::array();
    EXPECT_EQ(state()["members"], tw::Json::array({member}));
    EXPECT_EQ(tw::device_account_id(tw::StateRef(state()), dev::key_id(kDevice)), dev::key_id(kAccount));
}

TEST_F(DeviceRecordsTest, TheAccountKeysOwnDeviceTouchesOnlyTheMember) {
    ASSERT_TRUE(save(identity_of(account_claims())));
    // The account key's own device gets no record, so the list is not even created.
    EXPECT_FALSE(state().contains("devices"));
    EXPECT_EQ(state()["members"].size(), 1u);
    // A new profile refreshes the member in place.
    auto renamed = save(identity_of(account_claims({{"name", "Renamed"}})));
    ASSERT_TRUE(renamed);
    EXPECT_TRUE(*renamed);
    reopen();
    ASSERT_EQ(state()["members"].size(), 1u);
    EXPECT_EQ(state()["members"][0]["name"], "Renamed");
}

TEST_F(DeviceRecordsTest, AStoredRecordNeverChanges) {
    ASSERT_TRUE(save(identity_of(device_claims())));
    // state() returns a copy, so this snapshot does not follow later changes to the store.
    const tw::Json before = state();
    // The same device with a certificate signed again (for another issuer
    // text, so the signature differs).
    tw::Json changed = identity_of(device_claims({{"name", "New name"}}));
    // Swapped in after verification, which would have refused this signature. That way the
    // conflict reaches the save.
    changed["device"]["certificate"]["signature"] =
        dev::device_certificate("https://elsewhere.test", kAccount, kDevice)["signature"];
    auto refused = save(changed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Device identity changed");
    // The identity also carried a new name. The refusal covers the whole save, so the member keeps
    // the old name too.
    EXPECT_EQ(state(), before);
    reopen();
    EXPECT_EQ(state(), before);
}

TEST_F(DeviceRecordsTest, TheDeviceLimitRefusesOnlyNewDevices) {
    tw::Json devices = tw::Json::array();
    // Stops one short of the limit to leave room for the known device. With a limit of 4, i runs
    // over 0, 1 and 2, and the record added afterwards is the fourth.
    for (std::size_t i = 0; i + 1 < tw::kMaxCommunityDevices; ++i)
        devices.push_back({{"id", "tw_" + std::to_string(i)}, {"accountId", "tw_someone"}});
    devices.push_back(identity_of(device_claims())["device"]);
    set_state({{"devices", devices}});

    // The list is full, but this device is already in it. Only the member's name changes, so the
    // save succeeds.
    auto known = save(identity_of(device_claims({{"name", "Known"}})));
    ASSERT_TRUE(known) << known.error().message;
    EXPECT_TRUE(*known);
    tw::Json other = identity_of(dev::member_ticket_claims(kHttpsIssuer, kCommunity, kAccount, &kOtherDevice, {}, kNow, 60));
    auto refused = save(other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Community device limit reached");
    EXPECT_EQ(state()["devices"].size(), tw::kMaxCommunityDevices);
}

TEST_F(DeviceRecordsTest, RoleIdsAreKeptAndMalformedCollectionsHandled) {
    const tw::Json identity = identity_of(account_claims());
    const std::string id = identity["id"];
    // One member with roles and one without the key at all, to show how a save treats each of
    // them.
    set_state({{"members", tw::Json::array({tw::Json{{"id", id}, {"name", "Old"}, {"roleIds", tw::Json::array({"r1"})}},
                                            tw::Json{{"id", "tw_bare"}}})}});
    ASSERT_TRUE(save(identity));
    EXPECT_EQ(state()["members"][0]["roleIds"], tw::Json::array({"r1"}));

    tw::Json bare = identity;
    // Also changed after verification, so that the save lands on the second stored member.
    bare["id"] = "tw_bare";
    ASSERT_TRUE(save(bare));
    EXPECT_TRUE(state()["members"][1]["roleIds"].is_null());
    // The check above cannot tell a stored null from a missing key, since indexing a non-const
    // JSON object adds a null for a missing one. This looks at a fresh copy, so it proves that the
    // key was written.
    EXPECT_TRUE(state()["members"][1].contains("roleIds"));

    // Unlike members, a devices value that is not a list counts as empty and is replaced by a
    // proper list on the next save.
    set_state({{"devices", tw::Json{{"not", "a list"}}}});
    ASSERT_TRUE(save(identity_of(device_claims())));
    EXPECT_EQ(state()["devices"], tw::Json::array({identity_of(device_claims())["device"]}));

    set_state({{"members", tw::Json{{"not", "a list"}}}});
    auto refused = save(identity);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Invalid members");
}

TEST_F(DeviceRecordsTest, AWriteThatFindsNoStateRowFailsAndChangesNothing) {
    {
        // A second connection, closed at the end of this block, removes the row behind the store's
        // back while the store keeps its document in memory.
        auto raw = tw::sql::Connection::open(dir.path() / "community.sqlite3", tw::sql::Connection::Mode::read_write);
        ASSERT_TRUE(raw);
        ASSERT_TRUE(raw->execute_batch("DELETE FROM state"));
    }
    const tw::Json before = state();
    auto result = save(identity_of(device_claims()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Community state row missing");
    // The document in memory may take the change only after the write succeeds, so a failed write
    // leaves it as it was.
    EXPECT_EQ(state(), before);
}

TEST(DeviceAccountId, MapsKnownDevicesToTheirMembers) {
    // The first id occurs twice to show that the earlier record wins, and the second has an
    // account id that is not text.
    const tw::Json document = {{"devices", tw::Json::array({tw::Json{{"id", "tw_d1"}, {"accountId", "tw_m1"}},
                                                            tw::Json{{"id", "tw_d2"}, {"accountId", 5}},
                                                            tw::Json{{"id", "tw_d1"}, {"accountId", "tw_later"}}})}};
    EXPECT_EQ(tw::device_account_id(tw::StateRef(document), "tw_d1"), "tw_m1");
    // A known device with an unusable account id gives an empty text, while an unknown device
    // gives its own id back, as suits an account key that has no record.
    EXPECT_EQ(tw::device_account_id(tw::StateRef(document), "tw_d2"), "");
    EXPECT_EQ(tw::device_account_id(tw::StateRef(document), "tw_unknown"), "tw_unknown");
    EXPECT_EQ(tw::device_account_id(tw::StateRef(tw::Json{{"devices", "none"}}), "tw_x"), "tw_x");
}

}  // namespace
