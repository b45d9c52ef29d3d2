#pragma once
// The HTTP API's dispatcher: every request the front end lets through is
// matched by method and path, gets the ticket check and account charge its
// route needs, and is answered inline or by its handler. Routes whose
// handlers are not served by this server yet are still matched, checked and
// charged, and then refused like any failed request.

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "edge/front_end.hpp"
#include "server/context.hpp"

namespace tw {

// "/branding/{icon|banner}/<64 hex>.webp" and "/expressions/<64 hex>.webp".
bool is_asset_file_path(std::string_view path);
// "/branding/{icon|banner}" and "/expressions/{emoji|gif}/<name>", the name
// 2 to 32 of [a-z0-9_].
bool is_image_slot_path(std::string_view path);

boost::asio::awaitable<Result<HttpResponse>> dispatch_api_request(ServerContext& context, ApiRequest request);

// The front end over this dispatcher, for the router of `serve`.
ApiFrontEnd api_front_end(ServerContext& context);

}  // namespace tw
