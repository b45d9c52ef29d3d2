/*
 * Tests the sealed store format and the row envelopes carried inside it. A value becomes compact
 * JSON text, is sealed into bytes under a 32-byte key, then is opened, parsed and checked as a
 * state, event or audit row. Two helpers shorten the sealing cases: one returns the payload, the
 * other turns an opening attempt into its error message. The later tests compare texts assembled
 * piece by piece with the compact text of the whole envelope, since the two must agree byte for
 * byte.
 */
#include "store/sealed.hpp"

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "store/legacy.hpp"

namespace {

using tw::Bytes;
using tw::Json;

// Exactly 32 bytes, the only length sealing and opening accept here; the wrong-key case keeps this
// length and changes the byte to 0x12.
const Bytes kKey(32, 0x11);

Bytes sealed_value(const Json& value, const Bytes& key = kKey) {
    auto payload = tw::seal_payload(value, key);
    EXPECT_TRUE(payload) << payload.error().message;
    return *payload;
}

// Success comes back as the text "opened", so a case that expects a failure shows a readable
// mismatch if the payload opens after all.
std::string open_error(const Bytes& payload, const Bytes& key = kKey) {
    auto opened = tw::open_sealed_payload(payload, key);
    return opened ? std::string("opened") : opened.error().message;
}

TEST(SealedPayload, RoundTripsWithAFreshNonceEachTime) {
    const Json value = {{"b", 1}, {"a", {1.5, "text", nullptr}}, {"c", {{"nested", true}}}};
    const Bytes first = sealed_value(value);
    const Bytes second = sealed_value(value);
    EXPECT_EQ(std::string(first.begin(), first.begin() + 4), "TW01");
    // Same value and same key, so only the new nonce, and what is computed from it, can make the
    // two payloads differ.
    EXPECT_NE(first, second);
    // The ciphertext is exactly as long as the compact text.
    EXPECT_EQ(first.size(), 32 + tw::json_compact(value).size());
    for (const auto& payload : {first, second}) {
        auto opened = tw::open_sealed_payload(payload, kKey);
        ASSERT_TRUE(opened) << opened.error().message;
        EXPECT_TRUE(tw::json_strict_equal(*opened, value));
    }
}

TEST(SealedPayload, AnyChangedByteFailsAuthenticationAndAChangedMagicIsNoStore) {
    const Bytes good = sealed_value(Json{{"room", "general"}});
    // Flips the lowest bit of one byte at a time. The layout is 4 magic bytes, 12 of nonce, 16 of
    // tag, then ciphertext; {"room":"general"} is 18 characters, so offsets 0 to 49 are tried.
    // Offsets 0 to 3 fail the magic check, and from 4 on nonce, tag and ciphertext are all covered
    // by authentication.
    for (std::size_t at = 0; at < good.size(); ++at) {
        Bytes bad = good;
        bad[at] ^= 0x01;
        EXPECT_EQ(open_error(bad), at < 4 ? "Invalid encrypted store" : "Store authentication failed") << "byte " << at;
    }
    Bytes truncated = good;
    // 49 bytes are left, still above the 32-byte minimum, so the shape check passes and the
    // failure comes from authentication.
    truncated.pop_back();
    EXPECT_EQ(open_error(truncated), "Store authentication failed");
}

TEST(SealedPayload, KeyAndShapeFailures) {
    const Bytes good = sealed_value(Json::array());
    // One byte short of the 32 that magic, nonce and tag take up, so it is refused by shape
    // although its magic is right.
    const Bytes short_payload(good.begin(), good.begin() + 31);
    const Bytes marker(tw::kLegacyStoreMarker.begin(), tw::kLegacyStoreMarker.end());
    const struct {
        const char* what;
        Bytes payload;
        Bytes key;
        const char* message;
    } cases[] = {
        {"wrong key", good, Bytes(32, 0x12), "Store authentication failed"},
        {"31-byte key", good, Bytes(31, 0x11), "Storage key must be 32 bytes"},
        {"33-byte key", good, Bytes(33, 0x11), "Storage key must be 32 bytes"},
        {"31-byte payload", short_payload, kKey, "Invalid encrypted store"},
        {"31-byte payload, bad key", short_payload, Bytes(5, 0), "Invalid encrypted store"},
        {"legacy marker", marker, kKey, "Invalid encrypted store"},
        {"empty", Bytes(), kKey, "Invalid encrypted store"},
    };
    // The row with both a short payload and a 5-byte key expects the payload message, which fixes
    // the order of the checks: payload shape first, key length second, authentication last.
    for (const auto& c : cases) EXPECT_EQ(open_error(c.payload, c.key), c.message) << c.what;

    for (std::size_t size : {0, 31, 33}) {
        auto sealed = tw::seal_payload(Json::object(), Bytes(size, 1));
        ASSERT_FALSE(sealed);
        EXPECT_EQ(sealed.error().message, "Storage key must be 32 bytes");
    }
}

TEST(SealedPayload, AnAuthenticEmptyPlaintextFailsInTheJsonReader) {
    // Built by hand: the store never seals an empty text.
    const std::uint8_t nonce[12] = {};
    // With no plaintext the tag covers only the nonce and the associated text in the last
    // argument. That text must equal the one used on opening, or authentication would fail before
    // the JSON reader is reached.
    auto sealed = tw::aes256gcm_seal(kKey.data(), nonce, nullptr, 0, "tessellwind-community-store-v1");
    ASSERT_TRUE(sealed);
    Bytes payload = {'T', 'W', '0', '1'};
    payload.insert(payload.end(), nonce, nonce + 12);
    payload.insert(payload.end(), sealed->tag.begin(), sealed->tag.end());
    // 4 + 12 + 16 with no ciphertext is the shortest payload that passes the shape check, one byte
    // more than the refused 31.
    ASSERT_EQ(payload.size(), 32u);
    const std::string message = open_error(payload);
    EXPECT_NE(message, "opened");
    EXPECT_NE(message, "Store authentication failed");
    // Only a fragment is matched, because the full wording belongs to the JSON parser.
    EXPECT_NE(message.find("parse error"), std::string::npos) << message;
}

TEST(RowEnvelope, StateRowNeedsTheIntegerFormatTwoAndItsRowName) {
    // The number 2.0 compares equal to 2 in JSON, so the format's type has to be checked as well
    // as its value. Row names are case-sensitive, and an array is refused rather than searched for
    // keys.
    const struct {
        Json envelope;
        bool accepted;
    } cases[] = {
        {{{"format", 2}, {"row", "state"}, {"value", {{"id", "x"}}}}, true},
        {Json::parse(R"({"format":2,"row":"state","value":null})"), true},
        {{{"format", 2.0}, {"row", "state"}, {"value", Json::object()}}, false},
        {{{"format", "2"}, {"row", "state"}, {"value", Json::object()}}, false},
        {{{"row", "state"}, {"value", Json::object()}}, false},
        {{{"format", 1}, {"row", "state"}, {"value", Json::object()}}, false},
        {{{"format", 2}, {"row", "State"}, {"value", Json::object()}}, false},
        {{{"format", 2}, {"row", "event"}, {"value", Json::object()}}, false},
        {Json::array({2, "state"}), false},
    };
    for (const auto& c : cases) {
        auto accepted = tw::accept_state_envelope(c.envelope);
        EXPECT_EQ(accepted.has_value(), c.accepted) << c.envelope.dump();
        if (!accepted) {
            EXPECT_EQ(accepted.error().message, "Invalid state row");
        }
    }
    // A missing value is accepted and reads as null, so callers cannot tell it from an explicit
    // null.
    auto without_value = tw::accept_state_envelope(Json{{"format", 2}, {"row", "state"}});
    ASSERT_TRUE(without_value);
    EXPECT_TRUE(without_value->is_null());
}

TEST(RowEnvelope, EventAndAuditRowsAreJudgedByTheirRowNameOnly) {
    EXPECT_TRUE(tw::is_event_envelope(Json{{"format", 3}, {"row", "event"}, {"value", 1}}));
    EXPECT_FALSE(tw::is_event_envelope(Json{{"row", "audit"}, {"value", 1}}));
    // A bare string has no keys to look up and must give false, not an exception.
    EXPECT_FALSE(tw::is_event_envelope(Json("event")));
    EXPECT_TRUE(tw::accept_audit_envelope(Json{{"format", 2}, {"row", "audit"}, {"value", 1}}));
    auto refused = tw::accept_audit_envelope(Json{{"row", "event"}, {"value", 1}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Invalid audit row");
    // The plaintext lists the keys in byte order.
    EXPECT_EQ(tw::json_compact(tw::state_envelope(Json::object())), R"({"format":2,"row":"state","value":{}})");
    EXPECT_EQ(tw::json_compact(tw::event_envelope(1)), R"({"row":"event","value":1})");
}

// The state row's text is written around the state rather than from a copy
// of it; it must be the very text the envelope value gives, or stored rows
// would change.
TEST(RowEnvelope, StateTextIsTheEnvelopesCompactText) {
    // Covers states that are not objects, bytes that are not UTF-8, and 2^64 - 1, which would lose
    // digits if it passed through a double.
    const Json cases[] = {
        Json::object(),
        nullptr,
        "community",
        Json{{"name", "Caf\u00e9 \xF0\x9F\x8E\x89"}, {"zeta", -1}, {"alpha", 1.5}, {"members", Json::array({Json{{"id", "a"}}})}},
        Json{{"bad", std::string("\xFF\xFE")}, {"n", 18446744073709551615ULL}, {"nested", {{"b", {1, 2}}, {"a", nullptr}}}},
    };
    for (const Json& state : cases) {
        const std::string text = tw::state_envelope_text(state);
        EXPECT_EQ(text, tw::json_compact(tw::state_envelope(state))) << state.dump();
        const auto key = Bytes(32, 7);
        auto sealed = tw::seal_text(text, key);
        ASSERT_TRUE(sealed);
        auto opened = tw::open_sealed_payload(*sealed, key);
        ASSERT_TRUE(opened);
        auto accepted = tw::accept_state_envelope(std::move(*opened));
        ASSERT_TRUE(accepted);
        // Compared as texts, because a string holding bytes that are not UTF-8 need not come back
        // as the same value.
        EXPECT_EQ(tw::json_compact(*accepted), tw::json_compact(state));
    }
    // The text route enforces the key length too, not just the route that takes a value.
    EXPECT_FALSE(tw::seal_text("{}", Bytes(31, 7)));
}

// The long lists' texts are made once and spliced into the rows of every
// state that shares them: the row must be the very text the whole state
// gives, whatever the lists hold, and a text made from one state must fit
// another state with the same list.
TEST(RowEnvelope, SplicedListTextsGiveTheWholeStatesText) {
    const Json tricky = Json::array({
        Json{{"id", "a"}, {"name", "Caf\u00e9 \xF0\x9F\x8E\x89 \"quoted\" \\ \n\t\x01"}, {"ratio", 0.1}},
        Json{{"id", std::string("\xFF\xFE")}, {"n", -0.0}, {"big", 18446744073709551615ULL}, {"e", 1e300}},
        Json{{"z", nullptr}, {"a", true}, {"nested", {{"b", {1, 2.5, "x"}}, {"\u00e9", Json::array()}}}},
    });
    // The keys around the lists matter: in the last state access, bans, categories, devices, id,
    // members and ownerId alternate in byte order, so each list must land between two other keys.
    // Other states leave lists out, or put null, a string or an empty array in their place.
    const Json states[] = {
        Json::object(),
        Json{{"name", "only"}},
        Json{{"bans", tricky}, {"devices", Json::array()}, {"members", tricky}, {"name", "n"}, {"zeta", 1.5}},
        Json{{"alpha", 1}, {"bans", Json::array({Json{{"userId", "u"}}})}, {"members", nullptr}, {"rooms", tricky}},
        Json{{"devices", tricky}, {"members", "not a list"}, {std::string("\xFF"), 2}},
        Json{{"access", 1}, {"bans", tricky}, {"categories", 2}, {"devices", tricky}, {"id", "x"}, {"members", tricky},
             {"ownerId", "o"}},
    };
    // The lists are held beside the other keys and written back in their
    // places among them.
    const auto text_of = [](const Json& whole, const tw::StateListTexts& texts) {
        // Splits the state anew on every call, so reused texts have to fit equal lists that come
        // from a separate split.
        const auto split = tw::CommunityDocument::from_json(whole);
        return tw::state_envelope_text(split.state, split.lists, texts);
    };
    for (const Json& state : states) {
        // One set for each state, because the texts belong to the lists they were made from.
        const auto texts = tw::StateListTexts::fresh();
        // Made from this state, then reused for another with the same lists
        // and everything else changed.
        EXPECT_EQ(text_of(state, texts), tw::json_compact(tw::state_envelope(state))) << state.dump();
        Json other = state;
        other["name"] = "other \u00fc";
        other["position"] = 3.25;
        EXPECT_EQ(text_of(other, texts), tw::json_compact(tw::state_envelope(other))) << other.dump();
        // Without texts, everything is written out.
        EXPECT_EQ(text_of(other, tw::StateListTexts{}), tw::json_compact(tw::state_envelope(other)));
        // A whole state written as it is gives the same text.
        EXPECT_EQ(tw::state_envelope_text(other), tw::json_compact(tw::state_envelope(other)));
    }
}

}  // namespace
