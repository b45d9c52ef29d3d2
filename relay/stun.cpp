/*
 * Parses and builds STUN messages, and the channel data frames that share a connection with them,
 * as big-endian bytes. Parsing checks the header, walks the attributes once and keeps views into
 * the caller's bytes, so those bytes must outlive the message and whatever is read from it.
 * Building appends attributes to one buffer and rewrites the header's length after each. Integrity
 * and fingerprint cover everything written before them, so they are added last, in that order.
 * Both directions share the padding, mask, MAC and CRC helpers, so a change to one of these
 * changes what is sent and what is accepted alike.
 */
#include "relay/stun.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

#include <openssl/evp.h>

#include "relay/big_endian.hpp"

namespace tw::stun {
namespace {

constexpr std::uint32_t kFingerprintXor = 0x5354554E;
constexpr std::size_t kIntegritySize = 20;

// Reads do no bounds check of their own: callers make sure that `at + 1` lies inside the view, and
// `at + 3` for read32.
std::uint16_t read16(ByteView b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

std::uint32_t read32(ByteView b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
           (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]};
}

using relay::put16;
using relay::put32;

// Rounds up to a multiple of four by adding 3 and clearing the two low bits: 5 becomes 8, while 8
// stays 8.
constexpr std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

constexpr std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        // One step per bit, lowest first: a set bit shifted out folds the reflected polynomial
        // back in.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}
constexpr auto kCrcTable = make_crc_table();

// CRC-32 as in ISO 3309 / ITU-T V.42, which FINGERPRINT uses.
std::uint32_t crc32(ByteView data) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::uint8_t byte : data) c = kCrcTable[(c ^ byte) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// The bytes an XOR address is masked with: the cookie, then (IPv6) the
// transaction id.
std::array<std::uint8_t, 16> xor_mask(ByteView transaction_id) {
    std::array<std::uint8_t, 16> mask{};
    for (int i = 0; i < 4; ++i) mask[i] = static_cast<std::uint8_t>(kMagicCookie >> (24 - 8 * i));
    // Fills the last 12 of the 16 bytes, so a longer id would run past the mask.
    std::copy(transaction_id.begin(), transaction_id.end(), mask.begin() + 4);
    return mask;
}

std::string_view as_text(ByteView b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// HMAC-SHA1 over the message as it stood when MESSAGE-INTEGRITY was added:
// the bytes before the attribute, with the header's length counting up to
// and including it.
std::array<std::uint8_t, 20> integrity_mac(ByteView key, ByteView before) {
    Bytes copy(before.begin(), before.end());
    // With 8 bytes of attributes before it, `before` is 28 bytes and the length becomes 28 + 4 +
    // 20 - 20 = 32. It is written into a copy because a received header may also count a
    // FINGERPRINT that follows, which the MAC must not see.
    const std::size_t body = before.size() + 4 + kIntegritySize - kHeaderSize;
    copy[2] = static_cast<std::uint8_t>(body >> 8);
    copy[3] = static_cast<std::uint8_t>(body);
    return hmac_sha1(as_text(key), as_text(copy));
}

}  // namespace

Address Address::v4(std::uint32_t ip, std::uint16_t port) {
    Address a;
    a.ip[0] = static_cast<std::uint8_t>(ip >> 24);
    a.ip[1] = static_cast<std::uint8_t>(ip >> 16);
    a.ip[2] = static_cast<std::uint8_t>(ip >> 8);
    a.ip[3] = static_cast<std::uint8_t>(ip);
    a.port = port;
    return a;
}

std::uint32_t Address::v4_bits() const { return read32(ip, 0); }

// The class's two bits sit inside the method's: at bits 4 and 8, with the method's bits moved up
// around them. Method 1 with class 2 gives 0x0001 | 0x0100 = 0x0101.
std::uint16_t message_type(std::uint16_t method, Class cls) {
    const auto c = static_cast<std::uint16_t>(cls);
    return static_cast<std::uint16_t>((method & 0x000F) | ((method & 0x0070) << 1) |
                                      ((method & 0x0F80) << 2) | ((c & 1) << 4) |
                                      ((c & 2) << 7));
}

Result<Message> Message::parse(ByteView bytes) {
    if (bytes.size() < kHeaderSize) return fail("Truncated STUN header");
    const std::uint16_t type = read16(bytes, 0);
    if (type & 0xC000) return fail("Not a STUN message");
    if (read32(bytes, 4) != kMagicCookie) return fail("Wrong STUN magic cookie");
    const std::size_t length = read16(bytes, 2);
    if (length % 4 != 0) return fail("STUN length is not a multiple of four");
    // An exact match, so trailing bytes fail like missing ones. Bytes from a stream must first be
    // cut to one message, for which stream_frame_length gives the size.
    if (kHeaderSize + length != bytes.size()) return fail("STUN length disagrees with the message");

    Message m;
    m.bytes_ = bytes;
    // Undoes message_type: 0x0101 gives back method 1 here, and class 2 below from bit 8.
    m.method_ = static_cast<std::uint16_t>((type & 0x000F) | ((type & 0x00E0) >> 1) |
                                           ((type & 0x3E00) >> 2));
    m.cls_ = static_cast<Class>(((type >> 4) & 1) | ((type >> 7) & 2));
    std::copy_n(bytes.begin() + 8, m.transaction_id_.size(), m.transaction_id_.begin());

    std::size_t at = kHeaderSize;
    // Every length so far is a multiple of four, so a whole attribute header
    // always fits in what remains.
    while (at < bytes.size()) {
        const std::uint16_t attr_type = read16(bytes, at);
        const std::size_t attr_len = read16(bytes, at + 2);
        // Compares the padded size, as that is how far `at` moves: a value of 5 bytes needs 8.
        // This keeps `at` from passing the end, and the subtraction from wrapping on the next
        // round.
        if (padded(attr_len) > bytes.size() - at - 4) return fail("STUN attribute runs past the message");
        const ByteView value = bytes.subspan(at + 4, attr_len);
        if (attr_type == attr::fingerprint) {
            if (attr_len != 4) return fail("FINGERPRINT of the wrong size");
            if (at + 8 != bytes.size()) return fail("STUN attribute after FINGERPRINT");
            // The CRC covers all bytes before this attribute, including a header length that
            // already counts it, just as add_fingerprint computes it.
            if ((crc32(bytes.first(at)) ^ kFingerprintXor) != read32(value, 0)) {
                return fail("FINGERPRINT does not match");
            }
            m.has_fingerprint_ = true;
        } else if (attr_type == attr::message_integrity && !m.has_integrity()) {
            if (attr_len != kIntegritySize) return fail("MESSAGE-INTEGRITY of the wrong size");
            // Only the place is noted, since no key is known here: the MAC stays unchecked until
            // check_integrity is called.
            m.integrity_offset_ = at;
            m.attributes_.push_back({attr_type, value});
        } else if (!m.has_integrity()) {
            // Attributes after MESSAGE-INTEGRITY are dropped, because its MAC does not cover them;
            // only FINGERPRINT is still looked at there.
            m.attributes_.push_back({attr_type, value});
        }
        at += 4 + padded(attr_len);
    }
    return m;
}

// The first of several attributes of one type wins. The pointer leads into the message's own list.
const Attribute* Message::find(std::uint16_t type) const {
    for (const Attribute& a : attributes_) {
        if (a.type == type) return &a;
    }
    return nullptr;
}

std::optional<std::string_view> Message::text(std::uint16_t type) const {
    const Attribute* a = find(type);
    if (!a) return std::nullopt;
    return as_text(a->value);
}

std::optional<std::uint32_t> Message::u32(std::uint16_t type) const {
    const Attribute* a = find(type);
    // A value of the wrong size reads as if the attribute were absent.
    if (!a || a->value.size() != 4) return std::nullopt;
    return read32(a->value, 0);
}

std::optional<Address> Message::xor_address(std::uint16_t type) const {
    const Attribute* a = find(type);
    if (!a) return std::nullopt;
    return xor_address(*a);
}

std::optional<Address> Message::xor_address(const Attribute& attribute) const {
    const ByteView v = attribute.value;
    if (v.size() < 4) return std::nullopt;
    Address out;
    out.port = static_cast<std::uint16_t>(read16(v, 2) ^ (kMagicCookie >> 16));
    const auto mask = xor_mask(transaction_id_);
    std::size_t size = 0;
    // The family must agree with the size: 4 bytes of head plus 4 of address, or plus 16. Anything
    // else gives no address.
    if (v[1] == 0x01 && v.size() == 8) {
        size = 4;
    } else if (v[1] == 0x02 && v.size() == 20) {
        size = 16;
        out.ipv6 = true;
    } else {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < size; ++i) out.ip[i] = v[4 + i] ^ mask[i];
    return out;
}

std::optional<ErrorCode> Message::error_code() const {
    const Attribute* a = find(attr::error_code);
    if (!a || a->value.size() < 4) return std::nullopt;
    // The hundreds are in the low three bits of the third byte and the rest in the fourth: 4 and
    // 38 make 438. Results stay within 300 to 699.
    const int cls = a->value[2] & 0x07;
    const int number = a->value[3];
    if (cls < 3 || cls > 6 || number > 99) return std::nullopt;
    return ErrorCode{cls * 100 + number, as_text(a->value.subspan(4))};
}

// Types from 0x8000 up may be ignored by a receiver, so only lower ones are reported, each once.
// MESSAGE-INTEGRITY is in the list too, so `known` has to name it.
std::vector<std::uint16_t> Message::unknown_required(std::span<const std::uint16_t> known) const {
    std::vector<std::uint16_t> out;
    for (const Attribute& a : attributes_) {
        if (a.type >= 0x8000) continue;
        if (std::find(known.begin(), known.end(), a.type) != known.end()) continue;
        if (std::find(out.begin(), out.end(), a.type) == out.end()) out.push_back(a.type);
    }
    return out;
}

bool Message::check_integrity(ByteView key) const {
    if (!has_integrity()) return false;
    const auto mac = integrity_mac(key, bytes_.first(integrity_offset_));
    // Compared in constant time, so that the duration does not tell how many bytes matched. The 20
    // bytes are there, as parse checked the attribute's size.
    return constant_time_equal(as_text(mac),
                               as_text(bytes_.subspan(integrity_offset_ + 4, kIntegritySize)));
}

Builder::Builder(std::uint16_t method, Class cls, const TransactionId& id) : Builder(method, cls, id, Bytes()) {}

// Takes over a buffer so that its capacity can be used again; its old contents are discarded.
Builder::Builder(std::uint16_t method, Class cls, const TransactionId& id, Bytes storage) : bytes_(std::move(storage)) {
    bytes_.clear();
    bytes_.reserve(128);
    put16(bytes_, message_type(method, cls));
    put16(bytes_, 0);
    put32(bytes_, kMagicCookie);
    bytes_.insert(bytes_.end(), id.begin(), id.end());
}

void Builder::set_length(std::size_t body) {
    bytes_[2] = static_cast<std::uint8_t>(body >> 8);
    bytes_[3] = static_cast<std::uint8_t>(body);
}

Builder& Builder::add(std::uint16_t type, ByteView value) {
    put16(bytes_, type);
    // The field holds the size without padding and has 16 bits, so a value may be at most 65535
    // bytes.
    put16(bytes_, static_cast<std::uint16_t>(value.size()));
    bytes_.insert(bytes_.end(), value.begin(), value.end());
    // The header is 20 bytes, so padding the whole buffer pads this attribute: after a first value
    // of 5 bytes, 29 becomes 32 and the header's length 12.
    bytes_.resize(padded(bytes_.size()), 0);
    set_length(bytes_.size() - kHeaderSize);
    return *this;
}

Builder& Builder::add_text(std::uint16_t type, std::string_view value) {
    return add(type, ByteView(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
}

Builder& Builder::add_u32(std::uint16_t type, std::uint32_t value) {
    const std::uint8_t v[4] = {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                               static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    return add(type, v);
}

Builder& Builder::add_xor_address(std::uint16_t type, const Address& address) {
    const auto port = static_cast<std::uint16_t>(address.port ^ (kMagicCookie >> 16));
    std::array<std::uint8_t, 20> v{0, static_cast<std::uint8_t>(address.ipv6 ? 0x02 : 0x01),
                                   static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
    // The transaction id is read back from bytes 8 to 19 of the header the constructor wrote.
    const auto mask = xor_mask(ByteView(bytes_).subspan(8, 12));
    const std::size_t size = address.ipv6 ? 16 : 4;
    for (std::size_t i = 0; i < size; ++i) v[4 + i] = address.ip[i] ^ mask[i];
    return add(type, ByteView(v.data(), 4 + size));
}

Builder& Builder::add_error_code(int code, std::string_view reason) {
    Bytes v{0, 0, static_cast<std::uint8_t>(code / 100), static_cast<std::uint8_t>(code % 100)};
    v.insert(v.end(), reason.begin(), reason.end());
    return add(attr::error_code, v);
}

Builder& Builder::add_unknown_attributes(std::span<const std::uint16_t> types) {
    Bytes v;
    for (std::uint16_t t : types) put16(v, t);
    return add(attr::unknown_attributes, v);
}

// The MAC is taken before the attribute is appended, under the length that add then sets.
// Attributes added later, other than FINGERPRINT, would be ignored by parse.
Builder& Builder::add_integrity(ByteView key) {
    const auto mac = integrity_mac(key, bytes_);
    return add(attr::message_integrity, mac);
}

Builder& Builder::add_fingerprint() {
    // The length must already count the FINGERPRINT it is computed under.
    set_length(bytes_.size() + 8 - kHeaderSize);
    // Adding the attribute sets the same length again, so the CRC stays true: 48 bytes give 48 + 8
    // - 20 = 36 before, and 56 - 20 = 36 after. Nothing may follow it, or parse refuses the
    // message.
    return add_u32(attr::fingerprint, crc32(bytes_) ^ kFingerprintXor);
}

LongTermKey long_term_key(std::string_view username, std::string_view realm,
                          std::string_view password) {
    std::string input;
    input.reserve(username.size() + realm.size() + password.size() + 2);
    input.append(username).append(":").append(realm).append(":").append(password);
    LongTermKey key{};
    unsigned int size = 0;
    if (EVP_Digest(input.data(), input.size(), key.data(), &size, EVP_md5(), nullptr) != 1 ||
        size != key.size()) {
        // MD5 is part of OpenSSL's default provider; without it no long-term
        // credential can be checked at all.
        std::abort();
    }
    return key;
}

// Looks at the top two bits only, 01 for channel data and 00 for STUN; parse_channel_data checks
// the rest.
bool looks_like_channel_data(ByteView bytes) {
    return !bytes.empty() && (bytes[0] & 0xC0) == 0x40;
}

std::optional<ChannelData> parse_channel_data(ByteView bytes) {
    if (bytes.size() < 4) return std::nullopt;
    const std::uint16_t channel = read16(bytes, 0);
    if (!is_channel_number(channel)) return std::nullopt;
    const std::size_t length = read16(bytes, 2);
    // Bytes beyond the length are allowed and left out of the payload, as a frame may carry
    // padding.
    if (length > bytes.size() - 4) return std::nullopt;
    return ChannelData{channel, bytes.subspan(4, length)};
}

Bytes build_channel_data(std::uint16_t channel, ByteView payload, bool padded_frame) {
    Bytes out;
    build_channel_data(out, channel, payload, padded_frame);
    return out;
}

// `payload` must not point into `out`, which is cleared before the payload is copied.
void build_channel_data(Bytes& out, std::uint16_t channel, ByteView payload, bool padded_frame) {
    out.clear();
    out.reserve(4 + padded(payload.size()));
    put16(out, channel);
    put16(out, static_cast<std::uint16_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    if (padded_frame) out.resize(padded(out.size()), 0);
}

// Tells from a frame's first four bytes how many bytes it takes in a stream, header and padding
// included. Both kinds keep their length in bytes 2 and 3.
std::optional<std::size_t> stream_frame_length(std::span<const std::uint8_t, 4> head) {
    const std::size_t length = read16(head, 2);
    switch (head[0] & 0xC0) {
        case 0x00:
            if (length % 4 != 0) return std::nullopt;
            return kHeaderSize + length;
        case 0x40:
            // Padding is not in the length field but does take up the stream: a length of 5 means
            // 4 + 8 = 12 bytes.
            return 4 + padded(length);
        default:
            return std::nullopt;
    }
}

}  // namespace tw::stun
