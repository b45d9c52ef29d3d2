#include "api/files_route.hpp"

#include <utility>

namespace tw {

HttpResponse files_response(FilesReply reply) {
    if (!reply.chunk) return json_response(reply.json);
    HttpResponse response;
    response.headers.set("content-type", "application/octet-stream");
    response.headers.set("content-disposition", "attachment");
    response.headers.set("cache-control", "no-store");
    response.body = std::move(*reply.chunk);
    return response;
}

boost::asio::awaitable<Result<HttpResponse>> handle_files_route(ServerContext& context, std::string member_id,
                                                                const ApiRequest& request) {
    auto reply =
        co_await handle_files_request(context, std::move(member_id), request.method, request.path, request.body,
                                      system_wall_clock(), request.locked_entry);
    if (!reply) co_return fail(std::move(reply.error()));
    co_return files_response(std::move(*reply));
}

}  // namespace tw
