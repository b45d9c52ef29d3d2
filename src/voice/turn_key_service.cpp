// The TURN key service's one exchange: a POST with the bearer token, a 201
// reply of bounded size.

#include <curl/curl.h>

#include <memory>

#include "update/http_client.hpp"
#include "voice/ice.hpp"

namespace tw {

namespace {

constexpr std::chrono::seconds kTurnKeyTimeout{6};
constexpr long kCreated = 201;

enum class Verdict { ok, bad_status, too_large };

struct Transfer {
    CURL* handle = nullptr;
    std::string body;
    Verdict verdict = Verdict::ok;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t len = size * count;
    const auto head = final_head_at(t->handle, data, len);
    if (!head) return len;
    if (head->status != kCreated) {
        t->verdict = Verdict::bad_status;
        return 0;
    }
    if (head->declared_length >= 0 && static_cast<std::uint64_t>(head->declared_length) > kTurnKeyReplyLimit) {
        t->verdict = Verdict::too_large;
        return 0;
    }
    return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t len = size * count;
    if (t->body.size() + len > kTurnKeyReplyLimit) {
        t->verdict = Verdict::too_large;
        return 0;
    }
    t->body.append(data, len);
    return len;
}

using Headers = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

}  // namespace

Result<std::string> request_turn_keys(const CloudflareTurnSettings& settings, const EnvLookup& env) {
    http_client_init();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle) return fail("Failed to create the HTTP client");
    CURL* h = handle.get();
    const std::string url =
        settings.api_base + "/v1/turn/keys/" + settings.key_id + "/credentials/generate-ice-servers";
    const std::string body = json_compact(Json{{"ttl", settings.ttl_seconds}});
    const std::string authorization = "Authorization: Bearer " + settings.api_token;
    Headers headers(curl_slist_append(nullptr, authorization.c_str()), curl_slist_free_all);
    if (!headers) return fail("Failed to create the HTTP client");
    if (curl_slist* more = curl_slist_append(headers.get(), "Content-Type: application/json"); !more)
        return fail("Failed to create the HTTP client");

    Transfer t;
    t.handle = h;
    char error_text[CURL_ERROR_SIZE] = {};
    configure_request(h, url, ClientTimeouts{kTurnKeyTimeout, {}, {}}, env);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);

    const CURLcode rc = curl_easy_perform(h);
    if (t.verdict == Verdict::bad_status) return fail("The service did not create credentials");
    if (t.verdict == Verdict::too_large) return fail("The service's reply exceeds its limit");
    if (rc != CURLE_OK) return fail(error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(rc)));
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status != kCreated) return fail("The service did not create credentials");
    return std::move(t.body);
}

}  // namespace tw
