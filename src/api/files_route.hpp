#pragma once
// The HTTP side of the files routes: hands a member's request on "/files"
// and below to the files handler and turns its answer into a reply.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "edge/front_end.hpp"
#include "media/files.hpp"
#include "server/context.hpp"

namespace tw {

// A JSON object as it is; a chunk as bytes to save, never to cache.
HttpResponse files_response(FilesReply reply);

// For a member whose ticket was verified and charged and who holds an
// upload permit; the access check comes with the first locked step.
boost::asio::awaitable<Result<HttpResponse>> handle_files_route(ServerContext& context, std::string member_id,
                                                                const ApiRequest& request);

}  // namespace tw
