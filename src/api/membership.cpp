/*
 * Reads and changes the community document for four requests: an owner's look, an owner's rename,
 * a member's leaving and the public event listing. The route coroutines at the end copy what they
 * need from the request into a job that runs under the state guard. The two reads answer from the
 * stored document at once. The two changes are checked against the head state, prepared as a
 * metadata edit and staged; the callback given to the staging then fills the reply that the
 * function has already returned. Refusals found before staging fill that same reply directly.
 */
#include "api/membership.hpp"

#include <optional>
#include <string>
#include <utility>

#include "activities/community_events.hpp"
#include "administration/command_applier.hpp"
#include "base/blocking_pool.hpp"
#include "base/time.hpp"
#include "server/connection_table.hpp"
#include "server/store_writer.hpp"
#include "store/metadata_edit.hpp"
#include "voice/voice.hpp"

namespace tw {

namespace {

using boost::asio::awaitable;

// Both answers of the management route are built here, so a look and a rename return the same
// three fields.
Json community_identity(const Json& document) {
    return Json{
        {"id", field(document, "id")}, {"ownerId", field(document, "ownerId")}, {"name", field(document, "name")}};
}

// Whether an integer claim lies in (now - window, now].
bool issued_within(const Json& value, std::int64_t now, std::int64_t window) {
    // A missing, fractional or textual claim counts as not issued in the window.
    if (!value.is_number_integer()) return false;
    // Unsigned values are compared before the cast: one above the signed 64-bit range would turn
    // negative and pass for an old time instead of a future one.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(now)) return false;
    const auto issued = value.is_number_unsigned() ? static_cast<std::int64_t>(value.get<std::uint64_t>())
                                                   : value.get<std::int64_t>();
    // The lower bound is exclusive. With now = 1000 and a window of 36, 965 to 1000 pass, while
    // 964 and 1001 do not.
    return issued <= now && issued > now - window;
}

}  // namespace

Result<void> check_management_claims(const Json& claims, bool is_post, std::int64_t now) {
    if (!issued_within(field(claims, "iat"), now, kManagementTicketSeconds)) return fail("Management ticket expired");
    if (!is_text(field(claims, "scope"), is_post ? "owner:configure" : "owner:verify")) return fail("Invalid scope");
    return {};
}

Later<Result<HttpResponse>> handle_owner_management(ServerState& state, const Json& claims, bool is_post,
                                                    std::string_view body) {
    Later<Result<HttpResponse>> reply;
    // A rename counts on the changes staged before it; a look reads what is
    // durable.
    const Json& owner = field(is_post ? state.store.head_state() : state.store.document().state, "ownerId");
    // The null test comes first so that a document without an owner cannot be matched by claims
    // without a "sub".
    if (owner.is_null() || !json_strict_equal(field(claims, "sub"), owner)) {
        reply.give(fail("Owner verification failed"));
        return reply;
    }
    if (!is_post) {
        reply.give(json_response(community_identity(state.store.document().state)));
        return reply;
    }
    auto update = parse_json(body);
    if (!update) {
        reply.give(fail(std::move(update.error())));
        return reply;
    }
    // Only "name" is taken from the body; whatever else it holds never reaches the applier.
    const Json command{{"type", "updateServer"}, {"name", field(*update, "name")}};
    const std::string actor(str_field(claims, "sub"));
    const SystemTime now = system_wall_clock().now();
    auto prepared = prepare_metadata_edit(state.store, [&](CommunityDocument& working) {
        return apply_command(working, actor, "updateServer", kUpdateServerCommand, command, now);
    });
    stage_change(state, std::move(prepared), [reply](ServerState& state, const Result<bool>& edited) {
        if (!edited) {
            reply.give(fail(edited.error()));
            return;
        }
        // Set on success only, and before the answer is given.
        state.snapshot_dirty->store(true);
        reply.give(json_response(community_identity(state.store.document().state)));
    });
    return reply;
}

Later<Result<HttpResponse>> leave_community(ServerState& state, std::string_view member_id) {
    Later<Result<HttpResponse>> reply;
    // Asked of the head, so an ownership transfer that is staged but not yet durable already
    // decides who may leave.
    if (is_text(field(state.store.head_state(), "ownerId"), member_id)) {
        reply.give(fail("Transfer ownership before leaving"));
        return reply;
    }
    const std::string now = format_rfc3339(system_wall_clock().now());
    auto prepared = prepare_metadata_edit(state.store, [&](CommunityDocument& working) -> Result<void> {
        Json& w = working.state;
        const auto is_leaver = [&](const Json& member) { return is_text(field(member, "id"), member_id); };
        // The count of erased entries tells a real departure from a repeated one; the audit entry
        // below depends on it.
        const bool was_member = working.lists.erase_items_if(LongList::members, is_leaver) > 0;
        // Both levels are tested for being objects, because erasing by key from another JSON type
        // throws.
        if (auto access = w.find("access"); access != w.end() && access->is_object()) {
            if (auto approved = access->find("approved"); approved != access->end() && approved->is_object())
                approved->erase(std::string(member_id));
        }
        // An offer made to somebody else stays.
        if (is_text(field(field(w, "transfer"), "to"), member_id)) w.erase("transfer");
        if (was_member) working.audit.push_back(Json{{"action", "member.left"}, {"userId", member_id}, {"at", now}});
        return {};
    });
    // The callback takes its own copy of the id, since the caller's view may be gone when it runs.
    stage_change(state, std::move(prepared),
                 [reply, member = std::string(member_id)](ServerState& state, const Result<bool>& edited) {
                     if (!edited) {
                         reply.give(fail(edited.error()));
                         return;
                     }
                     end_member_voice_sessions(state, member, unix_millis(system_wall_clock().now()));
                     end_member_connections(state, member, kLeftServerCode, kLeftServerReason);
                     state.snapshot_dirty->store(true);
                     reply.give(json_response(Json{{"ok", true}}));
                 });
    return reply;
}

Json public_events(StateRef whole, const Json& config) {
    const Json& document = whole.state();
    // Only whether a hash is stored goes out, not the hash. Without one, public events are
    // allowed; with one, only if the document's flag is true.
    const bool password = !str_field(field(document, "access"), "passwordHash").empty();
    return Json{{"id", field(document, "id")},
                {"issuer", field(config, "issuer")},
                {"passwordProtected", password},
                {"publicEventsAllowed", !password || is_true(field(document, "allowPublicEventsWithPassword"))},
                {"events", visible_scheduled_events(whole, std::nullopt)}};
}

awaitable<Result<HttpResponse>> handle_ownership_route(ServerContext& context, const ApiRequest& request) {
    // Claims and body are copied into the job, which keeps the body's view valid while the handler
    // runs.
    auto work = [claims = request.ticket->claims, is_post = request.method == "POST",
                 body = request.body](ServerState& state) {
        return handle_owner_management(state, claims, is_post, body);
    };
    co_return co_await answered_under_state_guard(context, std::move(work));
}

awaitable<Result<HttpResponse>> handle_leave_route(ServerContext& context, const ApiRequest& request) {
    auto work = [member_id = request.ticket->account](ServerState& state) { return leave_community(state, member_id); };
    co_return co_await answered_under_state_guard(context, std::move(work));
}

awaitable<Result<HttpResponse>> handle_public_events_route(ServerContext& context, const ApiRequest&) {
    // Nothing is staged here, so the plain guard suffices and the job returns its response
    // directly.
    auto work = [&config = context.config](ServerState& state) {
        return json_response(public_events(state.store.document(), config));
    };
    co_return co_await under_state_guard(context, std::move(work));
}

}  // namespace tw
