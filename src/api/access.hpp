#pragma once
// How members gain community access over HTTP: the server password (the
// owner sets or clears it, members prove it once and are approved), invite
// proofs that approve the invitee, and presence proofs that ask which of a
// list of accounts are members with access.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "base/error.hpp"
#include "base/later.hpp"
#include "edge/front_end.hpp"
#include "server/context.hpp"
#include "server/early_change.hpp"

namespace tw {

// The largest bodies "/access" and "/access/password", and the presence
// route, take.
inline constexpr std::size_t kMaxAccessBody = 2'048;
inline constexpr std::size_t kMaxPresenceBody = 16'384;

inline constexpr std::size_t kMaxPasswordAttemptAccounts = 4'096;
inline constexpr std::size_t kMaxPasswordAttemptAddresses = 4'096;
inline constexpr std::uint32_t kMaxPasswordAttemptsPerAccount = 5;
inline constexpr std::uint32_t kMaxPasswordAttemptsPerWindow = 60;
// One client address's share of the server-wide window: many accounts from
// one place cannot spend it all and lock the right password out elsewhere.
inline constexpr std::uint32_t kMaxPasswordAttemptsPerAddress = kMaxPasswordAttemptsPerWindow / 8;
inline constexpr std::int64_t kPasswordAttemptWindowSeconds = 60;

// The key a client address's attempts are counted under: an IPv4 address
// (also when mapped into IPv6) as it is, an IPv6 address by its /64, the
// least a single client is usually given.
std::string password_attempt_address(const boost::asio::ip::address& address);

// Drops every account and address whose first counted attempt lies 60 s or
// more before `now`.
void prune_password_attempts(AccessTables& tables, std::int64_t now);
// Counts one attempt of the account, of its client address (a key of
// password_attempt_address) and of the server, or refuses with "Try again in
// one minute." (the account's or the address's share is spent; nothing is
// counted) or "Server busy. Try again in one minute.". A refusal by the
// server-wide window still counts the account's and the address's attempt.
Result<void> admit_password_attempt(AccessTables& tables, std::string_view account, std::string_view address,
                                    std::int64_t now);
// Whether `admit_password_attempt` would count the attempt now; counts
// nothing (it drops what the window let go of, as that does first).
bool password_attempt_admissible(AccessTables& tables, std::string_view account, std::string_view address,
                                 std::int64_t now);

// The store change behind a join (`set` false: approve the account) or a new
// password (`set` true: install `hash`, drop every approval), staged on the
// head; refused when the access revision is no longer `expected_revision`.
// 200 {"ok":true} once durable.
// `early`, when given, is that edit made ahead of the lock by
// `server_access_edit` (server/early_change.hpp).
Later<Result<HttpResponse>> commit_server_access(ServerState& state, std::string_view account, std::string_view hash,
                                                 std::uint64_t expected_revision, bool set, std::string_view now_text,
                                                 std::optional<EarlyChange>* early = nullptr);
// The edit of that change, once the account is not banned. Borrows its
// arguments.
MetadataChange server_access_edit(std::string_view account, std::string_view hash, std::uint64_t expected_revision,
                                  bool set, std::string_view now_text);

// Records the invitee (lower-cased) as approved; 200 {"id": …, "ok": true}
// once durable.
Later<Result<HttpResponse>> accept_invite(ServerState& state, std::string_view invitee, const Json& claims);

// An invite proof's own rules after its signature and audience: "sub" a
// member id in either case ("Invalid invite identity"), "scope"
// "invite:join", "iat" and "exp" non-negative with at most 60 s between them
// ("Invalid invite proof").
Result<void> check_invite_claims(const Json& claims);
// A presence proof's: "iat" not after `now` and less than 36 s before it
// ("Presence proof expired").
Result<void> check_presence_claims(const Json& claims, std::int64_t now);

// POST "/access" (`set` false) and "/access/password" (`set` true), for the
// member of the request's ticket.
boost::asio::awaitable<Result<HttpResponse>> handle_server_access(ServerContext& context, const ApiRequest& request,
                                                                  bool set);
// POST "/access/invite", for the invitee of the request's invite proof.
boost::asio::awaitable<Result<HttpResponse>> handle_invite(ServerContext& context, const ApiRequest& request);
// POST "/platform/presence/members", for the viewer of the request's
// presence proof.
boost::asio::awaitable<Result<HttpResponse>> handle_presence(ServerContext& context, const ApiRequest& request);

}  // namespace tw
