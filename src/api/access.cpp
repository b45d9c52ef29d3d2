/*
 * Decides who gets into a community: it sets or checks the server password, accepts invites, and
 * tells a member which of some listed ids are active members. Password and invite both end in the
 * document's "access" object, where "approved" lists admitted members and "revision" marks
 * password changes. Hashing is slow, so it runs on the blocking pool outside the state guard, and
 * its result is tied to the stored hash and revision it was based on. Attempts are counted in
 * tables with a mutex of their own, because they are also consulted without the guard. Changes are
 * staged, and the reply is given once they are decided.
 */
#include "api/access.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <utility>

#include "base/ascii.hpp"
#include "base/blocking_pool.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "community/domain.hpp"
#include "edge/password.hpp"
#include "server/store_writer.hpp"
#include "store/metadata_edit.hpp"
#include "voice/voice.hpp"

namespace tw {

namespace {

using boost::asio::awaitable;

// Checked in bytes before any other work on the password. It refuses no password the character
// limit allows, since 128 characters of at most four UTF-8 bytes each come to 512.
constexpr std::size_t kMaxPasswordBytes = 512;
constexpr std::size_t kMinPasswordChars = 8;
constexpr std::size_t kMaxPasswordChars = 128;
constexpr std::size_t kMaxPresenceIds = 100;
// The age, in seconds, at which a presence proof stops counting: one issued 35 seconds ago passes,
// one issued 36 seconds ago does not.
constexpr std::int64_t kPresenceProofSeconds = 36;
// The longest allowed span from "iat" to "exp" of an invite: 60 seconds pass, 61 do not.
constexpr std::int64_t kInviteProofSeconds = 60;

std::int64_t now_seconds() { return unix_seconds(system_wall_clock().now()); }

// A member id whose digits may be written in either case, as an invite may
// name its member.
bool is_any_case_member_id(std::string_view id) {
    // The prefix must be lower case as written; only what follows it is folded. The prefix test
    // comes first, so `substr` is never asked to start beyond the end of a shorter text.
    return id.starts_with("tw_") && is_member_id("tw_" + ascii_lowercase(id.substr(3)));
}

// The empty account is nobody: a ban without a text "userId" names no one
// here.
bool is_banned(MembershipView membership, std::string_view account) {
    return !account.empty() && membership.banned(account);
}

// A missing, negative or fractional number reads as 0, so a document that has never had a revision
// starts from 0.
std::uint64_t unsigned_or_zero(const Json& value) {
    return value.is_number_unsigned() ? value.get<std::uint64_t>() : 0;
}

std::optional<std::int64_t> integer_claim(const Json& claims, std::string_view name) {
    return signed_integer(field(claims, name));
}

}  // namespace

// Gives the key under which attempts from one network place are counted. An IPv4 peer gets the
// same key whether it arrives as IPv4 or mapped into IPv6. For other IPv6 peers the last eight of
// the sixteen bytes are cleared, so changing the host half of an address does not bring a fresh
// allowance.
std::string password_attempt_address(const boost::asio::ip::address& address) {
    if (address.is_v4()) return address.to_v4().to_string();
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    auto bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

// Drops the entries whose window has run out. A window starts with the entry and is not extended
// by later attempts, so a steady stream of attempts cannot keep itself locked out for good.
void prune_password_attempts(AccessTables& tables, std::int64_t now) {
    auto expired = [now](const auto& entry) {
        return now - static_cast<std::int64_t>(entry.second.start) >= kPasswordAttemptWindowSeconds;
    };
    std::erase_if(tables.password_attempts, expired);
    std::erase_if(tables.password_attempt_addresses, expired);
}

namespace {

// An attempt let through or refused as `admit_password_attempt` says, and
// counted only when `count`.
Result<void> judge_password_attempt(AccessTables& tables, std::string_view account, std::string_view address,
                                    std::int64_t now, bool count) {
    // Pruning first means that every entry found below belongs to a running window, and that a
    // full table has given up its stale places before a new key is turned away.
    prune_password_attempts(tables, now);
    // Three outcomes are kept apart: no value refuses, a null pointer is a new key that would be
    // let through but is not recorded, and any other pointer is the entry to count on.
    auto counted = [now, count](TextMap<CountingWindow>& counts, std::string_view key, std::size_t max_keys,
                                std::uint32_t share) -> std::optional<CountingWindow*> {
        auto found = counts.find(key);
        if (found == counts.end()) {
            // A full table refuses unknown keys instead of evicting known ones, which bounds
            // memory and keeps running counts from being pushed out. Keys already present go on as
            // before.
            if (counts.size() >= max_keys) return std::nullopt;
            if (!count) return nullptr;
            found = counts.emplace(std::string(key), CountingWindow{static_cast<std::uint64_t>(now), 0}).first;
        }
        if (found->second.count >= share) return std::nullopt;
        return &found->second;
    };
    // Both pointers stay usable until the counts are raised, because the two calls insert into
    // different tables.
    const auto by_account =
        counted(tables.password_attempts, account, kMaxPasswordAttemptAccounts, kMaxPasswordAttemptsPerAccount);
    if (!by_account) return fail("Try again in one minute.");
    const auto by_address = counted(tables.password_attempt_addresses, address, kMaxPasswordAttemptAddresses,
                                    kMaxPasswordAttemptsPerAddress);
    if (!by_address) return fail("Try again in one minute.");
    CountingWindow& window = tables.password_window;
    // The server-wide window is one record that is restarted when stale, so pruning does not touch
    // it.
    const bool fresh = now - static_cast<std::int64_t>(window.start) >= kPasswordAttemptWindowSeconds;
    // The trial run ends here, before the pointers are followed, since either may be null.
    if (!count) {
        if (!fresh && window.count >= kMaxPasswordAttemptsPerWindow)
            return fail("Server busy. Try again in one minute.");
        return {};
    }
    // Account and address are counted before the server-wide limit is tested, so an attempt
    // refused for a busy server still uses up a share of both.
    ++(*by_account)->count;
    ++(*by_address)->count;
    if (fresh) {
        // The window restarts at 1, not 0, because the present attempt is its first.
        window = CountingWindow{static_cast<std::uint64_t>(now), 1};
        return {};
    }
    if (window.count >= kMaxPasswordAttemptsPerWindow) return fail("Server busy. Try again in one minute.");
    ++window.count;
    return {};
}

}  // namespace

Result<void> admit_password_attempt(AccessTables& tables, std::string_view account, std::string_view address,
                                    std::int64_t now) {
    return judge_password_attempt(tables, account, address, now, true);
}

bool password_attempt_admissible(AccessTables& tables, std::string_view account, std::string_view address,
                                 std::int64_t now) {
    return judge_password_attempt(tables, account, address, now, false).has_value();
}

// Builds the edit for a new password (`set`) or for one member's approval. The returned function
// holds views of the account, hash and time, so those texts must outlive its run.
MetadataChange server_access_edit(std::string_view account, std::string_view hash, std::uint64_t expected_revision,
                                  bool set, std::string_view now_text) {
    return [account, hash, expected_revision, set, now_text](CommunityDocument& working) -> Result<void> {
        Json& w = working.state;
        const Json& access = field(w, "access");
        const Json& revision = field(access, "revision");
        const std::uint64_t current = revision.is_number_unsigned() ? revision.get<std::uint64_t>() : 0;
        // The revision ties the edit to the password it was prepared for. If a password was
        // checked at revision 4 and the owner has since set another, the document says 5 and the
        // approval is refused. Approvals do not raise the revision, so several members can be
        // admitted against the same one.
        if (current != expected_revision) return fail("Access changed. Try again.");
        if (set) {
            // Ownership is tested again inside the edit, because it may have changed since the
            // request was first looked at.
            if (str_field(w, "ownerId") != account || account.empty()) return fail("Owner changed");
            w["allowPublicEventsWithPassword"] = false;
            w["eventPrivacyRevision"] = unsigned_or_zero(field(w, "eventPrivacyRevision")) + 1;
            // The whole object is replaced, so every earlier approval goes and members must enter
            // the new password. This holds for an empty hash too.
            w["access"] = Json{{"passwordHash", hash}, {"revision", expected_revision + 1}, {"approved", Json::object()}};
            working.audit.push_back(Json{{"action", "server.password.changed"}, {"userId", account}, {"at", now_text}});
            return {};
        }
        // An approval does not build missing parts, unlike an accepted invite: without an
        // "approved" object it fails.
        if (!w.contains("access") || !w["access"].is_object() || !w["access"].contains("approved") ||
            !w["access"]["approved"].is_object())
            return fail("Invalid access state");
        Json& approved = w["access"]["approved"];
        // A member already listed passes even when the list is full, since writing the entry again
        // adds nothing.
        if (approved.size() >= kMaxApprovedEntries && !approved.contains(account)) return fail("Access list full");
        approved[std::string(account)] = true;
        return {};
    };
}

// Stages the change and returns a reply that is filled in later. `early` may be null when no
// change was made ahead; an empty one is then passed on, and the edit is supplied in either case.
Later<Result<HttpResponse>> commit_server_access(ServerState& state, std::string_view account, std::string_view hash,
                                                 std::uint64_t expected_revision, bool set, std::string_view now_text,
                                                 std::optional<EarlyChange>* early) {
    // The working copy below is the head's until it changes.
    if (is_banned(state.store.head_membership(), account))
        return Later<Result<HttpResponse>>::ready(fail("You are banned from this server."));
    std::optional<EarlyChange> none;
    auto prepared = early_or_now(state.store, early != nullptr ? *early : none,
                                 server_access_edit(account, hash, expected_revision, set, now_text));
    Later<Result<HttpResponse>> reply;
    // The callback keeps only the reply and `set`: the text views passed in may be gone by the
    // time the change is decided.
    stage_change(state, std::move(prepared), [reply, set](ServerState& state, const Result<bool>& edited) {
        if (!edited) {
            reply.give(fail(edited.error()));
            return;
        }
        if (set) {
            state.snapshot_dirty->store(true);
            // A new password withdraws every approval: calls end with it.
            sweep_voice_sessions(state, unix_millis(system_wall_clock().now()));
        }
        reply.give(json_response(Json{{"ok", true}}));
    });
    return reply;
}

// Approves the invited member without a password. The ban and the invite's creator are checked
// against the head state, so an invite made by a former owner no longer admits anyone once
// ownership has moved.
Later<Result<HttpResponse>> accept_invite(ServerState& state, std::string_view invitee, const Json& claims) {
    // An invite may name its member with upper-case digits; the member
    // connects under the lower-case id, so that is the one approved.
    const std::string id = ascii_lowercase(invitee);
    Later<Result<HttpResponse>> reply;
    const Json& document = state.store.head_state();
    if (is_banned(state.store.head_membership(), id)) {
        reply.give(fail("Banned from this server"));
        return reply;
    }
    if (str_field(document, "ownerId") != str_field(claims, "creatorId")) {
        reply.give(fail("Invite owner changed"));
        return reply;
    }
    auto prepared = prepare_metadata_edit(state.store, [&](CommunityDocument& working) -> Result<void> {
        Json& w = working.state;
        // A community that never had a password may lack these objects, so they are created here.
        // An existing password hash and revision are left as they are, and password checks already
        // under way stay valid.
        if (!w["access"].is_object()) w["access"] = Json{{"approved", Json::object()}};
        if (!w["access"]["approved"].is_object()) w["access"]["approved"] = Json::object();
        Json& approved = w["access"]["approved"];
        if (approved.size() >= kMaxApprovedEntries && !approved.contains(id)) return fail("Access list full");
        approved[id] = true;
        return {};
    });
    stage_change(state, std::move(prepared), [reply](ServerState& state, const Result<bool>& edited) {
        if (!edited) reply.give(fail(edited.error()));
        else reply.give(json_response(Json{{"id", field(state.store.document().state, "id")}, {"ok", true}}));
    });
    return reply;
}

Result<void> check_invite_claims(const Json& claims) {
    if (!field(claims, "sub").is_string() || !is_any_case_member_id(str_field(claims, "sub")))
        return fail("Invalid invite identity");
    const auto iat = integer_claim(claims, "iat");
    const auto exp = integer_claim(claims, "exp");
    // Both times are known to be present and non-negative before they are subtracted, so the
    // difference cannot overflow. An expiry before the issue time is refused as well.
    if (str_field(claims, "scope") != "invite:join" || !field(claims, "scope").is_string() || !iat || !exp ||
        *iat < 0 || *exp < 0 || *iat > *exp || *exp - *iat > kInviteProofSeconds)
        return fail("Invalid invite proof");
    return {};
}

Result<void> check_presence_claims(const Json& claims, std::int64_t now) {
    const auto iat = integer_claim(claims, "iat");
    // A proof from the future is refused before its age is worked out, so a clock running ahead
    // does not lengthen its life.
    if (!iat || *iat > now || now - *iat >= kPresenceProofSeconds) return fail("Presence proof expired");
    return {};
}

namespace {

// What the document says before a password is hashed: an answer already,
// or the stored hash and the access revision to commit against.
struct AccessLookup {
    // When this is set, the request is finished and the two fields below carry nothing.
    std::optional<HttpResponse> answer;
    std::string stored_hash;
    std::uint64_t revision = 0;
};

AccessLookup answered(HttpResponse response) { return AccessLookup{std::move(response), {}, 0}; }

// Must run under the state guard, as it reads the live store. The order of its checks decides what
// a caller learns: a banned account hears of the ban before anything about ownership or passwords.
Result<AccessLookup> look_up_access(ServerState& state, ServerContext::PasswordAttempts& attempts,
                                    const std::string& member_id, const std::string& address,
                                    const Json& password_field, const std::string& password, bool set) {
    const Json& document = state.store.document().state;
    if (is_banned(state.store.membership(), member_id)) {
        HttpResponse banned = json_response(Json{{"code", "banned"}, {"error", "You are banned from this server."}});
        banned.status = 403;
        return answered(std::move(banned));
    }
    if (set) {
        if (!is_owner(document, member_id)) return fail("Owner required");
        if (!password_field.is_string()) return fail("Password required");
        // An empty password skips the length limits, because that is how the owner removes the
        // password.
        if (!password.empty()) {
            const std::size_t chars = count_scalars(password);
            if (chars < kMinPasswordChars || chars > kMaxPasswordChars) return fail("Use 8–128 characters");
        }
    } else {
        // Someone who already has access, or who sent no password, is answered before counting, so
        // neither uses up an attempt.
        if (has_community_access(state.store, member_id)) return answered(json_response(Json{{"ok", true}}));
        if (password.empty()) return answered(json_error_response(401, "Enter the server password."));
        // The attempt is counted before any verdict is given out, so over the limit even the right
        // password gets 429. The mutex is needed because the handler also reads these tables
        // outside the state guard.
        std::lock_guard counting(attempts.mutex);
        if (auto admitted = admit_password_attempt(attempts.tables, member_id, address, now_seconds()); !admitted)
            return answered(json_error_response(429, admitted.error().message));
    }
    const Json& access = field(document, "access");
    return AccessLookup{std::nullopt, std::string(str_field(access, "passwordHash")),
                        unsigned_or_zero(field(access, "revision"))};
}

// The committed document's access as its shelf gives it without the lock.
struct SeenAccess {
    std::string stored_hash;
    std::uint64_t revision = 0;
    bool owner = false;
    bool approved = false;
};

// Without a committed state everything stays blank: no owner, no hash, no approval. The handler
// then tries nothing ahead and leaves the decision to the guarded step.
SeenAccess seen_access(const CommittedState& committed, std::string_view member_id) {
    SeenAccess seen;
    if (committed.state == nullptr) return seen;
    const auto& state = *committed.state;
    if (const auto owner = state.find("ownerId"); owner != state.end())
        seen.owner = !member_id.empty() && is_text(owner->second, member_id);
    if (const auto access = state.find("access"); access != state.end()) {
        seen.stored_hash = std::string(str_field(access->second, "passwordHash"));
        seen.revision = unsigned_or_zero(field(access->second, "revision"));
        seen.approved = is_true(field(field(access->second, "approved"), member_id));
    }
    return seen;
}

// The password hashed (`set`) or checked against `stored_hash`: the hash
// to store, the empty text for a match, none for a mismatch.
Result<std::optional<std::string>> hash_or_check(const std::string& password, const std::string& stored_hash,
                                                 bool set) {
    if (set) {
        // No hash is made of an empty new password; the empty text is stored in its place.
        if (password.empty()) return std::optional<std::string>(std::string());
        auto hashed = hash_server_password(password);
        if (!hashed) return fail(std::move(hashed.error()));
        return std::optional<std::string>(std::move(*hashed));
    }
    auto verdict = verify_server_password(password, stored_hash);
    if (!verdict) return fail(std::move(verdict.error()));
    if (*verdict == PasswordVerdict::mismatch) return std::optional<std::string>();
    return std::optional<std::string>(std::string());
}

// A password hashed or checked before the step under the lock, against
// the stored hash and revision the committed document had then, with the
// change made ahead.
struct HashedAhead {
    bool tried = false;
    // No password permit was free.
    bool busy = false;
    SeenAccess seen;
    // Starts out as a mismatch, so a job that has not run cannot be taken for a correct password.
    Result<std::optional<std::string>> hashed = std::optional<std::string>();
    std::optional<EarlyChange> early;
};

// What the step under the lock decided: an answer, the change staged, or
// the look's stored hash and revision for a password still to be hashed
// or checked.
struct AccessStep {
    std::optional<HttpResponse> answer;
    std::optional<Later<Result<HttpResponse>>> committed;
    AccessLookup lookup;
};

}  // namespace

// Serves both the owner setting a password and a member entering one. The quick way hashes ahead
// and finishes in one guarded step; the slow way needs a second step because the first look could
// not foresee the request or was overtaken by a change.
awaitable<Result<HttpResponse>> handle_server_access(ServerContext& context, const ApiRequest& request, bool set) {
    const std::string& member_id = request.ticket->account;
    auto body = parse_json(request.body);
    if (!body) co_return fail(std::move(body.error()));
    const Json& password_field = field(*body, "password");
    // A value that is no text reads as empty here. The step still gets the raw field, so an owner
    // sending a number is refused instead of removing the password.
    const std::string password = password_field.is_string() ? password_field.get<std::string>() : std::string();
    if (password.size() > kMaxPasswordBytes) co_return fail("Password too long");
    const std::string address = password_attempt_address(request.peer);

    // The password is hashed, or checked, before the one step under the
    // lock when what can be seen without it (the committed document, the
    // attempts counted so far) says the step would ask for it; the step
    // then makes its checks in their order and uses the verdict only when
    // the stored hash is still the one it was made against. Otherwise the
    // step answers alone, or, should it ask for a password after all, the
    // password is dealt with after it and the change made in a step of its
    // own.
    HashedAhead ahead;
    ahead.seen = seen_access(context.committed_shelf->get(), member_id);
    if (set) {
        const std::size_t chars = count_scalars(password);
        // These are the step's own conditions for the owner, tested early to avoid hashing for a
        // request that will be refused.
        ahead.tried = ahead.seen.owner && password_field.is_string() &&
                      (password.empty() || (chars >= kMinPasswordChars && chars <= kMaxPasswordChars));
    } else if (!password.empty() && !ahead.seen.owner && !ahead.seen.stored_hash.empty() && !ahead.seen.approved) {
        std::lock_guard counting(context.password_attempts.mutex);
        // This only asks whether the attempt would be let through. It is counted once, in the
        // guarded step, so trying ahead does not charge the member twice.
        ahead.tried = password_attempt_admissible(context.password_attempts.tables, member_id, address, now_seconds());
    }
    if (ahead.tried) {
        auto permit = context.password_permits.try_acquire();
        // Being busy is noted, not answered: the step must still give a ban, a refusal or an
        // existing approval precedence over 429.
        ahead.busy = !permit;
        if (permit) {
            auto hash_job = [&context, &password, &member_id, &ahead, set, permit = std::move(permit)]() mutable {
                ahead.hashed = hash_or_check(password, ahead.seen.stored_hash, set);
                // The permit limits hashing alone, so it is given back before the change is
                // prepared.
                permit.reset();
                // Only a new hash or a matching password leads to a change; after an error or a
                // mismatch there is nothing to prepare.
                if (ahead.hashed && *ahead.hashed) {
                    const std::string now_text = format_rfc3339(system_wall_clock().now());
                    ahead.early = make_early_change(
                        *context.head_shelf,
                        server_access_edit(member_id, **ahead.hashed, ahead.seen.revision, set, now_text));
                }
            };
            // The job writes into `ahead` through a reference, so its results are read only after
            // this wait.
            if (auto hashed = co_await run_blocking(context.blocking, std::move(hash_job)); !hashed)
                co_return fail(std::move(hashed.error()));
        }
    }

    // The live document has the last word: the step repeats the look-up, and what was worked out
    // ahead counts only where it still fits.
    auto step = [&context, &member_id, &address, &password_field, &password, &ahead,
                 set](ServerState& state) -> Result<AccessStep> {
        auto looked =
            look_up_access(state, context.password_attempts, member_id, address, password_field, password, set);
        if (!looked) return fail(std::move(looked.error()));
        if (looked->answer) return AccessStep{std::move(looked->answer), std::nullopt, {}};
        if (ahead.busy)
            return AccessStep{json_error_response(429, "Server busy. Try again shortly."), std::nullopt, {}};
        // A verdict against an old hash says nothing about the new one, so the password must be
        // checked again. A hash made for `set` does not depend on the stored one and stays usable.
        if (!ahead.tried || (!set && looked->stored_hash != ahead.seen.stored_hash))
            return AccessStep{std::nullopt, std::nullopt, std::move(*looked)};
        if (!ahead.hashed) return fail(ahead.hashed.error());
        if (!*ahead.hashed) return AccessStep{json_error_response(403, "Incorrect server password."), std::nullopt, {}};
        // The change made ahead carries the revision seen then. If that was 4 and the document now
        // says 5, it is dropped and the edit is made anew against 5, with the hash already at
        // hand.
        std::optional<EarlyChange>* early = looked->revision == ahead.seen.revision ? &ahead.early : nullptr;
        return AccessStep{std::nullopt,
                          commit_server_access(state, member_id, **ahead.hashed, looked->revision, set,
                                               format_rfc3339(system_wall_clock().now()), early),
                          {}};
    };
    auto stepped = co_await under_state_guard(context, std::move(step));
    // What is left of the early change goes before the wait for durability:
    // its permit is one of the few.
    ahead.early.reset();
    if (!stepped) co_return fail(std::move(stepped.error()));
    if (stepped->answer) co_return std::move(*stepped->answer);
    if (stepped->committed) co_return co_await stepped->committed->take();

    // From here the password is dealt with after the step. The attempt has been counted there, so
    // it is not counted again.
    const std::string stored_hash = std::move(stepped->lookup.stored_hash);
    const std::uint64_t revision = stepped->lookup.revision;
    auto permit = context.password_permits.try_acquire();
    if (!permit) co_return json_error_response(429, "Server busy. Try again shortly.");
    // This job takes copies of the texts and owns the permit, which is released when the job is
    // destroyed.
    auto hash_job = [password, stored_hash, set, permit = std::move(permit)]() {
        return hash_or_check(password, stored_hash, set);
    };
    auto hashed = co_await run_blocking(context.blocking, std::move(hash_job));
    if (!hashed) co_return fail(std::move(hashed.error()));
    if (!*hashed) co_return json_error_response(403, "Incorrect server password.");

    // The revision from the first step is passed on, not read afresh. If the password changed
    // while this one was being hashed, the edit refuses it.
    auto commit = [member_id, hash = std::move(**hashed), revision, set](ServerState& state) {
        return commit_server_access(state, member_id, hash, revision, set, format_rfc3339(system_wall_clock().now()));
    };
    co_return co_await answered_under_state_guard(context, std::move(commit));
}

// The account and the claims are copied into the step, which then needs nothing from the request.
awaitable<Result<HttpResponse>> handle_invite(ServerContext& context, const ApiRequest& request) {
    auto accept = [invitee = request.ticket->account, claims = request.ticket->claims](ServerState& state) {
        return accept_invite(state, invitee, claims);
    };
    co_return co_await answered_under_state_guard(context, std::move(accept));
}

namespace {

// A malformed request is refused before the viewer's standing is looked up. Ids that are well
// formed but belong to no active member are left out of the answer without an error.
Result<HttpResponse> present_members(ServerState& state, const std::string& viewer, const Json& body) {
    if (!is_member_id(viewer)) return fail("Invalid presence identity");
    // The body must hold "ids" and nothing else; an extra key is refused.
    if (!body.is_object() || body.size() != 1 || !body.contains("ids") || !body["ids"].is_array())
        return fail("Invalid presence request");
    const Json& ids = body["ids"];
    if (ids.size() > kMaxPresenceIds) return fail("Invalid presence identities");
    for (const Json& id : ids)
        if (!id.is_string() || !is_member_id(id.get_ref<const std::string&>()))
            return fail("Invalid presence identities");
    const Standing standing = tw::standing(state.store, viewer);
    if (!standing.member()) return fail("Community membership required");
    if (!standing.access) return json_error_response(403, "Community access required");
    Json present = Json::array();
    // The views point into the strings of `body`, which stays unchanged throughout. An id sent
    // twice is listed once, at its first place.
    std::unordered_set<std::string_view> yielded;
    for (const Json& id : ids) {
        const auto& text = id.get_ref<const std::string&>();
        // The namespace is spelled out because the local variable `standing` hides the function of
        // that name.
        if (tw::standing(state.store, text).active() && yielded.insert(text).second) present.push_back(text);
    }
    HttpResponse reply = json_response(Json{{"members", std::move(present)}, {"viewerId", viewer}});
    // The answer depends on the viewer and on the moment, so it must not be kept in a cache.
    reply.headers.set("cache-control", "no-store");
    return reply;
}

}  // namespace

awaitable<Result<HttpResponse>> handle_presence(ServerContext& context, const ApiRequest& request) {
    auto body = parse_json(request.body);
    if (!body) co_return fail(std::move(body.error()));
    // The parsed body is moved into the step, which therefore owns the text its views refer to.
    auto present = [viewer = request.ticket->account, body = std::move(*body)](ServerState& state) {
        return present_members(state, viewer, body);
    };
    co_return co_await under_state_guard(context, std::move(present));
}

}  // namespace tw
