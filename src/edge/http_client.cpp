/*
 * Makes blocking HTTP GET and POST requests through libcurl's easy interface, with a fresh handle
 * for each request. The public calls set what is special to their method, then a shared step adds
 * timeouts, proxy and callbacks and runs the transfer. While it runs, libcurl calls back on the
 * same thread, and the callbacks pass the final response head and then the body pieces to the
 * caller's handlers, either of which can stop the transfer. The result is the HTTP status, so a
 * 404 is a successful result here; only a failed or stopped transfer gives an error.
 */
#include "edge/http_client.hpp"

#include <curl/curl.h>

#include <initializer_list>
#include <memory>
#include <mutex>

namespace tw {

namespace {

// Links libcurl's untyped user pointer to the handle and the caller's handlers. Both are borrowed
// and must outlast the transfer.
struct Transfer {
    CURL* handle = nullptr;
    const ResponseHandlers* handlers = nullptr;
};

void http_client_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void configure_request(CURL* h, const std::string& url, const ClientTimeouts& timeouts, const EnvLookup& env) {
    // libcurl reads only the lower-case http_proxy itself, so the proxy is
    // always set explicitly ("" means a direct connection).
    const ProxySettings proxy = proxy_settings(url, env);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are not followed: a 302 reaches the head handler and the caller as a 302.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(timeouts.total.count()));
    // A zero connect timeout leaves libcurl's own default in force, whereas a zero total above
    // means no overall limit.
    if (timeouts.connect.count() > 0)
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeouts.connect.count()));
    if (timeouts.read.count() > 0) {
        // Fewer than one byte per second over the period counts as stalled.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeouts.read.count()));
    }
    // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.proxy.c_str());
    if (!proxy.no_proxy.empty()) curl_easy_setopt(h, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
    if (auto bundle = env("SSL_CERT_FILE"); bundle && !bundle->empty())
        curl_easy_setopt(h, CURLOPT_CAINFO, bundle->c_str());
    // A proxy's answer to CONNECT is not the response: keep its head away
    // from the header callback, which judges the response by it.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "tessellwind-server");
}

// Called once per header line; the empty line ends a response head. Interim
// 1xx heads are skipped, so the final head is judged before any body byte is
// taken.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    const bool end_of_head = (length == 2 && data[0] == '\r' && data[1] == '\n') || (length == 1 && data[0] == '\n');
    if (!end_of_head) return length;
    ResponseHead head;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &head.status);
    if (head.status >= 100 && head.status < 200) return length;
    curl_off_t declared = -1;
    curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    // libcurl reports -1 when the length is unknown, and the field is then left unset; a declared
    // length of 0 is still passed on.
    if (declared >= 0) head.declared_length = static_cast<std::uint64_t>(declared);
    // No exception may unwind through libcurl: one stops the transfer.
    try {
        // Any return value other than the length makes libcurl abort, so a head the handler
        // refuses ends as an error from perform, not as a status.
        return t->handlers->head(head) ? length : 0;
    } catch (...) {
        return 0;
    }
}

// Runs once per piece of the body as it arrives, so a handler must not expect the whole body at
// once; the view is valid only during the call.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    try {
        return t->handlers->body(std::string_view(data, length)) ? length : 0;
    } catch (...) {
        return 0;
    }
}

// A variable that is set but empty counts as unset, and the search goes on to the next name.
std::string first_set(const EnvLookup& env, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (auto v = env(name); v && !v->empty()) return *v;
    return {};
}

}  // namespace

namespace {

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// Runs a configured transfer with the shared settings and the handlers.
Result<long> perform(CURL* h, const std::string& url, const ClientTimeouts& timeouts, const EnvLookup& env,
                     const ResponseHandlers& handlers) {
    Transfer t{h, &handlers};
    char error_text[CURL_ERROR_SIZE] = {};
    configure_request(h, url, timeouts, env);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    const CURLcode rc = curl_easy_perform(h);
    // The buffer holds the more specific message, but libcurl may leave it empty; the generic text
    // for the code then stands in.
    if (rc != CURLE_OK) return fail(error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(rc)));
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

Result<CurlHandle> new_handle() {
    http_client_init();
    CurlHandle handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle) return fail("Failed to create the HTTP client");
    return handle;
}

}  // namespace

Result<long> http_get(const std::string& url, const ClientTimeouts& timeouts, const EnvLookup& env,
                      const ResponseHandlers& handlers) {
    auto handle = new_handle();
    if (!handle) return fail(std::move(handle.error()));
    return perform(handle->get(), url, timeouts, env, handlers);
}

Result<long> http_post(const std::string& url, const std::vector<std::string>& header_lines, std::string_view body,
                       const ClientTimeouts& timeouts, const EnvLookup& env, const ResponseHandlers& handlers) {
    auto handle = new_handle();
    if (!handle) return fail(std::move(handle.error()));
    HeaderList headers(nullptr, curl_slist_free_all);
    for (const std::string& line : header_lines) {
        curl_slist* more = curl_slist_append(headers.get(), line.c_str());
        if (more == nullptr) return fail("Failed to create the HTTP client");
        // Appending returns the head of the list, which changes only when the list was empty, so
        // ownership is taken once. A failed append returns null and leaves the earlier lines owned
        // by headers.
        if (!headers) headers.reset(more);
    }
    CURL* h = handle->get();
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl does not copy these bytes, so body must stay valid until perform returns. The size
    // is given explicitly because a view need not end in a zero byte and may contain some.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    return perform(h, url, timeouts, env, handlers);
}

// Picks the proxy by the URL's scheme, lower-case names first. For an https URL with only
// HTTP_PROXY and ALL_PROXY set, both https names come up empty and ALL_PROXY is used; HTTP_PROXY
// is never looked at.
ProxySettings proxy_settings(const std::string& url, const EnvLookup& env) {
    ProxySettings s;
    if (url.rfind("https://", 0) == 0) s.proxy = first_set(env, {"https_proxy", "HTTPS_PROXY"});
    else if (url.rfind("http://", 0) == 0) s.proxy = first_set(env, {"http_proxy", "HTTP_PROXY"});
    if (s.proxy.empty()) s.proxy = first_set(env, {"all_proxy", "ALL_PROXY"});
    s.no_proxy = first_set(env, {"no_proxy", "NO_PROXY"});
    return s;
}

}  // namespace tw
