#pragma once
// Integration webhooks: an outside service posts plain-text messages into one
// room under the webhook's own name and avatar. The account platform signs a
// short-lived webhook ticket that binds the exact request body; this server
// keeps one record per webhook under the document's "webhooks" and answers
// four actions: "authorize", "upsert", "delete" and "deliver". The server
// stores no webhook URL or secret: whoever holds a valid ticket for an
// account acts for it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/later.hpp"
#include "base/time.hpp"
#include "community/domain.hpp"
#include "edge/front_end.hpp"
#include "server/context.hpp"

namespace tw {

inline constexpr std::size_t kMaxWebhooks = 100;
inline constexpr std::size_t kMaxWebhookNameChars = 80;
inline constexpr std::size_t kMaxWebhookAvatarBytes = 45'000;
inline constexpr std::size_t kMaxWebhookContentChars = 4'000;
inline constexpr std::size_t kMaxWebhookBodyBytes = 65'536;
inline constexpr std::int64_t kMaxWebhookTicketLifetimeSeconds = 60;
inline constexpr std::string_view kWebhookSenderPrefix = "webhook:";

// Community access, listed in "members", "manageRooms", "viewChannel" and
// "sendMessages" in the room, and the room listed in "rooms": on the
// committed document, or `on_head` on the head state (what a change being
// staged is checked against).
bool can_manage_webhooks(const Store& store, std::string_view user_id, std::string_view room_id,
                         bool on_head = false);

// The checks of a verified webhook ticket's claims against the raw body:
// "iat" and "exp" unsigned with a lifetime of 0 to 60 s ("Invalid webhook
// ticket lifetime"), then "digest" the lower-case SHA-256 hex of the body
// bytes ("Webhook body mismatch"). The subject ("sub", empty when not text).
Result<std::string> check_webhook_ticket(const Json& claims, std::string_view body);

// One webhook request of `subject`, under the server-state lock in the
// blocking pool. Each action is a row of a table: the checks it meets
// first ("id", the record as the staged changes leave it), the reader of
// its typed request and its handler; an unknown action meets a record's
// checks and is refused. A change is answered once it is durable; `now`
// stamps a delivered message: its event is staged after the room's stored
// and staged events, and once durable it is appended and indexed, then
// pushed to the room's viewers and answered. A repeat of the same job and
// content pushes the stored event again (once durable, when it is still
// staged).
Later<Result<HttpResponse>> handle_webhook_request(ServerState& state, std::string_view subject, const Json& request,
                                                   SystemTime now);

// POST "/integrations/webhooks", once the front end has verified the
// ticket for this community's webhook audience and the dispatcher has
// charged its subject: the body's size, the ticket's lifetime and digest,
// the body read, and the request run under the server-state guard.
boost::asio::awaitable<Result<HttpResponse>> webhook_ingress(ServerContext& context, const ApiRequest& request);

}  // namespace tw
