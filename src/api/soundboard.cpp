#include "api/soundboard.hpp"

#include <string>
#include <system_error>

#include "activities/soundboard.hpp"
#include "base/uuid.hpp"
#include "community/roles.hpp"
#include "platform/fs.hpp"

namespace tw {

namespace {

using boost::asio::awaitable;

constexpr std::string_view kPrefix = "/soundboard/";

awaitable<Result<HttpResponse>> upload(ServerContext& context, const ApiRequest& request,
                                       const std::string& member_id) {
    // Each job is a named local: g++ 12 destroys a capturing temporary
    // written inside a co_await expression twice.
    auto check = [member_id](ServerState& state) {
        return check_soundboard_access(state.store, member_id, true);
    };
    auto first = co_await under_state_guard(context, std::move(check));
    if (!first) co_return fail(std::move(first.error()));
    auto write = [&body = request.body, data_dir = context.data_dir, member_id]() -> Result<Json> {
        auto upload = read_sound_upload(body);
        if (!upload) return fail(std::move(upload.error()));
        return store_sound_file(data_dir, *upload, member_id);
    };
    auto written = co_await run_blocking(context.blocking, std::move(write));
    if (!written) co_return fail(std::move(written.error()));
    const std::string id = (*written)["id"].get<std::string>();
    auto add = [member_id, sound = *written](ServerState& state) {
        Later<Result<void>> added;
        add_sound_entry(state, member_id, sound, [added](ServerState&, const Result<bool>& edited) {
            if (edited) added.give(Result<void>());
            else added.give(fail(edited.error()));
        });
        return added;
    };
    auto added = co_await answered_under_state_guard(context, std::move(add));
    if (!added) {
        std::error_code ec;
        std::filesystem::remove(sound_file(context.data_dir, id), ec);
        co_return fail(std::move(added.error()));
    }
    co_return json_response(Json{{"id", id}});
}

}  // namespace

awaitable<Result<HttpResponse>> handle_soundboard_request(ServerContext& context, const ApiRequest& request) {
    if (!request.ticket) co_return fail("Community access required");
    const std::string member_id = request.ticket->account;
    if (request.method == "POST" && request.path == "/soundboard") co_return co_await upload(context, request, member_id);

    enum class Outcome { download, removed };
    struct Found {
        Outcome outcome;
        std::string id;
        std::size_t index;
    };
    auto look = [&member_id, &request](const ServerState& state) -> Result<Found> {
        // A removal counts on the changes staged before it; a download reads
        // what is durable.
        const bool removal = request.method == "DELETE";
        const CommunityState& document = removal ? state.store.head_state() : state.store.document().state;
        if (auto ok = check_soundboard_access(state.store, member_id, false, removal); !ok)
            return fail(std::move(ok.error()));
        const std::string& path = request.path;
        if (path.size() < kPrefix.size() || !path.starts_with(kPrefix)) return fail("Invalid sound");
        std::string id = path.substr(kPrefix.size());
        if (auto parsed = parse_uuid_text(id); !parsed) return fail(std::move(parsed.error()));
        auto index = find_sound(document, id);
        if (!index) return fail(std::move(index.error()));
        if (removal) {
            if (!has_head_permission(state.store, member_id, "manageSoundboard"))
                return fail("Manage soundboard permission required");
            return Found{Outcome::removed, std::move(id), *index};
        }
        if (request.method == "GET") return Found{Outcome::download, std::move(id), *index};
        return fail("Unsupported method");
    };
    auto locate = [&look](ServerState& state) {
        Result<Found> found = look(state);
        if (!found || found->outcome != Outcome::removed) return Later<Result<Found>>::ready(std::move(found));
        Later<Result<Found>> removed;
        remove_sound_entry(state, found->index, [removed, found = *found](ServerState&, const Result<bool>& edited) {
            if (edited) removed.give(found);
            else removed.give(fail(edited.error()));
        });
        return removed;
    };
    auto located = co_await answered_under_state_guard(context, std::move(locate));
    if (!located) co_return fail(std::move(located.error()));
    const auto path = sound_file(context.data_dir, located->id);
    if (located->outcome == Outcome::removed) {
        auto remove = [path] {
            std::error_code ec;
            std::filesystem::remove(path, ec);
            return true;
        };
        co_await run_blocking(context.blocking, std::move(remove));
        co_return HttpResponse::with_status(204);
    }
    auto read = [path]() -> Result<std::string> {
        auto bytes = read_file_limited(path, kMaxSoundFileBytes);
        if (!bytes) return fail(std::move(bytes.error()));
        if (auto valid = validate_sound(*bytes); !valid) return fail(std::move(valid.error()));
        return bytes;
    };
    auto bytes = co_await run_blocking(context.blocking, std::move(read));
    if (!bytes) co_return fail(std::move(bytes.error()));
    HttpResponse response;
    response.headers.set("content-type", "audio/wav");
    response.headers.set("cache-control", "no-store");
    response.body = std::move(*bytes);
    co_return response;
}

}  // namespace tw
