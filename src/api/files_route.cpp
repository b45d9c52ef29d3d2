#include "api/files_route.hpp"

#include <limits>
#include <utility>

namespace tw {

namespace {

boost::asio::awaitable<Result<HttpResponse>> answer_files_request(ServerContext& context, FilesAction action,
                                                                  const ApiRequest& request) {
    FilesTarget target{action, UploadId::parse(request.capture("upload")), request.captures.u32(request.path, "chunk"),
                       read_path_number(request.capture("count"), std::numeric_limits<std::uint64_t>::max())};
    auto reply = co_await handle_files_request(context, request.ticket->account, request.method, std::move(target),
                                               request.body, context.wall_clock, request.locked_entry);
    if (!reply) co_return fail(std::move(reply.error()));
    co_return files_response(std::move(*reply));
}

}  // namespace

HttpResponse files_response(FilesReply reply) {
    if (!reply.chunk) return json_response(reply.json);
    HttpResponse response;
    response.headers.set("content-type", "application/octet-stream");
    response.headers.set("content-disposition", "attachment");
    response.headers.set("cache-control", "no-store");
    response.body = std::move(*reply.chunk);
    return response;
}

ApiHandler files_route(FilesAction action) {
    return [action](ServerContext& context, const ApiRequest& request) {
        return answer_files_request(context, action, request);
    };
}

}  // namespace tw
