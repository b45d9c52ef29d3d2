#pragma once
// GET "/expressions/search": members search GIFs through the server, which
// holds the GIF service's API key, so that clients never see the key and the
// server can bound its use.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/json.hpp"
#include "edge/front_end.hpp"
#include "platform/env.hpp"
#include "server/context.hpp"

namespace tw {

inline constexpr std::uint32_t kGifSearchBudget = 120;
inline constexpr std::uint64_t kGifSearchWindowSeconds = 60;
inline constexpr std::size_t kGifResultLimit = 24;
inline constexpr std::uint64_t kGifReplyLimit = 2'000'000;

// Where the service lives. Installations keep the defaults; the settings
// exist so that a test can put its own service on the loopback.
struct GifService {
    // Scheme, host and port of the API: "TESSELLWIND_GIF_API_URL".
    std::string api_base = "https://api.giphy.com";
    // Media files come only from "media" and optional decimal digits directly
    // under this domain: "TESSELLWIND_GIF_MEDIA_DOMAIN".
    std::string media_domain = "giphy.com";
};
GifService gif_service(const EnvLookup& env = process_env);

// Counts one search of the whole server in a fixed 60-second window that
// starts with the first search after the previous one ended; refused
// searches count too.
Result<void> charge_gif_budget(CountingWindow& budget, std::uint64_t now);

// The value of the query's first "q" parameter, form-decoded ("+" is a
// space, bad UTF-8 becomes U+FFFD), cut to its first 100 characters; empty
// without one.
std::string gif_search_text(std::string_view query);

// The trending list for an empty text, else the search, with the key and the
// fixed parameters.
std::string gif_service_url(const GifService& service, std::string_view key, std::string_view text);

bool is_gif_media_host(std::string_view host, std::string_view media_domain);

// The member's reply built from the service's reply body: {"configured":
// true, "items": [...]}. One bad item fails the whole search.
Result<Json> gif_search_reply(std::string_view body, std::string_view media_domain);

// After the member ticket, the account charge and the access check.
boost::asio::awaitable<Result<HttpResponse>> handle_gif_search(ServerContext& context, std::string member_id,
                                                               const ApiRequest& request);

}  // namespace tw
