#include "voice/local_relay.hpp"

#include "community/domain.hpp"

// Placed by the assembler around the relay's bytes.
extern "C" const std::uint8_t tw_relay_begin[];
extern "C" const std::uint8_t tw_relay_end[];

namespace tw {

std::span<const std::uint8_t> carried_relay() {
    return {tw_relay_begin, static_cast<std::size_t>(tw_relay_end - tw_relay_begin)};
}

bool local_relay_enabled(const Json& config) {
    const Json& relay_enabled = field(field(config, "relay"), "enabled");
    if (relay_enabled.is_boolean()) return relay_enabled.get<bool>();
    if (config.is_object() && (config.contains("turn") || config.contains("cloudflareTurn"))) return false;
    for (const Json& server : array_field(config, "iceServers")) {
        for (const Json& url : array_field(server, "urls")) {
            if (url.is_string() && url.get_ref<const std::string&>().starts_with("turn")) return false;
        }
    }
    return str_field(config, "issuer").starts_with("https:");
}

bool has_turn_relay(const IceProvider& provider) {
    if (provider.local_relay && provider.local_relay->available.load()) return true;
    for (const Json& server : provider.static_servers) {
        for (const Json& url : array_field(server, "urls")) {
            if (!url.is_string()) continue;
            const auto& text = url.get_ref<const std::string&>();
            if (text.starts_with("turn:") || text.starts_with("turns:")) return true;
        }
    }
    return false;
}

}  // namespace tw
