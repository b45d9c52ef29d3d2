#pragma once
// The one entry point of every client message that a session does not
// answer itself: the one step of a message under the `server_state` lock,
// run to completion, so the whole server state is its alone meanwhile. The
// session runs it in the blocking pool, or, when the step costs a few
// lookups whatever the size of the community (an envelope's, or a command's
// whose change was made ahead of the lock), on the network thread the lock
// was handed to. The message table says what it does with each type.

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/keyed_hash.hpp"
#include "base/time.hpp"
#include "messaging/devices.hpp"
#include "server/context.hpp"
#include "server/state.hpp"

namespace tw {

struct UnlockedWork;
struct CommandAhead;
struct DeviceSaveAhead;
struct MessageRow;

// Handles `message` of the connection `connection_id`, whose session holds
// `identity` and `access_expires_at`; re-authentication replaces both.
// Checks, in this order: community access, the row's protocol level, the
// connection still registered, membership, the row's gates; then the row's
// handler. A failure is answered to the client with its message; success
// sends whatever the handler queued itself.
// A handler may leave work for after the lock in `after_unlock` (see
// MessageCall).
// `ahead`, when given, is the message's command prepared ahead of the lock;
// `device_save`, when given, carries a device save made ahead of it, or
// asks for one (see DeviceSaveAhead).
Result<void> handle_client_message(const ServerContext& context, ServerState& state, const Id16& connection_id,
                                   MemberIdentity& identity, std::int64_t& access_expires_at, bool permissions_v2,
                                   const Json& message, UnlockedWork* after_unlock = nullptr,
                                   CommandAhead* ahead = nullptr, DeviceSaveAhead* device_save = nullptr);

// Whether `row`'s command is prepared ahead of the lock: a community command
// that changes the state beside the events and removes no rooms.
bool prepares_ahead(const MessageRow& row);

// Makes the change of `message`, a command of `user_id` whose row
// prepares_ahead, on the staged head as it is now (the changes staged
// before it count, as they do under the lock), without the
// `server_state` lock: copying the state and comparing the result with it
// cost the size of the community, which the lock's holder then does not
// spend. The command path stages it when the head is still that state, and
// makes the change again under the lock otherwise.
// None when as many early changes as are allowed at once wait already.
std::optional<CommandAhead> prepare_command_ahead(const ServerContext& context, const MessageRow& row,
                                                  std::string_view user_id, const Json& message);

// A message of a row answered by a voice handler: the same entry checks but
// membership (the right to connect stands for it), then the voice ones in
// this order: "sessionId", the sessions swept, and but for "voiceLeave"
// "roomId" and the right to connect there; then the row's handler. Takes
// the `server_state` lock itself; the handler may let it go while the relay
// or the SFU answers. An error is the message's answer.
boost::asio::awaitable<Result<void>> handle_voice_message(std::shared_ptr<ServerContext> context, Id16 connection_id,
                                                          Json identity, Json message, const WallClock& clock);

}  // namespace tw
