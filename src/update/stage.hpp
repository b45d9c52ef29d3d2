#pragma once
// The stage-update command: fetch a signed release manifest, verify it,
// stream the release binary with its size and digest checked, and leave the
// binary, the verified manifest and the envelope in a new directory.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "platform/env.hpp"
#include "update/release.hpp"

namespace tw {

struct StageRequest {
    std::string manifest_url;
    std::filesystem::path key;
    std::string target;
    std::uint64_t minimum_sequence = 0;
    std::filesystem::path destination;
};

// Prints "Verified release {version} staged at {destination}" on success.
// After a failure past the creation of the destination, nothing this command
// wrote is left behind.
// Proxies and trusted certificates come from the process environment.
boost::asio::awaitable<Result<void>> stage_update(Runtime& runtime, StageRequest request);

// Downloads the binary into `destination` and writes the two manifests,
// each flushed to disk together with the directory. Blocking.
Result<void> stage_release_files(const Manifest& manifest, std::string_view envelope, const std::string& binary_name,
                                 const std::filesystem::path& destination, const EnvLookup& env);

// Removes the files staging may have written, one by one, then the directory
// if it is empty. Never recursive; failures are ignored.
void remove_staged_files(const std::filesystem::path& destination, const std::string& binary_name);

}  // namespace tw
