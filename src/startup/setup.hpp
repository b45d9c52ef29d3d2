#pragma once

#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace tw {

class Runtime;

inline constexpr const char* kDevelopmentIssuer = "http://127.0.0.1:8787";
inline constexpr const char* kProductionIssuer = TESSELLWIND_PRODUCTION_ISSUER;
// The issuer's key set is a small document; anything larger is refused.
inline constexpr std::uint64_t kKeySetLimit = 16384;

// `setup`: creates a new community's configuration and one-time owner code
// beside it, or leaves an existing configuration untouched.
boost::asio::awaitable<Result<void>> setup_community(Runtime& runtime, std::filesystem::path config_path,
                                                     std::string name, std::string issuer);

// The community name rule: at least one non-white-space character and at
// most 60 characters.
bool is_valid_community_name(std::string_view name);

}  // namespace tw
