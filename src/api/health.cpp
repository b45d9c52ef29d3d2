#include "api/health.hpp"

#include "base/version.hpp"
#include "community/domain.hpp"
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

Json community_info(const ServerContext& context) {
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

    // The committed state as the store last put it on its shelf; null when
    // it is not an object, which has none of these keys.
    const CommittedState committed = context.committed_shelf->get();
    const Json::object_t* document = committed.state.get();
    auto member = [document](std::string_view key) -> const Json* {
        if (document == nullptr) return nullptr;
        const auto found = document->find(key);
        return found == document->end() ? nullptr : &found->second;
    };
    auto member_or_null = [&member](std::string_view key) {
        const Json* value = member(key);
        return value != nullptr ? *value : Json();
    };
    info["id"] = member_or_null("id");
    info["name"] = member_or_null("name");
    const Json* access = member("access");
    info["passwordProtected"] = access != nullptr && !str_field(*access, "passwordHash").empty();
    const Json* branding = member("branding");
    info["branding"] = branding != nullptr ? *branding : Json{{"icon", nullptr}, {"banner", nullptr}};
    info["onlineCount"] = static_cast<std::uint64_t>(context.server_state.online_members());
    info["voiceRelay"] = voice_relay(*context.ice_provider);
    return info;
}

HttpResponse handle_health(const ServerContext& context) {
    HttpResponse response;
    response.headers.set("content-type", "application/json");
    response.body = json_compact(community_info(context));
    return response;
}

}  // namespace tw
