#include "edge/front_end.hpp"

#include "edge/errors.hpp"
#include "edge/reply_headers.hpp"

namespace tw {

namespace {

using boost::asio::awaitable;

constexpr std::size_t kMaxSubjectBytes = 128;

// Step 12 of every reply: security headers always, the cross-origin set only
// for an allowed origin, whatever the method.
HttpResponse stamped(HttpResponse response, std::optional<std::string_view> origin) {
    stamp_reply_headers(response.headers, origin, CrossOriginGrant::use);
    return response;
}

// Whether the ticket is meant for this community, whatever its kind.
bool names_this_community(const TicketIssuer& issuer, const TicketClaims& claims) {
    for (TicketKind kind : {TicketKind::member, TicketKind::management, TicketKind::presence, TicketKind::invite,
                            TicketKind::webhook})
        if (ticket_has_audience(claims, issuer.audience(kind))) return true;
    return false;
}

// The one step from the "authorization" header to a verified ticket of this
// community. Its "sub" is the account key that the body slot and the
// charges count.
Result<VerifiedTicket> community_ticket(const TicketIssuer& issuer, const HttpHeaders& headers) {
    auto token = bearer_token(headers.get("authorization"));
    if (!token) return fail(std::move(token.error()));
    auto claims = verify_access_ticket(issuer, *token, std::nullopt);
    if (!claims) return fail(std::move(claims.error()));
    if (!names_this_community(issuer, *claims)) return fail("Access ticket audience mismatch");
    std::string account(str_field(*claims, "sub"));
    if (account.empty() || account.size() > kMaxSubjectBytes) return fail("Invalid token subject");
    return VerifiedTicket{std::move(account), std::move(*claims)};
}

// The route's kind: its audience, then its own rules.
Result<VerifiedTicket> ticket_of_kind(const ApiFrontEnd& front, TicketKind kind, VerifiedTicket ticket,
                                      std::string_view method) {
    if (!ticket_has_audience(ticket.claims, front.issuer.audience(kind))) return fail("Access ticket audience mismatch");
    auto checked = front.kind_rules(kind, std::move(ticket.claims), method);
    if (!checked) return fail(std::move(checked.error()));
    checked->account = std::move(ticket.account);
    return checked;
}

HttpResponse empty_reply(unsigned status) { return HttpResponse::with_status(status); }

}  // namespace

HttpResponse json_response(const Json& body) {
    HttpResponse response;
    response.headers.set("content-type", "application/json");
    response.body = body.dump();
    return response;
}

HttpResponse json_error_response(unsigned status, std::string_view message) {
    HttpResponse response = HttpResponse::with_status(status);
    response.headers.set("content-type", "application/json");
    response.body = Json{{"error", message}}.dump();
    return response;
}

awaitable<HttpResponse> serve_api_request(const ApiFrontEnd& front, const RouteShape* route,
                                          const PathCaptures& captures, HttpRequest& request, RequestPermits* permits,
                                          const ApiDispatcher& dispatch) {
    ApiRequest api{request.method, std::string(request.path()), captures, std::string(request.query()),
                   request.headers, {}, {}, request.peer, {}};
    const auto origin = request_origin(request.headers);
    auto reply = [&](HttpResponse response) { return stamped(std::move(response), origin); };
    auto refuse = [&](const Error& error) { return reply(http_error_response(error)); };

    if (route == nullptr) co_return reply(empty_reply(404));
    const bool safe = is_safe_method(api.method);
    if (!safe && origin && !is_allowed_origin(*origin)) co_return refuse(Error("Origin denied"));
    if (api.method == "OPTIONS") co_return reply(empty_reply(204));
    if (!route->allows(api.method)) co_return refuse(Error("Unsupported method"));

    if (route->ticket) {
        auto ticket = community_ticket(front.issuer, api.headers);
        if (!ticket) co_return refuse(ticket.error());
        api.ticket = std::move(*ticket);
    }
    if (route->reads_body(api.method)) {
        // Bodies are counted per account, so a route that reads one names
        // a ticket; the table holds no other.
        if (!api.ticket) co_return refuse(Error("Community access required"));
        std::optional<Result<RequestSlot>> slot(acquire_request_slot(front.limiter, api.ticket->account));
        if (!*slot) co_return refuse(slot->error());
        BodyRead body = co_await request.read_body(route->body_limit, front.body_timeout);
        // The slot counts body reads only: it is free again before dispatch.
        slot.reset();
        switch (body.status) {
            case BodyStatus::complete: break;
            case BodyStatus::timed_out: co_return reply(empty_reply(408));
            case BodyStatus::too_large: co_return reply(empty_reply(413));
            case BodyStatus::failed: co_return reply(empty_reply(400));
        }
        api.body = std::move(body.data);
    }
    if (route->ticket) {
        auto ticket = ticket_of_kind(front, *route->ticket, std::move(*api.ticket), api.method);
        if (!ticket) co_return refuse(ticket.error());
        api.ticket = std::move(*ticket);
    }
    if (permits != nullptr) {
        if (auto refused = permits->take(request.headers)) co_return std::move(*refused);
    }

    Result<HttpResponse> dispatched = co_await dispatch(api);
    request.give_back_body(std::move(api.body));
    if (!dispatched) co_return refuse(dispatched.error());
    co_return reply(std::move(*dispatched));
}

}  // namespace tw
