#pragma once
// The "server.json" most end-to-end benchmarks start their server with: set
// up already, no relay, tickets signed by `ticket_key_pem`.

#include <string>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "dev_issuer/tickets.hpp"

namespace twbench {

inline tw::Json community_config(const std::string& community_id, const std::string& issuer,
                                 const std::string& ticket_key_pem, const tw::Bytes& storage_key) {
    return tw::Json{{"id", community_id},
                    {"issuer", issuer},
                    {"name", "Bench"},
                    {"publicJwk", *tw::dev_issuer::public_jwk_from_pem(ticket_key_pem)},
                    {"relay", {{"enabled", false}}},
                    {"setupHash", std::string(64, 'a')},
                    {"storageKey", tw::base64_encode(storage_key.data(), storage_key.size())}};
}

}  // namespace twbench
