#include "api/http.hpp"

#include <optional>

#include "api/access.hpp"
#include "api/membership.hpp"
#include "base/time.hpp"
#include "community/domain.hpp"
#include "messaging/activity.hpp"
#include "messaging/devices.hpp"

namespace tw {

namespace {

using boost::asio::awaitable;

// The account's charge for the request, as its row says: file-chunk
// transfers by their size, every other request one unit of its method's
// class.
Result<void> charge_account_for(ServerContext& context, const RouteShape& route, const ApiRequest& request) {
    const std::string& account = request.ticket->account;
    if (route.charge == RouteCharge::file_chunks)
        return charge_file_transfer(*context.account_limiter, account, file_transfer_units(request.body.size()));
    const bool reads = request.method == "GET" || request.method == "HEAD";
    return charge_request(*context.account_limiter, account, reads ? RateClass::api_reads : RateClass::api_writes);
}

}  // namespace

awaitable<Result<HttpResponse>> dispatch_api_request(ServerContext& context, const RouteShape& route,
                                                     const ApiHandler& handler, const ApiRequest& request) {
    if (route.ticket && !request.ticket) co_return fail("Community access required");
    // The charge comes first, so a request that fails any later step has
    // used its unit.
    if (request.ticket) {
        if (auto charged = charge_account_for(context, route, request); !charged) co_return fail(std::move(charged.error()));
    }
    if (route.body_accepted && request.body.size() > *route.body_accepted) co_return fail("Request too large");
    if (route.access_required) {
        if (!request.ticket) co_return fail("Community access required");
        // Checked by the handler's first step under the lock, so the request
        // takes the lock once.
        request.locked_entry = std::make_shared<LockedEntry>(LockedEntry{request.ticket->account});
    }
    std::optional<SemaphorePermit> permit;
    if (route.permit == RoutePermit::uploads ||
        (route.permit == RoutePermit::uploads_unless_get && request.method != "GET")) {
        permit = context.upload_permits.try_acquire();
        if (!permit) {
            // A member without access learns that first, as ever.
            if (auto entered = co_await run_locked_entry_alone(context, request.locked_entry); !entered)
                co_return fail(std::move(entered.error()));
            co_return fail(Error::throttled("Upload capacity exhausted", 1'000));
        }
    }
    auto answer = co_await handler(context, request);
    // A handler that answered before its first step under the lock: the
    // check runs now, and a refusal is the answer.
    if (auto entered = co_await run_locked_entry_alone(context, request.locked_entry); !entered)
        co_return fail(std::move(entered.error()));
    co_return answer;
}

Result<VerifiedTicket> check_ticket_kind(const TicketIssuer& issuer, TicketKind kind, TicketClaims claims,
                                         std::string_view method) {
    const std::int64_t now = unix_seconds(system_wall_clock().now());
    switch (kind) {
        case TicketKind::member: {
            auto member = verify_member_claims(issuer, claims);
            if (!member) return fail(std::move(member.error()));
            std::string id(str_field(member->identity, "id"));
            return VerifiedTicket{std::move(id), std::move(member->identity),
                                  static_cast<std::int64_t>(member->expires_at)};
        }
        case TicketKind::management:
            if (auto checked = check_management_claims(claims, method == "POST", now); !checked)
                return fail(std::move(checked.error()));
            break;
        case TicketKind::presence:
            if (auto checked = check_presence_claims(claims, now); !checked) return fail(std::move(checked.error()));
            break;
        case TicketKind::invite:
            if (auto checked = check_invite_claims(claims); !checked) return fail(std::move(checked.error()));
            break;
        case TicketKind::webhook:
            // A delivery's lifetime and body digest are the webhook handler's
            // to check: the digest needs the body.
            break;
    }
    std::string account(str_field(claims, "sub"));
    return VerifiedTicket{std::move(account), std::move(claims)};
}

ApiFrontEnd api_front_end(ServerContext& context) {
    auto kind_rules = [&issuer = context.ticket_issuer](TicketKind kind, TicketClaims claims, std::string_view method) {
        return check_ticket_kind(issuer, kind, std::move(claims), method);
    };
    return ApiFrontEnd{context.ticket_issuer, std::move(kind_rules), context.account_limiter};
}

awaitable<Result<HttpResponse>> handle_activity(ServerContext& context, const ApiRequest& request) {
    auto body = parse_json(request.body);
    if (!body) co_return fail(std::move(body.error()));
    // The change is made first, on the blocking pool: what it costs grows
    // with the community, and the lock's holder would otherwise spend it
    // while every member waits.
    auto prepare = [&context, &request, &body] {
        return prepare_activity_ahead(*context.head_shelf, request.ticket->account, *body);
    };
    std::optional<ActivityAhead> ahead;
    if (auto prepared = co_await run_blocking(context.blocking, std::move(prepare)); prepared && *prepared)
        ahead.emplace(std::move(**prepared));
    auto record = [member_id = request.ticket->account, body = std::move(*body),
                   ahead = std::move(ahead)](ServerState& state) mutable {
        return record_activity_reads(state, member_id, body, unix_seconds(system_wall_clock().now()),
                                     ahead ? &*ahead : nullptr);
    };
    co_return co_await answered_under_state_guard(context, std::move(record));
}

awaitable<Result<HttpResponse>> handle_not_found(ServerContext&, const ApiRequest&) { co_return fail("Not found"); }

}  // namespace tw
