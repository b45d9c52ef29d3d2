#include "startup/config.hpp"

#include "platform/fs.hpp"

namespace tw {

namespace {

// The configuration file itself is capped: anything larger is not ours.
constexpr std::uint64_t kMaxConfigBytes = 1 << 20;

}  // namespace

std::filesystem::path legacy_store_path(const std::filesystem::path& config_path) {
    const auto name = config_path.filename();
    if (name.empty() || name == "." || name == "..") return config_path / "community.enc";
    return config_path.parent_path() / "community.enc";
}

std::filesystem::path instance_lock_path(const std::filesystem::path& config_path) {
    return legacy_store_path(config_path).replace_extension("lock");
}

std::filesystem::path setup_code_path(const std::filesystem::path& config_path) {
    return config_path.parent_path() / "setup-code.txt";
}

Result<void> write_new_config(const std::filesystem::path& path, const Json& config, bool& created) {
    return write_new_file(path, json_file_text(config), 0600, created);
}

Result<Json> read_config_document(const std::filesystem::path& path) {
    auto text = read_file_limited(path, kMaxConfigBytes);
    if (!text) return std::unexpected(text.error());
    return parse_json(*text, JsonLimits{kMaxConfigBytes, 64});
}

}  // namespace tw
