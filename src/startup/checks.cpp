/*
 * Chains the steps of the store check so that the first failure ends it with that step's own
 * error: the configuration yields the key, the key opens the state, and only then are the two
 * community ids compared.
 */
#include "startup/checks.hpp"

#include <cstdio>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "community/domain.hpp"
#include "startup/config.hpp"
#include "store/store.hpp"

namespace tw {

Result<void> check_store(const std::filesystem::path& config_path) {
    auto config = read_config_document(config_path);
    if (!config) return fail(std::move(config.error()));
    // A missing key is passed on as empty, for the store to refuse.
    auto key = base64_decode_checked(str_field(*config, "storageKey"));
    if (!key) return fail(std::move(key.error()));
    auto document = load_state_read_only(legacy_store_path(config_path), *key);
    if (!document) return fail(std::move(document.error()));
    if (!json_strict_equal(field(document->state, "id"), field(*config, "id"), true))
        return fail("Store identity mismatch");
    std::fputs("Store authentication and identity verified\n", stdout);
    // Flushed at once, so the line is out before the caller goes on.
    std::fflush(stdout);
    return {};
}

}  // namespace tw
