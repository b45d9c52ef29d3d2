#include "edge/url.hpp"

#include <curl/curl.h>
#include <unicode/uidna.h>

#include <cstdint>
#include <memory>

namespace tw {

namespace {

struct FreeUrl {
    void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};

std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
    char* out = nullptr;
    if (curl_url_get(u, which, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string text(out);
    curl_free(out);
    return text;
}

// International names become ASCII by the UTS #46 rules browsers use
// (non-transitional), so look-alike letters and full stops map to what a
// browser would connect to; names that do not map fail.
std::optional<std::string> host_to_ascii(const std::string& host) {
    bool ascii = true;
    for (unsigned char c : host) ascii = ascii && c < 0x80;
    if (ascii) {
        std::string lower = host;
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return lower;
    }
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
    if (U_FAILURE(status) || idna == nullptr) return std::nullopt;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    char out[512];
    const std::int32_t length = uidna_nameToASCII_UTF8(idna, host.data(), static_cast<std::int32_t>(host.size()), out,
                                                       static_cast<std::int32_t>(sizeof out), &info, &status);
    uidna_close(idna);
    if (U_FAILURE(status) || info.errors != 0 || length <= 0 || length >= static_cast<std::int32_t>(sizeof out))
        return std::nullopt;
    return std::string(out, static_cast<std::size_t>(length));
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
    if (auto raw = part(u.get(), CURLUPART_HOST); raw && !raw->empty()) {
        auto host = host_to_ascii(*raw);
        if (!host || host->empty()) return fail("Invalid URL: bad hostname");
        parts.host = std::move(*host);
        // Written back so the URL written out below carries the same host.
        if (curl_url_set(u.get(), CURLUPART_HOST, parts.host.c_str(), 0) != CURLUE_OK)
            return fail("Invalid URL: bad hostname");
    }
    parts.port = part(u.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT);
    parts.path = part(u.get(), CURLUPART_PATH).value_or("/");
    parts.query = part(u.get(), CURLUPART_QUERY);
    curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
    // Bytes outside ASCII are written percent-encoded, as a browser writes
    // them; the parser keeps them raw.
    for (unsigned char c : part(u.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT).value_or("")) {
        if (c < 0x80) {
            parts.without_fragment += static_cast<char>(c);
        } else {
            constexpr char kHex[] = "0123456789ABCDEF";
            parts.without_fragment += '%';
            parts.without_fragment += kHex[c >> 4];
            parts.without_fragment += kHex[c & 0xF];
        }
    }
    return parts;
}

std::string redact(std::string message, std::string_view secret) {
    if (secret.empty()) return message;
    for (std::size_t at = message.find(secret); at != std::string::npos; at = message.find(secret, at + 3))
        message.replace(at, secret.size(), "***");
    return message;
}

}  // namespace tw
