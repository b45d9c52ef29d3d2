#pragma once
// The "server.json" most end-to-end benchmarks start their server with: set
// up already, no relay, tickets signed by `ticket_key_pem`; and a member's
// ticket for it.

#include <chrono>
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

// An hour's ticket for `account`, issued a few seconds ago.
inline std::string member_ticket(const std::string& ticket_key_pem, const std::string& issuer,
                                 const std::string& community_id, const tw::dev_issuer::SigningKeyPair& account) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    return *tw::dev_issuer::mint_ticket(
        ticket_key_pem,
        tw::dev_issuer::member_ticket_claims(issuer, community_id, account, nullptr, {}, now - 5, 3600));
}

}  // namespace twbench
