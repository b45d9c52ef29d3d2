#pragma once
// Signed release manifests: the release key file, the signed envelope and
// its strict Ed25519 check, the manifest's checks against this installation
// and the manifest's written-out form. Nothing here touches the network or
// writes a file.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/crypto.hpp"
#include "base/error.hpp"

namespace tw {

// The envelope and the manifest it carries are both bounded by this.
inline constexpr std::size_t kManifestByteLimit = 32768;
inline constexpr std::uint64_t kMaxReleaseBinarySize = 209715200;

struct Manifest {
    std::uint32_t schema = 0;
    std::string version;
    std::string target;
    std::uint32_t store_format = 0;
    std::uint64_t sequence = 0;
    std::int64_t expires_at = 0;
    std::string url;
    std::string sha256;
    std::uint64_t size = 0;

    bool operator==(const Manifest&) const = default;
};

// The key file's hexadecimal text, trimmed of Unicode white space and
// decoded. Its length is checked when the envelope is opened.
Result<Bytes> read_release_key(const std::filesystem::path& path);

// Reads the envelope strictly, verifies its Ed25519 signature over the
// decoded payload with `key` (strict form: canonical S, no small-order R or
// key) and only then reads the payload as a manifest.
Result<Manifest> open_signed_manifest(std::string_view envelope, const Bytes& key);

// The strict reading of one manifest's JSON bytes.
Result<Manifest> parse_manifest(std::string_view json);

// Checks the fields in a fixed order against this installation; the result
// is the binary's file name.
Result<std::string> check_manifest(const Manifest& manifest, std::string_view target,
                                   std::uint64_t minimum_sequence, std::int64_t now_unix);

// "tessellwind-server.exe" or "tessellwind-server" for a known target.
Result<std::string> release_binary_name(std::string_view target);

// Two-space pretty JSON, keys in the record's field order, no final newline.
std::string manifest_to_json(const Manifest& manifest);

}  // namespace tw
