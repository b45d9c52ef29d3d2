#include "startup/setup.hpp"

#include <cstdio>
#include <iostream>

#include "base/blocking_pool.hpp"
#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "edge/download.hpp"
#include "platform/fs.hpp"
#include "startup/config.hpp"

namespace tw {

namespace {

constexpr std::size_t kMaxNameChars = 60;
constexpr std::size_t kStorageKeyBytes = 32;
constexpr std::size_t kOwnerCodeBytes = 24;

// The one P-256 public key of the issuer's key set.
Result<Json> platform_key_from(const Json& key_set) {
    if (!key_set.is_object()) return fail("Invalid platform verification keys");
    auto keys = key_set.find("keys");
    if (keys == key_set.end() || !keys->is_array()) return fail("Invalid platform verification keys");
    if (keys->size() != 1) return fail("Unexpected platform key");
    const Json& key = (*keys)[0];
    auto is_text = [&](const char* member, const char* expected) {
        if (!key.is_object()) return false;
        auto it = key.find(member);
        return it != key.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
    };
    // A private key in a public key set means the issuer is leaking it: never
    // store it.
    if (!is_text("kty", "EC") || !is_text("crv", "P-256") || key.contains("d")) return fail("Unexpected platform key");
    return key;
}

std::filesystem::path directory_of(const std::filesystem::path& p) { return p.parent_path(); }

// Generates the community's secrets and writes the owner code file and the
// configuration.
Result<void> write_community_files(const std::filesystem::path& config_path, const std::string& name,
                                   const std::string& issuer, const Json& platform_key) {
    const Bytes storage_key = random_bytes(kStorageKeyBytes);
    const Bytes owner_code_bytes = random_bytes(kOwnerCodeBytes);
    const std::string owner_code = base64url_encode(owner_code_bytes.data(), owner_code_bytes.size());
    const Json config = {
        {"id", new_uuid_v4()},
        {"issuer", issuer},
        {"name", name},
        {"publicJwk", platform_key},
        {"relay", {{"enabled", true}}},
        {"setupHash", sha256_hex(owner_code)},
        {"storageKey", base64_encode(storage_key.data(), storage_key.size())},
    };

    const auto code_path = setup_code_path(config_path);
    bool code_created = false;
    if (auto written = write_new_file(code_path, owner_code + "\n", 0600, code_created); !written)
        return std::unexpected(written.error());

    bool config_created = false;
    if (auto written = write_new_config(config_path, config, config_created); !written) {
        std::error_code ec;
        std::filesystem::remove(code_path, ec);
        if (config_created) std::filesystem::remove(config_path, ec);
        return std::unexpected(written.error());
    }

    std::cout << "Community " << config["id"].get<std::string>() << " configured. Owner code file: "
              << code_path.string() << "\n"
              << std::flush;
    return {};
}

}  // namespace

bool is_valid_community_name(std::string_view name) {
    if (!is_valid_utf8(name)) return false;
    if (trim_unicode(name).empty()) return false;
    return count_scalars(name) <= kMaxNameChars;
}

boost::asio::awaitable<Result<void>> setup_community(Runtime& runtime, std::filesystem::path config_path,
                                                     std::string name, std::string issuer) {
    if (issuer != kProductionIssuer && issuer != kDevelopmentIssuer) co_return fail("Unsupported platform issuer");
    if (!is_valid_community_name(name)) co_return fail("Invalid community name");

    // Anything at the configuration path, even a directory, is kept as it is.
    std::error_code ec;
    const auto existing = std::filesystem::status(config_path, ec);
    if (!ec && existing.type() != std::filesystem::file_type::not_found) {
        std::cout << "Existing configuration preserved\n" << std::flush;
        co_return Result<void>{};
    }

    if (config_path.empty() || (config_path.has_root_path() && config_path.relative_path().empty()))
        co_return fail("Missing configuration directory");
    const auto directory = directory_of(config_path);
    if (!directory.empty()) {
        std::filesystem::create_directories(directory, ec);
        if (ec) co_return fail(system_error_text(ec.value()));
    }

    const std::string url = issuer + "/.well-known/jwks.json";
    // A named job: g++ 12 destroys a capturing lambda written inside the
    // co_await expression twice.
    auto fetch = [url] { return download_with_limit(DownloadRequest{url, kKeySetLimit, std::chrono::seconds(15)}); };
    auto body = co_await run_blocking(runtime.blocking(), std::move(fetch));
    if (!body) co_return std::unexpected(body.error());
    auto key_set = parse_json(*body, JsonLimits{kKeySetLimit, 64});
    if (!key_set) co_return std::unexpected(key_set.error());
    auto platform_key = platform_key_from(*key_set);
    if (!platform_key) co_return std::unexpected(platform_key.error());

    co_return write_community_files(config_path, name, issuer, *platform_key);
}

}  // namespace tw
