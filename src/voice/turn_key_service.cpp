// The TURN key service's one exchange: a POST with the bearer token, a 201
// reply of bounded size.

#include "edge/http_client.hpp"
#include "voice/ice.hpp"

namespace tw {

namespace {

// Posts the configured credential lifetime to the TURN key service and returns the raw reply text,
// unparsed. The head and body handlers judge the reply as it arrives and note a refusal in the
// shared `verdict`, returning false from then on. The caller of this code therefore gets either a
// bounded 201 reply or one error.
constexpr std::chrono::seconds kTurnKeyTimeout{6};
constexpr long kCreated = 201;

enum class Verdict { ok, bad_status, too_large };

}  // namespace

Result<std::string> request_turn_keys(const CloudflareTurnSettings& settings, const EnvLookup& env) {
    const std::string url =
        settings.api_base + "/v1/turn/keys/" + settings.key_id + "/credentials/generate-ice-servers";
    const std::string body = json_compact(Json{{"ttl", settings.ttl_seconds}});
    const std::vector<std::string> headers{"Authorization: Bearer " + settings.api_token,
                                           "Content-Type: application/json"};
    std::string reply;
    Verdict verdict = Verdict::ok;
    const ResponseHandlers handlers{
        .head =
            [&](const ResponseHead& head) {
                if (head.status != kCreated) verdict = Verdict::bad_status;
                else if (head.declared_length && *head.declared_length > kTurnKeyReplyLimit)
                    verdict = Verdict::too_large;
                return verdict == Verdict::ok;
            },
        .body =
            [&](std::string_view piece) {
                // The declared length may be absent, so the bytes are counted too, before the
                // append: `reply` never grows past the limit, and a reply of exactly that size
                // passes.
                if (reply.size() + piece.size() > kTurnKeyReplyLimit) {
                    verdict = Verdict::too_large;
                    return false;
                }
                reply.append(piece);
                return true;
            },
    };
    auto status = http_post(url, headers, body, ClientTimeouts{kTurnKeyTimeout, {}, {}}, env, handlers);
    // The verdict is read before `status`, so that a refusal by a handler gets its own message
    // whatever `http_post` returns for it.
    if (verdict == Verdict::bad_status) return fail("The service did not create credentials");
    if (verdict == Verdict::too_large) return fail("The service's reply exceeds its limit");
    if (!status) return fail(std::move(status.error()));
    if (*status != kCreated) return fail("The service did not create credentials");
    return reply;
}

}  // namespace tw
