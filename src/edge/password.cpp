#include "edge/password.hpp"

#include <argon2.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/crypto.hpp"
#include "base/encoding.hpp"

namespace tw {

namespace {

constexpr std::uint32_t kMemoryKiB = 19'456;
constexpr std::uint32_t kPasses = 2;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
// Bounds on what a stored string may ask of this machine.
constexpr std::uint32_t kMaxMemoryKiB = 1u << 20;
constexpr std::uint32_t kMaxPasses = 64;
constexpr std::uint32_t kMaxLanes = 16;
constexpr std::size_t kMaxHashBytes = 1024;

std::string unpadded_base64(const Bytes& bytes) {
    std::string text = base64_encode(bytes.data(), bytes.size());
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

std::optional<Bytes> decode_unpadded(std::string_view text) {
    if (text.empty() || text.find('=') != std::string_view::npos || text.size() % 4 == 1) return std::nullopt;
    std::string padded(text);
    padded.append((4 - padded.size() % 4) % 4, '=');
    return base64_decode(padded);
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const auto end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

std::optional<std::uint32_t> number_after(std::string_view text, std::string_view prefix) {
    if (!text.starts_with(prefix)) return std::nullopt;
    text.remove_prefix(prefix.size());
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

struct PhcParameters {
    argon2_type type;
    std::uint32_t version;
    std::uint32_t memory;
    std::uint32_t passes;
    std::uint32_t lanes;
    Bytes salt;
    Bytes hash;
};

// Nullopt when the parts are there but cannot be used.
std::optional<PhcParameters> read_parameters(argon2_type type, std::optional<std::string_view> version_part,
                                             std::string_view params, std::string_view salt, std::string_view hash) {
    PhcParameters out{type, ARGON2_VERSION_13, 0, 0, 0, {}, {}};
    if (version_part) {
        auto v = number_after(*version_part, "v=");
        if (!v || (*v != ARGON2_VERSION_10 && *v != ARGON2_VERSION_13)) return std::nullopt;
        out.version = *v;
    }
    auto fields = split(params, ',');
    if (fields.size() != 3) return std::nullopt;
    auto m = number_after(fields[0], "m=");
    auto t = number_after(fields[1], "t=");
    auto p = number_after(fields[2], "p=");
    if (!m || !t || !p || *m > kMaxMemoryKiB || *t > kMaxPasses || *p == 0 || *p > kMaxLanes) return std::nullopt;
    out.memory = *m;
    out.passes = *t;
    out.lanes = *p;
    auto salt_bytes = decode_unpadded(salt);
    auto hash_bytes = decode_unpadded(hash);
    if (!salt_bytes || !hash_bytes || hash_bytes->size() > kMaxHashBytes) return std::nullopt;
    out.salt = std::move(*salt_bytes);
    out.hash = std::move(*hash_bytes);
    return out;
}

}  // namespace

Result<std::string> hash_server_password(std::string_view password) {
    Bytes salt = random_bytes(kSaltBytes);
    Bytes hash(kHashBytes);
    const int rc = argon2_hash(kPasses, kMemoryKiB, kLanes, password.data(), password.size(), salt.data(), salt.size(),
                               hash.data(), hash.size(), nullptr, 0, Argon2_id, ARGON2_VERSION_13);
    if (rc != ARGON2_OK) return fail("Password hashing failed");
    return "$argon2id$v=19$m=" + std::to_string(kMemoryKiB) + ",t=" + std::to_string(kPasses) +
           ",p=" + std::to_string(kLanes) + "$" + unpadded_base64(salt) + "$" + unpadded_base64(hash);
}

Result<PasswordVerdict> verify_server_password(std::string_view password, std::string_view stored) {
    // "$argon2id$v=19$m=..,t=..,p=..$salt$hash", the version part optional.
    auto parts = split(stored, '$');
    if (parts.size() != 5 && parts.size() != 6) return fail("Invalid password configuration");
    if (!parts[0].empty()) return fail("Invalid password configuration");
    argon2_type type;
    if (parts[1] == "argon2id") type = Argon2_id;
    else if (parts[1] == "argon2i") type = Argon2_i;
    else if (parts[1] == "argon2d") type = Argon2_d;
    else return fail("Invalid password configuration");
    const bool versioned = parts.size() == 6;
    const std::size_t p = versioned ? 3 : 2;
    auto parameters = read_parameters(type, versioned ? std::optional(parts[2]) : std::nullopt, parts[p],
                                      parts[p + 1], parts[p + 2]);
    if (!parameters) return PasswordVerdict::mismatch;
    Bytes computed(parameters->hash.size());
    const int rc = argon2_hash(parameters->passes, parameters->memory, parameters->lanes, password.data(),
                               password.size(), parameters->salt.data(), parameters->salt.size(), computed.data(),
                               computed.size(), nullptr, 0, parameters->type, parameters->version);
    if (rc != ARGON2_OK) return PasswordVerdict::mismatch;
    const std::string_view a(reinterpret_cast<const char*>(computed.data()), computed.size());
    const std::string_view b(reinterpret_cast<const char*>(parameters->hash.data()), parameters->hash.size());
    return constant_time_equal(a, b) ? PasswordVerdict::match : PasswordVerdict::mismatch;
}

}  // namespace tw
