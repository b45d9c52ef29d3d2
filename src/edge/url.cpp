#include "edge/url.hpp"

#include <curl/curl.h>

#include <memory>

namespace tw {

namespace {

struct FreeUrl {
    void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};

std::optional<std::string> part(CURLU* u, CURLUPart which) {
    char* out = nullptr;
    if (curl_url_get(u, which, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string text(out);
    curl_free(out);
    return text;
}

}  // namespace

Result<UrlParts> parse_absolute_url(std::string_view text) {
    std::unique_ptr<CURLU, FreeUrl> u(curl_url());
    if (!u) return fail("Failed to create the URL parser");
    const std::string owned(text);
    // Schemes curl cannot fetch are still URLs: the callers refuse them with
    // their own message.
    if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
        return fail(std::string("Invalid URL: ") + curl_url_strerror(rc));
    UrlParts parts;
    parts.scheme = part(u.get(), CURLUPART_SCHEME).value_or("");
    parts.user = part(u.get(), CURLUPART_USER).value_or("");
    parts.password = part(u.get(), CURLUPART_PASSWORD);
    parts.host = part(u.get(), CURLUPART_HOST).value_or("");
    return parts;
}

std::string redact(std::string message, std::string_view secret) {
    if (secret.empty()) return message;
    for (std::size_t at = message.find(secret); at != std::string::npos; at = message.find(secret, at + 3))
        message.replace(at, secret.size(), "***");
    return message;
}

}  // namespace tw
