/*
 * Checks the STUN codec in both directions: published sample messages are parsed and rebuilt,
 * damaged ones must be refused with a given error, and ChannelData frames are read, built and
 * measured. Parsing checks the framing and the fingerprint, while message integrity needs a key
 * and is checked by a separate call on the parsed message. Values such as addresses and error
 * codes are judged when an accessor reads them, so a message can parse and still give nothing for
 * one attribute. The samples are shared constants, and tests that damage one work on a copy.
 */
#include "relay/stun.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace tw::stun;
using tw::Bytes;

// Lends the characters as bytes without copying them, so the string must outlive the view.
ByteView view(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The four sample messages published for STUN (RFC 5769, sections 2.1 to 2.4).
const Bytes kRequest = {
    0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73,
    0x74, 0x20, 0x63, 0x6c, 0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff,
    0x80, 0x29, 0x00, 0x08, 0x93, 0x2f, 0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09,
    0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76, 0x59, 0x20, 0x20, 0x20, 0x00, 0x08, 0x00, 0x14,
    0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e, 0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49,
    0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf};
// The header length 0x3c is 60 and leaves out the 20-byte header, so the message has 80 bytes.
// SOFTWARE takes bytes 20 to 35, the last of them a space as padding; the address attribute starts
// at 36, and the closing 32 bytes are MESSAGE-INTEGRITY (24) and FINGERPRINT (8).
const Bytes kResponseV4 = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
    0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
    0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};
// Laid out as the IPv4 response, except that the address attribute has a value of 20 bytes instead
// of 8, which makes the header length 12 more: 0x48, or 72.
const Bytes kResponseV6 = {
    0x01, 0x01, 0x00, 0x48, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa,
    0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9, 0x00, 0x08, 0x00, 0x14,
    0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6, 0x7b, 0xf1, 0x17, 0x84, 0xc9, 0x7c, 0x82, 0x92, 0xc2, 0x75,
    0xbf, 0xe3, 0xed, 0x41, 0x80, 0x28, 0x00, 0x04, 0xc8, 0xfb, 0x0b, 0x4c};
// The username has 18 bytes and two zeros of padding, the realm 11 bytes and one zero. There is no
// FINGERPRINT, so a changed value can get through parsing and be left for the integrity check to
// catch.
const Bytes kLongTermRequest = {
    0x00, 0x01, 0x00, 0x60, 0x21, 0x12, 0xa4, 0x42, 0x78, 0xad, 0x34, 0x33, 0xc6, 0xad, 0x72, 0xc0,
    0x29, 0xda, 0x41, 0x2e, 0x00, 0x06, 0x00, 0x12, 0xe3, 0x83, 0x9e, 0xe3, 0x83, 0x88, 0xe3, 0x83,
    0xaa, 0xe3, 0x83, 0x83, 0xe3, 0x82, 0xaf, 0xe3, 0x82, 0xb9, 0x00, 0x00, 0x00, 0x15, 0x00, 0x1c,
    0x66, 0x2f, 0x2f, 0x34, 0x39, 0x39, 0x6b, 0x39, 0x35, 0x34, 0x64, 0x36, 0x4f, 0x4c, 0x33, 0x34,
    0x6f, 0x4c, 0x39, 0x46, 0x53, 0x54, 0x76, 0x79, 0x36, 0x34, 0x73, 0x41, 0x00, 0x14, 0x00, 0x0b,
    0x65, 0x78, 0x61, 0x6d, 0x70, 0x6c, 0x65, 0x2e, 0x6f, 0x72, 0x67, 0x00, 0x00, 0x08, 0x00, 0x14,
    0xf6, 0x70, 0x24, 0x65, 0x6d, 0xd6, 0x4a, 0x3e, 0x02, 0xb8, 0xe0, 0x71, 0x2e, 0x85, 0xc9, 0xa2,
    0x8c, 0xa8, 0x96, 0x66};
// Bytes 8 to 19 of the request and both responses, which share one transaction ID. A rebuilt IPv6
// response needs this same ID, because it enters the XOR of the address.
const TransactionId kSampleId = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
const TransactionId kLongTermId = {0x78, 0xad, 0x34, 0x33, 0xc6, 0xad, 0x72, 0xc0, 0x29, 0xda, 0x41, 0x2e};
// "マトリックス" in UTF-8; the password "The\u00adM\u00aatr\u2168x" after SASLprep.
const std::string kMatrixUser = "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";
const std::string kShortTermPassword = "VOgYmcXo6WrTqBz/QlBxDz";

// What the IPv6 response must decode to. The first four bytes of the address are XORed with the
// magic cookie and the other twelve with the transaction ID, so a decoder that uses the cookie
// alone fails here though it passes for IPv4.
Address v6_sample() {
    Address a;
    a.ipv6 = true;
    a.ip = {0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0x78, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    a.port = 32853;
    return a;
}

TEST(StunCodec, ReadsThePublishedSamples) {
    const auto request = Message::parse(kRequest);
    ASSERT_TRUE(request) << request.error().message;
    EXPECT_EQ(request->method(), method::binding);
    EXPECT_EQ(request->cls(), Class::request);
    EXPECT_EQ(request->transaction_id(), kSampleId);
    EXPECT_EQ(request->text(attr::username), "evtj:h6vY");
    EXPECT_EQ(request->text(attr::software), "STUN test client");
    EXPECT_TRUE(request->has_fingerprint());
    EXPECT_TRUE(request->check_integrity(view(kShortTermPassword)));
    // Without its first character the password is another key, which shows that the check depends
    // on the key and does not merely find the attribute.
    EXPECT_FALSE(request->check_integrity(view(kShortTermPassword.substr(1))));

    const auto v4 = Message::parse(kResponseV4);
    ASSERT_TRUE(v4) << v4.error().message;
    EXPECT_EQ(v4->cls(), Class::success);
    // The port is on the wire as 0xa147; XOR with 0x2112, the upper half of the cookie, gives
    // 0x8055, which is 32853.
    EXPECT_EQ(v4->xor_address(attr::xor_mapped_address), Address::v4(0xC0000201, 32853));
    EXPECT_TRUE(v4->check_integrity(view(kShortTermPassword)));

    const auto v6 = Message::parse(kResponseV6);
    ASSERT_TRUE(v6) << v6.error().message;
    EXPECT_EQ(v6->xor_address(attr::xor_mapped_address), v6_sample());
    EXPECT_TRUE(v6->check_integrity(view(kShortTermPassword)));

    const auto long_term = Message::parse(kLongTermRequest);
    ASSERT_TRUE(long_term) << long_term.error().message;
    EXPECT_EQ(long_term->text(attr::username), kMatrixUser);
    EXPECT_EQ(long_term->text(attr::realm), "example.org");
    EXPECT_EQ(long_term->text(attr::nonce), "f//499k954d6OL34oL9FSTvy64sA");
    EXPECT_FALSE(long_term->has_fingerprint());
    EXPECT_TRUE(long_term->check_integrity(long_term_key(kMatrixUser, "example.org", "TheMatrIX")));
    // Only the case of the last two letters differs from the password above, and that must be
    // enough to change the key.
    EXPECT_FALSE(long_term->check_integrity(long_term_key(kMatrixUser, "example.org", "TheMatrix")));
}

TEST(StunCodec, BuildsThePublishedSamples) {
    // The long-term sample pads with zero bytes, as the builder does, so it
    // must come out byte for byte.
    Builder long_term(method::binding, Class::request, kLongTermId);
    // The calls follow the order of the attributes in the sample, since the bytes are compared as
    // a whole. add_integrity comes last because it covers what was added before it.
    long_term.add_text(attr::username, kMatrixUser)
        .add_text(attr::nonce, "f//499k954d6OL34oL9FSTvy64sA")
        .add_text(attr::realm, "example.org")
        .add_integrity(long_term_key(kMatrixUser, "example.org", "TheMatrIX"));
    EXPECT_EQ(long_term.bytes(), kLongTermRequest);

    // The other samples pad with spaces; their address attributes must match
    // exactly, and what is built must read back with integrity and fingerprint.
    struct Case {
        const Bytes* sample;
        Address address;
    };
    for (const Case& c : {Case{&kResponseV4, Address::v4(0xC0000201, 32853)}, Case{&kResponseV6, v6_sample()}}) {
        Builder b(method::binding, Class::success, kSampleId);
        b.add_text(attr::software, "test vector")
            .add_xor_address(attr::xor_mapped_address, c.address)
            .add_integrity(view(kShortTermPassword))
            .add_fingerprint();
        const Bytes& built = b.bytes();
        // The sizes agree although the padding differs: the 11 bytes of text are filled up to 12
        // either way. The comparison below relies on this, as it uses the same offsets in both.
        ASSERT_EQ(built.size(), c.sample->size());
        // Leaves out the header and SOFTWARE (20 + 16 bytes) and the closing integrity and
        // fingerprint (24 + 8), whose values change with the padding byte. What remains is the
        // address attribute: 12 bytes for IPv4, 24 for IPv6.
        EXPECT_TRUE(std::equal(built.begin() + 36, built.end() - 32, c.sample->begin() + 36));
        const auto read = Message::parse(built);
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_TRUE(read->check_integrity(view(kShortTermPassword)));
        EXPECT_EQ(read->xor_address(attr::xor_mapped_address), c.address);
    }
}

// Overwrites bytes in a copy and returns it; the shared sample stays whole. Nothing is inserted,
// so at plus the size of with must not pass the end of the message.
Bytes edited(Bytes bytes, std::size_t at, std::vector<std::uint8_t> with) {
    std::copy(with.begin(), with.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    return bytes;
}

// Puts a binding request header before a body written by hand. The length is given apart from the
// body and is not checked against it, so a caller that wants to get past the header checks must
// pass the true size.
Bytes header_with(std::uint16_t body_length, std::vector<std::uint8_t> body) {
    Bytes b = {0x00, 0x01, static_cast<std::uint8_t>(body_length >> 8), static_cast<std::uint8_t>(body_length),
               0x21, 0x12, 0xa4, 0x42};
    b.insert(b.end(), kSampleId.begin(), kSampleId.end());
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

TEST(StunCodec, RefusesMalformedMessages) {
    // Starts as 28 bytes with a header length of 8. Adding 4 to the length accounts for the empty
    // attribute appended next; without that the message would be refused for its length and not
    // for the attribute's place.
    Bytes after_fingerprint = Builder(method::binding, Class::request, kSampleId).add_fingerprint().take();
    after_fingerprint[3] += 4;
    after_fingerprint.insert(after_fingerprint.end(), {0x80, 0x22, 0x00, 0x00});
    // The header still announces 88 bytes after itself, but only 84 are left.
    Bytes short_by_four = kRequest;
    short_by_four.resize(kRequest.size() - 4);

    struct Case {
        const char* name;
        Bytes bytes;
        const char* message;
    };
    // Each case is damaged in one place, and the header is kept consistent where a later check is
    // meant. In the request, offset 22 is the length of SOFTWARE, 30 lies in its text and 107 is
    // the last byte of the fingerprint; in the long-term request, 94 is the length of
    // MESSAGE-INTEGRITY.
    const std::vector<Case> cases = {
        {"empty", {}, "Truncated STUN header"},
        {"19 bytes", Bytes(kRequest.begin(), kRequest.begin() + 19), "Truncated STUN header"},
        {"top bits set", edited(kRequest, 0, {0x80}), "Not a STUN message"},
        {"channel data", edited(kRequest, 0, {0x40}), "Not a STUN message"},
        {"wrong cookie", edited(kRequest, 4, {0x21, 0x12, 0xa4, 0x43}), "Wrong STUN magic cookie"},
        {"length not aligned", edited(kRequest, 2, {0x00, 0x57}), "STUN length is not a multiple of four"},
        {"length past the end", edited(kRequest, 2, {0x00, 0x5c}), "STUN length disagrees with the message"},
        {"datagram cut short", short_by_four, "STUN length disagrees with the message"},
        {"attribute past the end", edited(kRequest, 22, {0x01, 0x00}), "STUN attribute runs past the message"},
        {"padding past the end", header_with(8, {0x80, 0x22, 0x00, 0x05, 0x61, 0x62, 0x63, 0x64}),
         "STUN attribute runs past the message"},
        {"integrity too short", edited(kLongTermRequest, 94, {0x00, 0x10}), "MESSAGE-INTEGRITY of the wrong size"},
        {"fingerprint too long", header_with(12, {0x80, 0x28, 0x00, 0x08, 0, 0, 0, 0, 0, 0, 0, 0}),
         "FINGERPRINT of the wrong size"},
        {"fingerprint altered", edited(kRequest, 107, {0xce}), "FINGERPRINT does not match"},
        {"body altered", edited(kRequest, 30, {0x00}), "FINGERPRINT does not match"},
        {"attribute after fingerprint", after_fingerprint, "STUN attribute after FINGERPRINT"},
    };
    for (const Case& c : cases) {
        const auto parsed = Message::parse(c.bytes);
        ASSERT_FALSE(parsed) << c.name;
        // The text is compared as well as the failure, since a message refused for some other
        // reason would leave the intended check untried.
        EXPECT_EQ(parsed.error().message, c.message) << c.name;
    }
}

TEST(StunCodec, IntegrityCoversWhatPrecedesIt) {
    const auto key = long_term_key("u", "tessellwind", "p");
    Builder b(method::allocate, Class::request, kSampleId);
    // The late attribute stands between integrity and fingerprint, so the fingerprint covers it
    // while the integrity does not.
    b.add_text(attr::username, "u").add_integrity(key).add_text(attr::software, "late").add_fingerprint();
    const auto read = Message::parse(b.bytes());
    ASSERT_TRUE(read) << read.error().message;
    // What follows MESSAGE-INTEGRITY is not covered by it, so it is not read.
    EXPECT_EQ(read->find(attr::software), nullptr);
    EXPECT_TRUE(read->check_integrity(key));

    // Byte 50 is the third character of the nonce. The message has no fingerprint to trip over, so
    // it parses, and only the integrity check can notice the change.
    const auto tampered = edited(kLongTermRequest, 50, {0x30});
    const auto tampered_read = Message::parse(tampered);
    ASSERT_TRUE(tampered_read);
    EXPECT_FALSE(tampered_read->check_integrity(long_term_key(kMatrixUser, "example.org", "TheMatrIX")));

    const auto no_integrity = Message::parse(Builder(method::refresh, Class::request, kSampleId).bytes());
    ASSERT_TRUE(no_integrity);
    // A message without MESSAGE-INTEGRITY must fail the check rather than pass for want of
    // anything to compare.
    EXPECT_FALSE(no_integrity->check_integrity(key));
}

TEST(StunCodec, MessageTypesInterleaveMethodAndClass) {
    struct Case {
        std::uint16_t method;
        Class cls;
        std::uint16_t wire;
    };
    // The two class bits sit at 0x0010 and 0x0100, with the method bits spread around them.
    // Allocate is method 3 and an error sets both class bits, so 0x0003 + 0x0010 + 0x0100 gives
    // 0x0113. The last row sets all twelve method bits and both class bits, which fills the 14
    // bits below the two that must be zero.
    const std::vector<Case> cases = {
        {method::binding, Class::request, 0x0001},          {method::binding, Class::success, 0x0101},
        {method::allocate, Class::error, 0x0113},           {method::allocate, Class::success, 0x0103},
        {method::refresh, Class::request, 0x0004},          {method::send, Class::indication, 0x0016},
        {method::data, Class::indication, 0x0017},          {method::create_permission, Class::success, 0x0108},
        {method::channel_bind, Class::error, 0x0119},       {0x0FFF, Class::error, 0x3FFF},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(message_type(c.method, c.cls), c.wire) << c.wire;
        const auto read = Message::parse(Builder(c.method, c.cls, kSampleId).bytes());
        ASSERT_TRUE(read);
        EXPECT_EQ(read->method(), c.method) << c.wire;
        EXPECT_EQ(read->cls(), c.cls) << c.wire;
    }
}

TEST(StunCodec, AttributeValuesAreChecked) {
    Builder b(method::allocate, Class::error, kSampleId);
    // Three values that are framed correctly but cannot be read: an address family that is neither
    // 1 nor 2, an IPv6 address with 4 bytes instead of 16, and a 32-bit number with only 3 bytes.
    const std::uint8_t bad_family[] = {0x00, 0x03, 0x00, 0x01, 1, 2, 3, 4};
    const std::uint8_t short_v6[] = {0x00, 0x02, 0x00, 0x01, 1, 2, 3, 4};
    const std::uint8_t three[] = {0, 0, 1};
    const std::uint16_t unknown[] = {0x0099, 0x7001};
    b.add_error_code(438, "Stale Nonce")
        .add(attr::xor_peer_address, bad_family)
        .add(attr::xor_relayed_address, short_v6)
        .add(attr::lifetime, three)
        .add_u32(attr::requested_transport, 17u << 24)
        .add_unknown_attributes(unknown)
        .add(0x0099, {})
        .add(0x8077, {});
    const auto read = Message::parse(b.bytes());
    // The bad values must not make the whole message fail; each shows up only when its accessor is
    // called.
    ASSERT_TRUE(read) << read.error().message;
    const auto error = read->error_code();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 438);
    EXPECT_EQ(error->reason, "Stale Nonce");
    EXPECT_FALSE(read->xor_address(attr::xor_peer_address));
    EXPECT_FALSE(read->xor_address(attr::xor_relayed_address));
    // This attribute was never added: an absent one gives the same empty result as a malformed
    // one.
    EXPECT_FALSE(read->xor_address(attr::xor_mapped_address));
    EXPECT_FALSE(read->u32(attr::lifetime));
    EXPECT_EQ(read->u32(attr::requested_transport), 17u << 24);
    const std::uint16_t known[] = {attr::error_code, attr::xor_peer_address, attr::xor_relayed_address,
                                   attr::lifetime, attr::requested_transport, attr::unknown_attributes};
    // Types below 0x8000 must be understood by the receiver, so 0x0099 is reported and 0x8077 is
    // not. 0x7001 is missing too, since it occurs only inside the value of UNKNOWN-ATTRIBUTES and
    // not as an attribute of the message.
    EXPECT_EQ(read->unknown_required(known), std::vector<std::uint16_t>{0x0099});

    // The third byte is the hundreds digit and the fourth the rest, so 438 is 4 and 38. Refused
    // here are a hundreds digit below 3, one above 6, a rest above 99, and a value too short to
    // hold both.
    for (const auto& bad : {std::vector<std::uint8_t>{0, 0, 2, 99}, {0, 0, 7, 0}, {0, 0, 4, 100}, {0, 0, 4}}) {
        Builder e(method::binding, Class::error, kSampleId);
        e.add(attr::error_code, bad);
        const auto m = Message::parse(e.bytes());
        ASSERT_TRUE(m);
        EXPECT_FALSE(m->error_code()) << int(bad.back());
    }
}

TEST(StunCodec, ChannelDataFrames) {
    struct Case {
        Bytes bytes;
        bool valid;
        std::uint16_t channel;
        std::size_t payload;
    };
    // The first two bytes are the channel, from 0x4000 to 0x7fff, and the next two the payload
    // length. Bytes beyond that length are tolerated as padding and left out of the payload, as in
    // the second row; a length greater than what is there is refused.
    const std::vector<Case> cases = {
        {{0x40, 0x00, 0x00, 0x03, 1, 2, 3}, true, 0x4000, 3},
        {{0x4f, 0xff, 0x00, 0x03, 1, 2, 3, 0}, true, 0x4fff, 3},
        {{0x40, 0x01, 0x00, 0x00}, true, 0x4001, 0},
        {{0x50, 0x00, 0x00, 0x01, 1}, true, 0x5000, 1},
        {{0x7f, 0xff, 0x00, 0x00}, true, 0x7fff, 0},
        {{0x3f, 0xff, 0x00, 0x00}, false, 0, 0},
        {{0x80, 0x00, 0x00, 0x00}, false, 0, 0},
        {{0x40, 0x00, 0x00, 0x04, 1, 2, 3}, false, 0, 0},
        {{0x40, 0x00, 0x00}, false, 0, 0},
    };
    for (const Case& c : cases) {
        const auto frame = parse_channel_data(c.bytes);
        ASSERT_EQ(frame.has_value(), c.valid) << c.bytes.size();
        // Refused frames have nothing further to compare; the zeros in their rows are only
        // fillers.
        if (!frame) continue;
        EXPECT_EQ(frame->channel, c.channel);
        EXPECT_EQ(frame->payload.size(), c.payload);
    }

    const std::uint8_t payload[] = {9, 8, 7, 6, 5};
    EXPECT_EQ(build_channel_data(0x4001, payload, false), (Bytes{0x40, 0x01, 0x00, 0x05, 9, 8, 7, 6, 5}));
    // With padding asked for, the 9 bytes are filled up to 12, but the length field still says 5,
    // so the reader can tell payload from padding.
    EXPECT_EQ(build_channel_data(0x4001, payload, true), (Bytes{0x40, 0x01, 0x00, 0x05, 9, 8, 7, 6, 5, 0, 0, 0}));
    EXPECT_TRUE(looks_like_channel_data(build_channel_data(0x4001, payload, false)));
    EXPECT_FALSE(looks_like_channel_data(kRequest));

    struct Head {
        std::array<std::uint8_t, 4> head;
        std::optional<std::size_t> length;
    };
    // The whole frame's size must follow from its first four bytes. STUN adds its 20-byte header:
    // 88 + 20 = 108. ChannelData adds 4 and rounds up to a multiple of four, so lengths 5 and 8
    // both give 12. A misaligned STUN length or a first byte of 0x80 or more gives no size.
    const std::vector<Head> heads = {
        {{0x00, 0x01, 0x00, 0x58}, 108}, {{0x01, 0x13, 0x00, 0x00}, 20}, {{0x00, 0x01, 0x00, 0x57}, std::nullopt},
        {{0x40, 0x00, 0x00, 0x05}, 12},  {{0x40, 0x00, 0x00, 0x08}, 12}, {{0x80, 0x00, 0x00, 0x00}, std::nullopt},
        {{0xc0, 0x00, 0x00, 0x00}, std::nullopt},
    };
    for (const Head& h : heads) EXPECT_EQ(stream_frame_length(h.head), h.length) << int(h.head[3]);
}

// Random and damaged datagrams must never read outside the bytes given
// (AddressSanitizer builds catch what a plain run would not).
TEST(StunCodec, SurvivesRandomDatagrams) {
    // A fixed seed gives the same datagrams on each run, so a failure can be repeated.
    std::mt19937 rng(20240519);
    const std::vector<const Bytes*> samples = {&kRequest, &kResponseV4, &kResponseV6, &kLongTermRequest};
    const auto key = long_term_key("u", "tessellwind", "p");
    const std::uint16_t known[] = {attr::username, attr::realm, attr::nonce};
    int parsed = 0;
    for (int i = 0; i < 10000; ++i) {
        Bytes d;
        if (i % 2 == 0) {
            d.resize(rng() % 600);
            for (auto& byte : d) byte = static_cast<std::uint8_t>(rng());
            // The size is checked first because the header is written in place, and the
            // subtraction of 20 below would wrap for a shorter datagram.
            if (d.size() >= 20 && i % 4 == 0) {
                // A valid start gets the walk past the header checks.
                d[0] &= 0x3f;
                d[2] = static_cast<std::uint8_t>((d.size() - 20) >> 8);
                // Clearing the low two bits keeps the length a multiple of four, so it is not
                // refused for alignment.
                d[3] = static_cast<std::uint8_t>((d.size() - 20) & 0xfc);
                d[4] = 0x21, d[5] = 0x12, d[6] = 0xa4, d[7] = 0x42;
            }
        } else {
            d = *samples[rng() % samples.size()];
            for (int flips = 1 + static_cast<int>(rng() % 4); flips > 0; --flips) {
                d[rng() % d.size()] = static_cast<std::uint8_t>(rng());
            }
            // The new size is below the old one and may be zero, so empty datagrams and cuts
            // inside the header occur as well.
            if (rng() % 3 == 0) d.resize(rng() % d.size());
        }
        const auto m = Message::parse(d);
        static_cast<void>(parse_channel_data(d));
        if (!m) continue;
        ++parsed;
        // Every accessor is tried on every type present, whatever the type is meant to hold, so
        // values of unfitting sizes reach each of them.
        for (const Attribute& a : m->attributes()) {
            static_cast<void>(m->text(a.type));
            static_cast<void>(m->u32(a.type));
            static_cast<void>(m->xor_address(a.type));
        }
        static_cast<void>(m->error_code());
        static_cast<void>(m->unknown_required(known));
        static_cast<void>(m->check_integrity(key));
    }
    // If no datagram parsed, the accessors above would never have run and the test would prove
    // nothing about them.
    EXPECT_GT(parsed, 0);
}

}  // namespace
