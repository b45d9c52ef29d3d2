#include "api/health.hpp"

#include "base/version.hpp"
#include "community/domain.hpp"
#include "server/connection_table.hpp"
#include "voice/local_relay.hpp"

namespace tw {

namespace {

Json voice_relay(const IceProvider& provider) {
    const bool relay = has_turn_relay(provider);
    if (provider.local_relay) {
        return Json{{"mode", "automatic"},
                    {"status", relay ? "ready" : "unavailable"},
                    {"message", provider.local_relay->message}};
    }
    return Json{{"mode", "external"}, {"status", relay ? "configured" : "disabled"}};
}

}  // namespace

boost::asio::awaitable<Json> community_info(ServerContext& context) {
    Json info = Json::object();
    info["status"] = "ok";
    info["service"] = "Tessellwind community";
    info["protocol"] = 1;
    info["passwordAccess"] = 1;
    info["implementation"] = kHealthImplementation;
    info["version"] = kProgramVersion;

    const Json& config = context.config;
    info["issuer"] = field(config, "issuer");
    info["development"] = str_field(config, "issuer").starts_with("http:");
    info["region"] = field(config, "region");

    auto read = [&info, &context](ServerState& state) {
        const Json& document = state.store.document().state;
        info["id"] = field(document, "id");
        info["name"] = field(document, "name");
        info["passwordProtected"] = !str_field(field(document, "access"), "passwordHash").empty();
        info["branding"] = document.is_object() && document.contains("branding")
                               ? document["branding"]
                               : Json{{"icon", nullptr}, {"banner", nullptr}};
        info["onlineCount"] = static_cast<std::uint64_t>(member_connections(state.realtime).connections_of.size());
        info["voiceRelay"] = voice_relay(*context.ice_provider);
    };
    // The job changes nothing of the community (the member index it asks may
    // catch up with the connection table); it cannot fail short of an
    // exception, which leaves those keys out. A few lookups: it runs where
    // the lock is handed to it.
    (void)co_await under_state_guard_here(context, std::move(read));
    co_return info;
}

boost::asio::awaitable<HttpResponse> handle_health(ServerContext& context) {
    Json info = co_await community_info(context);
    HttpResponse response;
    response.headers.set("content-type", "application/json");
    response.body = json_compact(info);
    co_return response;
}

}  // namespace tw
