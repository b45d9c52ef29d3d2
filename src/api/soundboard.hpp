#pragma once
// The soundboard's HTTP door: POST "/soundboard" uploads a sound, GET and
// DELETE "/soundboard/{id}" download and remove one.

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "edge/front_end.hpp"
#include "server/context.hpp"

namespace tw {

// Takes the `server_state` lock only for the checks and the document change;
// the body, the file write, the file read and the file removal run outside
// it, in the blocking pool.
boost::asio::awaitable<Result<HttpResponse>> handle_soundboard_request(ServerContext& context,
                                                                       const ApiRequest& request);

}  // namespace tw
