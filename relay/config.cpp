/*
 * Turns the relay's start-up input into typed settings and answers questions about the addresses
 * it deals with. Decoding settles only the JSON kinds and integer widths, while the value limits
 * are a separate check, so a caller needs decode_config first and check_config on its result.
 * Address tests first reduce IPv4-mapped IPv6 to plain IPv4, so both spellings get the same
 * answer. The environment settings are read apart from the JSON line, through a lookup passed in,
 * and nothing here keeps state between calls.
 */
#include "relay/config.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <thread>

#include "base/json.hpp"

namespace tw::relay {
namespace {

Error undecodable() { return Error("Invalid relay startup configuration"); }

// The value under `key`, or nothing when it is absent or null.
const Json* present(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// Like the two readers below, leaves out untouched when the key is absent or null, so the default
// in Config stands.
Result<void> read_text(const Json& object, const char* key, std::string& out) {
    const Json* v = present(object, key);
    if (!v) return {};
    if (!v->is_string()) return std::unexpected(undecodable());
    out = v->get<std::string>();
    return {};
}

Result<void> read_bool(const Json& object, const char* key, bool& out) {
    const Json* v = present(object, key);
    if (!v) return {};
    if (!v->is_boolean()) return std::unexpected(undecodable());
    out = v->get<bool>();
    return {};
}

// The bounds come from the field's own type: 65536 is refused for the 16-bit minPort but decodes
// for the 64-bit port, which check_config then rejects.
template <class Int>
Result<void> read_int(const Json& object, const char* key, Int& out) {
    const Json* v = present(object, key);
    if (!v) return {};
    if (v->is_number_unsigned()) {
        const auto n = v->get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return std::unexpected(undecodable());
        out = static_cast<Int>(n);
        return {};
    }
    // The parser stores non-negative integers as unsigned, so this branch meets the negative ones.
    // For an unsigned field the minimum is 0 and each of them is refused.
    if (v->is_number_integer()) {
        const auto n = v->get<std::int64_t>();
        if (n < static_cast<std::int64_t>(std::numeric_limits<Int>::min())) return std::unexpected(undecodable());
        out = static_cast<Int>(n);
        return {};
    }
    // Fractional numbers end up here too, even 1.0, since the parser keeps them as floating point.
    return std::unexpected(undecodable());
}

// The leading bits of prefix are what count; bytes not listed in the tables are zero. An IPv4
// entry must keep bits at 32 or less, because in_range is then given only four bytes.
struct Range {
    std::array<std::uint8_t, 16> prefix;
    int bits;
};

bool in_range(const std::uint8_t* ip, const Range& r) {
    for (int i = 0; i < r.bits; ++i) {
        const int byte = i / 8;
        const int mask = 0x80 >> (i % 8);
        if ((ip[byte] & mask) != (r.prefix[byte] & mask)) return false;
    }
    return true;
}

// The IANA special-purpose registries, IPv4 and IPv6.
const Range kSpecialV4[] = {
    {{0}, 8},          {{10}, 8},          {{100, 64}, 10},    {{127}, 8},        {{169, 254}, 16},
    {{172, 16}, 12},   {{192, 0, 0}, 24},  {{192, 0, 2}, 24},  {{192, 168}, 16},  {{198, 18}, 15},
    {{198, 51, 100}, 24}, {{203, 0, 113}, 24}, {{224}, 4},     {{240}, 4},
};
const Range kSpecialV6[] = {
    {{0}, 96},
    {{0x00, 0x64, 0xff, 0x9b}, 96},
    {{0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48},
    {{0x01, 0x00}, 64},
    {{0x20, 0x01}, 23},
    {{0x20, 0x01, 0x0d, 0xb8}, 32},
    {{0x20, 0x02}, 16},
    {{0xfc}, 7},
    {{0xfe, 0x80}, 10},
    {{0xff}, 8},
};

// The IPv4 address inside an IPv4 or IPv4-mapped IPv6 address.
std::optional<std::array<std::uint8_t, 4>> as_v4(const stun::Address& a) {
    if (!a.ipv6) return std::array<std::uint8_t, 4>{a.ip[0], a.ip[1], a.ip[2], a.ip[3]};
    for (int i = 0; i < 10; ++i) {
        if (a.ip[i] != 0) return std::nullopt;
    }
    if (a.ip[10] != 0xff || a.ip[11] != 0xff) return std::nullopt;
    return std::array<std::uint8_t, 4>{a.ip[12], a.ip[13], a.ip[14], a.ip[15]};
}

}  // namespace

Result<Config> decode_config(std::string_view line) {
    auto parsed = parse_json(line, {.max_bytes = kMaxConfigLine, .max_depth = 8});
    if (!parsed || !parsed->is_object()) return std::unexpected(undecodable());
    const Json& o = *parsed;
    Config c;
    // The braced list runs every reader, left to right, before the loop looks at the first result.
    // A failure discards the partly filled Config. Keys not named here are ignored.
    for (auto r : {read_text(o, "secret", c.secret), read_int(o, "port", c.port),
                   read_text(o, "publicIP", c.public_ip), read_text(o, "bind", c.bind),
                   read_int(o, "minPort", c.min_port), read_int(o, "maxPort", c.max_port),
                   read_int(o, "maxMbps", c.max_mbps), read_text(o, "certificate", c.certificate),
                   read_text(o, "privateKey", c.private_key), read_text(o, "hostname", c.hostname),
                   read_bool(o, "development", c.development), read_bool(o, "sfu", c.sfu)}) {
        if (!r) return std::unexpected(r.error());
    }
    return c;
}

Result<void> check_config(const Config& c) {
    // The relay port range must hold at least two ports, and its top is at most 65534.
    if (c.secret.size() < 32 || c.port < 1024 || c.port > 65533 || c.min_port < 1024 ||
        c.max_port <= c.min_port || c.max_port == 65535 || c.max_mbps < 1 || c.max_mbps > 10000) {
        return fail("Invalid relay configuration");
    }
    // Only the form is checked and the parsed value dropped. An absent bind is an empty string and
    // fails here.
    if (!parse_ipv4(c.bind)) return fail("An IPv4 bind address is required");
    return {};
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
    std::uint32_t ip = 0;
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (p == end || *p != '.') return std::nullopt;
            ++p;
        }
        // Leading zeros are refused: some readers take them as octal.
        if (end - p > 1 && *p == '0' && p[1] >= '0' && p[1] <= '9') return std::nullopt;
        unsigned value = 0;
        // from_chars takes no leading space or sign, and an empty part such as the end of "1.2.3."
        // is an error.
        const auto [next, ec] = std::from_chars(p, end, value);
        if (ec != std::errc() || next == p || next - p > 3 || value > 255) return std::nullopt;
        ip = (ip << 8) | value;
        p = next;
    }
    if (p != end) return std::nullopt;
    return ip;
}

std::string format_ipv4(std::uint32_t ip) {
    return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xff) + "." +
           std::to_string((ip >> 8) & 0xff) + "." + std::to_string(ip & 0xff);
}

bool is_public(const stun::Address& address) {
    if (const auto v4 = as_v4(address)) {
        for (const Range& r : kSpecialV4) {
            if (in_range(v4->data(), r)) return false;
        }
        return true;
    }
    for (const Range& r : kSpecialV6) {
        if (in_range(address.ip.data(), r)) return false;
    }
    return true;
}

std::optional<HostPort> parse_host_port(std::string_view text) {
    HostPort result{std::string(text), kStunPort};
    // Splitting at the last colon leaves any earlier one in the host, where the character check
    // refuses it. So "::1" and "a:1:2" give nothing, as does "host:" with its empty port.
    if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
        const std::string_view port = text.substr(colon + 1);
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
            return std::nullopt;
        result.host.assign(text.substr(0, colon));
        result.port = static_cast<std::uint16_t>(value);
    }
    const std::string& host = result.host;
    if (host.empty() || host.size() > 253 || host.front() == '-' || host.front() == '.') return std::nullopt;
    for (const unsigned char c : host) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                             c == '.';
        if (!allowed) return std::nullopt;
    }
    return result;
}

Result<unsigned> relay_threads(const EnvLookup& env) {
    const auto value = env(kThreadsVariable);
    // hardware_concurrency may return 0 when the count is unknown; the clamp makes that one
    // thread.
    if (!value) return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads);
    unsigned count = 0;
    const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), count);
    // The whole value must be digits, so "4x" and a variable set to an empty string are errors.
    if (value->empty() || ec != std::errc() || end != value->data() + value->size() || count < 1 || count > kMaxThreads) {
        return fail(std::string(kThreadsVariable) + " must be a whole number from 1 to " + std::to_string(kMaxThreads));
    }
    return count;
}

unsigned turn_threads(unsigned threads, const EnvLookup& env) {
    // Only the variable's presence matters here, as relay_threads has already read its value. With
    // 16 processors TURN gets 4 threads when it is unset, but all 16 when it is set to 16.
    return env(kThreadsVariable) ? threads : std::min(threads, kDefaultTurnThreads);
}

DiscoverySettings discovery_settings(const EnvLookup& env) {
    DiscoverySettings settings;
    // value_or replaces only an unset variable; a malformed one still reaches the parser and
    // leaves the setting empty.
    settings.stun_server = parse_host_port(env(kStunServerVariable).value_or(kDefaultStunServer));
    if (const auto probe = parse_host_port(env(kRouteProbeVariable).value_or(kDefaultRouteProbe))) {
        // A host name passes parse_host_port but not parse_ipv4, so route_probe then stays empty.
        if (const auto ip = parse_ipv4(probe->host)) settings.route_probe = stun::Address::v4(*ip, probe->port);
    }
    return settings;
}

// Any 127.x.x.x address counts, mapped or plain, but in IPv6 only ::1 does.
bool is_loopback(const stun::Address& address) {
    if (const auto v4 = as_v4(address)) return (*v4)[0] == 127;
    for (int i = 0; i < 15; ++i) {
        if (address.ip[i] != 0) return false;
    }
    return address.ip[15] == 1;
}

}  // namespace tw::relay
