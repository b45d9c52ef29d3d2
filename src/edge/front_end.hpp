#pragma once
// The gate in front of the hand-routed HTTP API: which paths belong to it,
// the origin rule, preflights, body limits, the access ticket that every
// state-changing request needs before any body byte is read, the per-account
// count of bodies in transit, and the one way its replies are stamped with
// the security and cross-origin headers. Routing by method and path belongs
// to the dispatcher it hands each request to.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "edge/abuse.hpp"
#include "edge/access.hpp"
#include "edge/http_server.hpp"

namespace tw {

// A request as the dispatcher sees it: the body already read and limited.
struct ApiRequest {
    std::string method;
    // As received: no decoding, no case folding.
    std::string path;
    std::string query;
    HttpHeaders headers;
    std::string body;
};

using ApiDispatcher = std::function<boost::asio::awaitable<Result<HttpResponse>>(ApiRequest)>;

inline constexpr std::chrono::seconds kApiBodyTimeout{30};

// One of the API's exact paths, or below one of its four prefixes.
bool is_api_path(std::string_view path);
// 4,096 bytes for "/access/invite", 65,536 for "/integrations/webhooks",
// 5 MiB for every other path.
std::size_t api_body_limit(std::string_view path);

// A handler's JSON reply with status 200.
HttpResponse json_response(const Json& body);
// A handler's own failure reply: `status` with {"error": message}.
HttpResponse json_error_response(unsigned status, std::string_view message);

struct ApiFrontEnd {
    const TicketIssuer& issuer;
    std::shared_ptr<AccountLimiter> limiter;
    ApiDispatcher dispatch;
    std::chrono::steady_clock::duration body_timeout = kApiBodyTimeout;
};

// Never fails: every refusal and every error becomes a reply, and every
// reply carries the front end's headers. The account's body slot is held
// only while the body is read.
boost::asio::awaitable<HttpResponse> serve_api_request(const ApiFrontEnd& front, HttpRequest& request);

}  // namespace tw
