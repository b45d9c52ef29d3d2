#pragma once
// The STUN message codec of the relay (STUN with the TURN attributes), and the
// ChannelData frames that share its sockets. Parsing never trusts a length it
// has not checked against the bytes at hand: every datagram is outside input.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/crypto.hpp"
#include "base/error.hpp"

namespace tw::stun {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;

using TransactionId = std::array<std::uint8_t, 12>;
using ByteView = std::span<const std::uint8_t>;
// MD5 of "username:realm:password", the long-term credential's HMAC key.
using LongTermKey = std::array<std::uint8_t, 16>;

enum class Class : std::uint8_t { request = 0, indication = 1, success = 2, error = 3 };

namespace method {
inline constexpr std::uint16_t binding = 0x001;
inline constexpr std::uint16_t allocate = 0x003;
inline constexpr std::uint16_t refresh = 0x004;
inline constexpr std::uint16_t send = 0x006;
inline constexpr std::uint16_t data = 0x007;
inline constexpr std::uint16_t create_permission = 0x008;
inline constexpr std::uint16_t channel_bind = 0x009;
// TCP peer connections (RFC 6062), which the relay refuses.
inline constexpr std::uint16_t connect = 0x00A;
inline constexpr std::uint16_t connection_bind = 0x00B;
}  // namespace method

namespace attr {
inline constexpr std::uint16_t mapped_address = 0x0001;
inline constexpr std::uint16_t username = 0x0006;
inline constexpr std::uint16_t message_integrity = 0x0008;
inline constexpr std::uint16_t error_code = 0x0009;
inline constexpr std::uint16_t unknown_attributes = 0x000A;
inline constexpr std::uint16_t channel_number = 0x000C;
inline constexpr std::uint16_t lifetime = 0x000D;
inline constexpr std::uint16_t xor_peer_address = 0x0012;
inline constexpr std::uint16_t data = 0x0013;
inline constexpr std::uint16_t realm = 0x0014;
inline constexpr std::uint16_t nonce = 0x0015;
inline constexpr std::uint16_t xor_relayed_address = 0x0016;
inline constexpr std::uint16_t requested_address_family = 0x0017;
inline constexpr std::uint16_t even_port = 0x0018;
inline constexpr std::uint16_t requested_transport = 0x0019;
inline constexpr std::uint16_t dont_fragment = 0x001A;
inline constexpr std::uint16_t message_integrity_sha256 = 0x001C;
inline constexpr std::uint16_t xor_mapped_address = 0x0020;
inline constexpr std::uint16_t reservation_token = 0x0022;
inline constexpr std::uint16_t connection_id = 0x002A;
inline constexpr std::uint16_t software = 0x8022;
inline constexpr std::uint16_t fingerprint = 0x8028;
}  // namespace attr

// A transport address. IPv4 addresses use the first four bytes.
struct Address {
    std::array<std::uint8_t, 16> ip{};
    bool ipv6 = false;
    std::uint16_t port = 0;

    static Address v4(std::uint32_t ip, std::uint16_t port);
    std::uint32_t v4_bits() const;
    bool operator==(const Address&) const = default;
};

struct Attribute {
    std::uint16_t type = 0;
    ByteView value;
};

struct ErrorCode {
    int code = 0;
    std::string_view reason;
};

std::uint16_t message_type(std::uint16_t method, Class cls);

// A checked view of one STUN message. It borrows the bytes it was parsed
// from, which must outlive it.
class Message {
public:
    // Refuses anything that is not one whole, well-formed message: a short
    // or misaligned header, a wrong cookie, a length that disagrees with the
    // bytes, an attribute that runs past the end, a MESSAGE-INTEGRITY or
    // FINGERPRINT of the wrong size, anything after FINGERPRINT, and a
    // FINGERPRINT that does not match. Attributes after MESSAGE-INTEGRITY
    // other than FINGERPRINT are dropped, as the protocol tells receivers.
    static Result<Message> parse(ByteView bytes);

    std::uint16_t method() const { return method_; }
    Class cls() const { return cls_; }
    const TransactionId& transaction_id() const { return transaction_id_; }
    const std::vector<Attribute>& attributes() const { return attributes_; }
    bool has_fingerprint() const { return has_fingerprint_; }

    // The first attribute of the type, if any.
    const Attribute* find(std::uint16_t type) const;
    std::optional<std::string_view> text(std::uint16_t type) const;
    // A 4-byte attribute as a number (LIFETIME, REQUESTED-TRANSPORT, ...).
    std::optional<std::uint32_t> u32(std::uint16_t type) const;
    std::optional<Address> xor_address(std::uint16_t type) const;
    // One XOR address attribute of this message (a request may carry several).
    std::optional<Address> xor_address(const Attribute& attribute) const;
    std::optional<ErrorCode> error_code() const;
    // The comprehension-required attribute types (below 0x8000) that are not
    // in `known`, for a 420 answer.
    std::vector<std::uint16_t> unknown_required(std::span<const std::uint16_t> known) const;

    bool has_integrity() const { return integrity_offset_ != 0; }
    // MESSAGE-INTEGRITY checked with the key, in constant time; false when
    // the message has none.
    bool check_integrity(ByteView key) const;

private:
    ByteView bytes_;
    std::uint16_t method_ = 0;
    Class cls_ = Class::request;
    TransactionId transaction_id_{};
    std::vector<Attribute> attributes_;
    std::size_t integrity_offset_ = 0;
    bool has_fingerprint_ = false;
};

// Builds one message; the header's length follows every addition.
class Builder {
public:
    Builder(std::uint16_t method, Class cls, const TransactionId& id);
    // Builds into `storage`, whose capacity is reused: a relay building a
    // message for every packet hands the same buffer back each time.
    Builder(std::uint16_t method, Class cls, const TransactionId& id, Bytes storage);

    Builder& add(std::uint16_t type, ByteView value);
    Builder& add_text(std::uint16_t type, std::string_view value);
    Builder& add_u32(std::uint16_t type, std::uint32_t value);
    Builder& add_xor_address(std::uint16_t type, const Address& address);
    Builder& add_error_code(int code, std::string_view reason);
    Builder& add_unknown_attributes(std::span<const std::uint16_t> types);
    // MESSAGE-INTEGRITY over everything added so far.
    Builder& add_integrity(ByteView key);
    // FINGERPRINT; it must come last.
    Builder& add_fingerprint();

    const Bytes& bytes() const { return bytes_; }
    Bytes take() { return std::move(bytes_); }

private:
    void set_length(std::size_t body);
    Bytes bytes_;
};

LongTermKey long_term_key(std::string_view username, std::string_view realm,
                          std::string_view password);

// Whether a datagram or frame starts like a ChannelData message (first two
// bits 01) rather than STUN (00).
bool looks_like_channel_data(ByteView bytes);

struct ChannelData {
    std::uint16_t channel = 0;
    ByteView payload;
};

// The channel numbers a client may bind: 0x4000..0x7FFF, every number whose
// first bits are 01. RFC 8656 narrowed the range to 0x4FFF, but clients
// written to RFC 5766 (coturn's among them) pick from all of it, and nothing
// else on the relay's ports starts with those bits.
inline constexpr bool is_channel_number(std::uint16_t number) { return number >= 0x4000 && number <= 0x7FFF; }

// A ChannelData message with a channel number a client may bind whose
// declared length fits the bytes; trailing padding is allowed.
std::optional<ChannelData> parse_channel_data(ByteView bytes);
// Padded to a multiple of four when it goes on a stream.
Bytes build_channel_data(std::uint16_t channel, ByteView payload, bool padded);
// The same into `out`, replacing what it held.
void build_channel_data(Bytes& out, std::uint16_t channel, ByteView payload, bool padded);

// On a TCP or TLS stream: the whole length of the frame whose first four
// bytes these are (a STUN message, or a ChannelData message with its
// padding); nothing when they start neither.
std::optional<std::size_t> stream_frame_length(std::span<const std::uint8_t, 4> head);

}  // namespace tw::stun
