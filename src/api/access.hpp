#pragma once
// How members gain community access over HTTP: the server password (the
// owner sets or clears it, members prove it once and are approved), invite
// proofs that approve the invitee, and presence proofs that ask which of a
// list of accounts are members with access.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "edge/front_end.hpp"
#include "server/context.hpp"

namespace tw {

inline constexpr std::size_t kMaxPasswordAttemptAccounts = 4'096;
inline constexpr std::uint32_t kMaxPasswordAttemptsPerAccount = 5;
inline constexpr std::uint32_t kMaxPasswordAttemptsPerWindow = 60;
inline constexpr std::int64_t kPasswordAttemptWindowSeconds = 60;

// Drops every account whose first counted attempt lies 60 s or more before
// `now`.
void prune_password_attempts(AccessTables& tables, std::int64_t now);
// Counts one attempt of the account and of the server, or refuses with "Try
// again in one minute." or "Server busy. Try again in one minute.". A
// refusal by the server-wide window still counts the account's attempt.
Result<void> admit_password_attempt(AccessTables& tables, std::string_view account, std::int64_t now);

// The store change behind a join (`set` false: approve the account) or a new
// password (`set` true: install `hash`, drop every approval); refused when
// the access revision is no longer `expected_revision`. 200 {"ok":true}.
Result<HttpResponse> commit_server_access(ServerState& state, std::string_view account, std::string_view hash,
                                          std::uint64_t expected_revision, bool set, std::string_view now_text);

// Records the invitee (lower-cased) as approved; 200 {"id": …, "ok": true}.
Result<HttpResponse> accept_invite(ServerState& state, std::string_view invitee, const Json& claims);

// POST "/access" (`set` false) and "/access/password" (`set` true) once the
// member is known and charged.
boost::asio::awaitable<Result<HttpResponse>> handle_server_access(ServerContext& context, std::string member_id,
                                                                  const ApiRequest& request, bool set);
// POST "/access/invite".
boost::asio::awaitable<Result<HttpResponse>> handle_invite(ServerContext& context, const ApiRequest& request);
// POST "/platform/presence/members".
boost::asio::awaitable<Result<HttpResponse>> handle_presence(ServerContext& context, const ApiRequest& request);

}  // namespace tw
