#pragma once
// The owner's image changes over HTTP: PUT and DELETE of the community's
// icon and banner and of custom expressions, and the public reading of the
// stored asset files. One image change at a time for the whole server, at
// most 10 a minute; the conversion runs in the blocking pool without the
// server lock and is waited for a limited time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "api/http.hpp"
#include "media/images.hpp"
#include "server/context.hpp"

namespace tw {

inline constexpr std::uint32_t kMaxImageChangesPerWindow = 10;
inline constexpr std::int64_t kImageChangeWindowSeconds = 60;

// Counts one change request of the server in its window, or refuses it with
// "Upload budget exceeded"; a refused request counts too.
Result<void> admit_image_change(ApiTables& tables, std::int64_t now);

// The text the owner reads for a conversion's refusal.
std::string_view image_failure_text(std::string_view conversion_error);

using ImageConverter = std::function<Result<std::vector<std::uint8_t>>(
    std::span<const std::uint8_t> bytes, std::string_view kind, std::string_view content_type, const ImageCrop& crop)>;

// How a change converts its upload: `process_image`, waited for 10 s.
struct ImageConversion {
    ImageConverter convert = process_image;
    std::chrono::steady_clock::duration wait = std::chrono::seconds(10);
};

// PUT and DELETE of "/branding/{kind}" and "/expressions/{kind}/{name}", the
// slot the path's captures name, for the member of the request's ticket.
// One step under the server lock makes the checks and stages the change:
// the conversion and the file come before it when the committed document
// names the requester its owner (and has room for the expression).
boost::asio::awaitable<Result<HttpResponse>> handle_image_change(ServerContext& context, const ApiRequest& request,
                                                                 ImageConversion conversion = {});

// GET and HEAD of "/branding/{kind}/{hash}.webp" and
// "/expressions/{hash}.webp".
boost::asio::awaitable<Result<HttpResponse>> handle_asset_file(ServerContext& context, const ApiRequest& request);

}  // namespace tw
