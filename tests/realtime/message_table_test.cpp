#include "realtime/message_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "base/runtime.hpp"
#include "base/time.hpp"
#include "dev_issuer/tickets.hpp"
#include "edge/abuse.hpp"
#include "edge/http_limits.hpp"
#include "edge/http_server.hpp"
#include "realtime/dispatch.hpp"
#include "startup/router.hpp"
#include "startup/tls.hpp"
#include "store/metadata_edit.hpp"
#include "support/eventually.hpp"
#include "support/manual_clock.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/server_fixture.hpp"
#include "support/staged_writes.hpp"
#include "support/ws_frames.hpp"

namespace {

using tw::Json;
using tw::RateClass;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace dev = tw::dev_issuer;

constexpr const char* kIssuer = "http://127.0.0.1:8787";
constexpr const char* kEventId = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// The server's socket door on loopback around a real store, whose one member
// (not the owner) the test signs tickets for; the member's budgets run on a
// clock that moves only when the test moves it.
class SocketDoor {
public:
    SocketDoor() {
        const Json config = {{"id", twtest::kServerTestCommunityId},
                             {"issuer", kIssuer},
                             {"publicJwk", *dev::public_jwk_from_pem(key_pem_)}};
        const Json document = {{"ownerId", "tw_owner"},
                               {"members", Json::array({Json{{"id", member_id()}, {"roleIds", Json::array()}}})}};
        context_ = twtest::make_context(dir_.path(), config, std::make_shared<tw::IceProvider>(), document, clock_,
                                        tw::system_wall_clock(), runtime_->blocking());
        auto bound = tw::HttpServer::bind(*runtime_, asio::ip::address_v4::loopback(), 0, std::nullopt,
                                          tw::build_router(context_, tw::make_request_limits(clock_)));
        EXPECT_TRUE(bound.has_value());
        server_ = std::move(*bound);
        auto done = std::make_shared<std::promise<void>>();
        served_ = done->get_future();
        asio::co_spawn(runtime_->io(), server_->serve(), [done](std::exception_ptr) { done->set_value(); });
    }
    ~SocketDoor() {
        server_->shutdown(0s);
        served_.wait_for(30s);
        runtime_->shutdown();
    }

    std::string member_id() const { return dev::key_id(member_); }
    std::uint16_t port() const { return server_->local_port(); }

    // The subprotocol offer of a session at the old protocol level or the
    // current one.
    std::string offer(bool permissions_v2) const {
        const std::int64_t now = tw::unix_seconds(tw::system_wall_clock().now()) - 1;
        const Json claims =
            dev::member_ticket_claims(kIssuer, twtest::kServerTestCommunityId, member_, nullptr, Json::object(), now, 3600);
        return "tessellwind, " + *dev::mint_ticket(key_pem_, claims) +
               (permissions_v2 ? ", tessellwind-permissions-v2" : "");
    }

    // Every budget of the member full again.
    void refill() { clock_.advance(1h); }

    // The member's budgets that are no longer full.
    std::set<RateClass> drawn_on() {
        std::set<RateClass> drawn;
        for (const RateClass cls : {RateClass::voice_join, RateClass::history, RateClass::envelopes,
                                    RateClass::commands, RateClass::realtime, RateClass::api_reads,
                                    RateClass::api_writes, RateClass::file_chunks, RateClass::gif_search}) {
            const double capacity = tw::rate_class_limits(cls).capacity;
            if (!tw::charge_account(*context_->account_limiter, member_id(), {{cls, capacity}}, clock_.now()))
                drawn.insert(cls);
        }
        return drawn;
    }

private:
    twtest::ManualClock clock_;
    std::string key_pem_ = *dev::generate_ticket_key_pem();
    dev::SigningKeyPair member_ = dev::new_signing_key_pair();
    twtest::TempDir dir_;
    // Declared before the context, whose blocking work (the store's writer
    // among it) runs on its pool: its end waits for that work before its
    // threads and executors go.
    std::unique_ptr<tw::Runtime> runtime_ = std::move(*tw::Runtime::build(2));
    std::shared_ptr<tw::ServerContext> context_;
    std::unique_ptr<tw::HttpServer> server_;
    std::future<void> served_;
};

// A session of the member over a raw socket, reading the server's text
// frames one by one.
class Session {
public:
    Session(std::uint16_t port, std::string_view offer) : client_(port) {
        client_.send(twtest::upgrade_request(offer));
        const std::string head = client_.read_until("\r\n\r\n", 20s);
        upgraded_ = head.starts_with("HTTP/1.1 101 ");
        head_size_ = head.find("\r\n\r\n") + 4;
    }
    bool upgraded() const { return upgraded_; }

    void send(const Json& message) { client_.send(twtest::client_frame(0x1, message.dump())); }

    // The next text frame that is not a snapshot; null when none came within
    // a generous bound.
    Json next_answer() {
        Json answer;
        twtest::eventually(
            [&] {
                const auto frames = twtest::server_frames(std::string_view(client_.read_more(100ms)).substr(head_size_));
                for (; read_ < frames.size() && answer.is_null(); ++read_) {
                    if (frames[read_].opcode != 0x1) continue;
                    Json message = Json::parse(frames[read_].payload);
                    if (message.value("type", "") != "snapshot") answer = std::move(message);
                }
                return !answer.is_null() || client_.closed();
            },
            60s);
        return answer;
    }

private:
    twtest::RawClient client_;
    bool upgraded_ = false;
    std::size_t head_size_ = 0;
    std::size_t read_ = 0;
};

// The answers of one message on each of the three sessions: the old
// protocol level, the current one, and the current one with the moderation,
// community-feature and large-room capabilities declared.
using Answers = std::array<std::string, 3>;
Answers each(const std::string& answer) { return {answer, answer, answer}; }

constexpr const char* kOldLevel = "Update Tessellwind to manage roles and channel permissions.";
constexpr const char* kNoSession = "invalid length: found 0";
constexpr const char* kLayoutChanged = "Channels changed. Try again with the latest layout.";
constexpr const char* kManageRoles = "Manage roles permission required";
constexpr const char* kNoCall = "Join this voice call first";

struct Outcome {
    std::string type;
    // The member's one budget the message drew on.
    RateClass budget;
    Answers answers;
    // The error carries the message's "id" as "eventId".
    bool echoes_event_id = false;
};

// What a member who owns nothing meets for {"type": …, "id": <a UUID>} and
// nothing else: the budget it is charged to, the protocol level and
// capability gates that refuse it, and otherwise the first check of its
// handler. Unknown types (any other spelling included) are commands that
// nothing serves.
const std::vector<Outcome> kOutcomes = {
    {"ping", RateClass::realtime, each("Invalid heartbeat")},
    {"clientCapabilities", RateClass::realtime, each("Unsupported client capabilities")},
    {"reauthenticate", RateClass::commands, each("Malformed access ticket")},
    {"typing", RateClass::realtime, each("Invalid channel")},
    {"envelope", RateClass::envelopes, each("Invalid roomId"), true},
    {"history", RateClass::history, each("Channel not found")},
    {"historyShareRequest", RateClass::history, each(kNoSession)},
    {"historyShareResponse", RateClass::envelopes, each(kNoSession)},
    {"deliveryReceipt", RateClass::realtime, each("Invalid receipt destination")},
    {"soundboardPlay", RateClass::realtime, each("Join voice before playing a sound")},
    {"roomGame", RateClass::realtime, each(kNoCall)},
    {"watchTogether", RateClass::realtime, each(kNoCall)},
    {"voiceJoin", RateClass::voice_join, each(kNoSession)},
    {"voicePrepare", RateClass::voice_join, each(kNoSession)},
    {"voiceLeave", RateClass::realtime, each(kNoSession)},
    {"voiceSignal", RateClass::realtime, each(kNoSession)},
    {"voiceStatus", RateClass::realtime, each(kNoSession)},
    {"voiceKey", RateClass::realtime, each(kNoSession)},
    {"voiceSfuOffer", RateClass::realtime, each(kNoSession)},
    {"voiceSfuCandidate", RateClass::realtime, each(kNoSession)},
    {"claim", RateClass::commands, each("Server setup is already complete")},
    {"createRoom", RateClass::commands, each("Room management permission required")},
    {"updateRoom", RateClass::commands, each("Invalid roomId")},
    {"deleteRoom", RateClass::commands, each("Invalid roomId")},
    {"createTemporaryRoom", RateClass::commands, each("Choose a permanent voice channel")},
    {"setTemporaryRoomPolicy", RateClass::commands, each("Choose a permanent voice channel")},
    {"offerOwnership", RateClass::commands, each("Invalid userId")},
    {"acceptOwnership", RateClass::commands, each("No valid ownership offer")},
    {"updateServer", RateClass::commands, each("Only the owner can change server settings")},
    {"kickMember", RateClass::commands, {kOldLevel, "Update Tessellwind to moderate members", "Invalid member identity"}},
    {"banMember", RateClass::commands, {kOldLevel, "Update Tessellwind to moderate members", "Invalid member identity"}},
    {"unbanMember", RateClass::commands, {kOldLevel, "Update Tessellwind to moderate members", "Invalid member identity"}},
    {"moveRoom", RateClass::commands, {kOldLevel, kLayoutChanged, kLayoutChanged}},
    {"createCategory", RateClass::commands, {kOldLevel, kLayoutChanged, kLayoutChanged}},
    {"updateCategory", RateClass::commands, {kOldLevel, kLayoutChanged, kLayoutChanged}},
    {"deleteCategory", RateClass::commands, {kOldLevel, kLayoutChanged, kLayoutChanged}},
    {"moveCategory", RateClass::commands, {kOldLevel, kLayoutChanged, kLayoutChanged}},
    {"setCategoryPermissions", RateClass::commands, {kOldLevel, kLayoutChanged, kLayoutChanged}},
    {"setRoles", RateClass::commands, {kOldLevel, kManageRoles, kManageRoles}},
    {"createRole", RateClass::commands, {kOldLevel, kManageRoles, kManageRoles}},
    {"updateRole", RateClass::commands, {kOldLevel, kManageRoles, kManageRoles}},
    {"deleteRole", RateClass::commands, {kOldLevel, kManageRoles, kManageRoles}},
    {"reorderRoles", RateClass::commands, {kOldLevel, kManageRoles, kManageRoles}},
    {"setRoomPermissions", RateClass::commands, {kOldLevel, kManageRoles, kManageRoles}},
    {"saveEvent", RateClass::commands, {"Update Tessellwind to use events", "Update Tessellwind to use events", kNoSession}},
    {"deleteEvent", RateClass::commands, {"Update Tessellwind to use events", "Update Tessellwind to use events", kNoSession}},
    {"setEventPrivacy", RateClass::commands,
     {"Update Tessellwind to use events", "Update Tessellwind to use events",
      "Only the server owner can allow public announcements"}},
    {"eventInterest", RateClass::commands, {"Update Tessellwind to use events", "Update Tessellwind to use events", kNoSession}},
    {"", RateClass::commands, each("Unsupported command")},
    {"dance", RateClass::commands, each("Unsupported command")},
    {"createroom", RateClass::commands, each("Unsupported command")},
    {"Envelope", RateClass::commands, each("Unsupported command")},
    {"PING", RateClass::commands, each("Unsupported command")},
};

// Each message goes through a real session over a socket, with every budget
// full; its answer is read off the socket and its charge off the member's
// budgets (the one no longer full afterwards).
TEST(MessageTable, EachTypeIsChargedGatedAndAnsweredOverARealSession) {
    SocketDoor door;
    Session old_level(door.port(), door.offer(false));
    Session current(door.port(), door.offer(true));
    Session declared(door.port(), door.offer(true));
    ASSERT_TRUE(old_level.upgraded());
    ASSERT_TRUE(current.upgraded());
    ASSERT_TRUE(declared.upgraded());
    declared.send({{"type", "clientCapabilities"}, {"moderation", true}, {"communityFeatures", true}, {"largeVoice", true}});
    declared.send({{"type", "ping"}, {"nonce", kEventId}});
    ASSERT_EQ(declared.next_answer(), (Json{{"type", "pong"}, {"nonce", kEventId}}));

    const std::array<Session*, 3> sessions = {&old_level, &current, &declared};
    const std::array<const char*, 3> levels = {"old protocol level", "current level", "capabilities declared"};
    for (const Outcome& expected : kOutcomes) {
        SCOPED_TRACE(expected.type);
        for (std::size_t level = 0; level < sessions.size(); ++level) {
            SCOPED_TRACE(levels[level]);
            door.refill();
            sessions[level]->send({{"type", expected.type}, {"id", kEventId}});
            Json answer = {{"type", "error"}, {"error", expected.answers[level]}};
            if (expected.echoes_event_id) answer["eventId"] = kEventId;
            EXPECT_EQ(sessions[level]->next_answer(), answer);
            EXPECT_EQ(door.drawn_on(), std::set<RateClass>{expected.budget});
        }
    }
    // Every type the socket door knows has its outcome above.
    for (const tw::MessageRow& row : tw::message_rows())
        EXPECT_TRUE(std::any_of(kOutcomes.begin(), kOutcomes.end(), [&](const Outcome& o) { return o.type == row.type; }))
            << row.type << " has no expected outcome";
}

// A session's "reauthenticate" saves a new device or profile with a save
// made ahead of the lock: its step finds the save needs one and does
// nothing but ask for it, and the next stages the one made ahead while the
// head holds the lists it was made on. A known device as the ticket has it
// saves nothing and asks for nothing; a step that may not wait makes the
// save itself.
TEST(MessageTable, ReauthenticationSavesANewProfileMadeAheadOfTheLock) {
    twtest::TempDir dir;
    const std::string key_pem = *dev::generate_ticket_key_pem();
    const dev::SigningKeyPair account = dev::new_signing_key_pair();
    const dev::SigningKeyPair device = dev::new_signing_key_pair();
    const std::string member_id = dev::key_id(account);
    const Json config = {{"id", twtest::kServerTestCommunityId}, {"issuer", kIssuer},
                         {"publicJwk", *dev::public_jwk_from_pem(key_pem)}};
    auto context = twtest::make_context(
        dir.path(), config, std::make_shared<tw::IceProvider>(),
        {{"ownerId", "tw_owner"},
         {"members", Json::array({{{"id", "tw_owner"}, {"roleIds", Json::array()}},
                                  {{"id", member_id}, {"roleIds", Json::array({"r"})}}})},
         {"bans", Json::array({{{"userId", "tw_banned"}}})}});
    auto ticket = [&](const char* name, std::int64_t lifetime) {
        const std::int64_t now = tw::unix_seconds(tw::system_wall_clock().now()) - 1;
        return *dev::mint_ticket(key_pem, dev::member_ticket_claims(kIssuer, twtest::kServerTestCommunityId, account,
                                                                     &device, Json{{"name", name}}, now, lifetime));
    };
    auto guard = context->server_state.try_lock();
    ASSERT_TRUE(guard.has_value());
    tw::ServerState& state = **guard;
    tw::Store& store = state.store;
    auto first = tw::verify_member_ticket(context->ticket_issuer, ticket("Ann", 600));
    ASSERT_TRUE(first.has_value()) << first.error().message;
    ASSERT_TRUE(twtest::commit_staged(store, tw::prepare_device_save(store, first->identity)).has_value());
    tw::ConnectionSender sender{std::make_shared<tw::OutboundQueue>(), std::make_shared<std::atomic<bool>>(false)};
    const tw::Id16 connection{1};
    state.realtime.connections.emplace(connection, tw::ConnectionEntry{first->identity, sender, true, {}});

    struct Step {
        bool asked;
        bool staged;
    };
    tw::MemberIdentity identity = first->identity;
    std::int64_t expires = 0;
    auto step = [&](const std::string& token, tw::DeviceSaveAhead& save) {
        const std::size_t staged = store.staged().size();
        tw::UnlockedWork after;
        const Json message{{"type", "reauthenticate"}, {"token", token}};
        auto answer = tw::handle_client_message(*context, state, connection, identity, expires, true, message, &after,
                                                nullptr, &save);
        EXPECT_TRUE(answer.has_value()) << answer.error().message;
        // A step that asks stages nothing and renews nothing.
        EXPECT_EQ(after.renewed.has_value(), !save.wanted);
        return Step{save.wanted, store.staged().size() > staged};
    };
    auto record = [&] { return *tw::head_standing(store, member_id).record; };

    // A known device and profile, a longer ticket: nothing saved, nothing asked.
    tw::DeviceSaveAhead known;
    known.may_defer = true;
    const Step same = step(ticket("Ann", 1200), known);
    EXPECT_FALSE(same.asked);
    EXPECT_FALSE(same.staged);

    // A new name: asked for, then staged from the save made ahead, the
    // member's roles kept and the lists it leaves shared.
    const std::string renamed = ticket("Bea", 1200);
    tw::DeviceSaveAhead save;
    save.may_defer = true;
    const Step asked = step(renamed, save);
    EXPECT_TRUE(asked.asked);
    EXPECT_FALSE(asked.staged);
    ASSERT_TRUE(save.identity.has_value());
    EXPECT_EQ((*save.identity)["name"], "Bea");
    EXPECT_EQ(record()["name"], "Ann");
    const tw::StateLists before = store.head_lists();
    save.made = tw::prepare_device_save_ahead(context->head_shelf->get(), *save.identity);
    save.wanted = false;
    const Step made = step(renamed, save);
    EXPECT_FALSE(made.asked);
    EXPECT_TRUE(made.staged);
    EXPECT_EQ(record()["name"], "Bea");
    EXPECT_EQ(record()["roleIds"], Json::array({"r"}));
    EXPECT_TRUE(store.head_lists().same(tw::LongList::bans, before));
    EXPECT_TRUE(store.head_lists().same(tw::LongList::devices, before));
    EXPECT_EQ(store.head_lists().kept_from(tw::LongList::members, before), 2u);

    // A save made ahead on lists that moved since is asked for again; a
    // step that may not wait makes it itself.
    const std::string again = ticket("Cy", 1200);
    tw::DeviceSaveAhead stale;
    stale.may_defer = true;
    stale.identity = tw::verify_member_ticket(context->ticket_issuer, again).value().identity;
    stale.made = tw::prepare_device_save_ahead(context->head_shelf->get(), *stale.identity);
    ASSERT_TRUE(twtest::commit_staged(store, tw::prepare_metadata_edit(store, [](tw::CommunityDocument& w) -> tw::Result<void> {
        w.lists.append(tw::LongList::bans, Json{{"userId", "tw_other"}});
        return {};
    })).has_value());
    const Step moved = step(again, stale);
    EXPECT_TRUE(moved.asked);
    EXPECT_FALSE(moved.staged);
    stale.made.reset();
    stale.wanted = false;
    stale.may_defer = false;
    const Step locked = step(again, stale);
    EXPECT_FALSE(locked.asked);
    EXPECT_TRUE(locked.staged);
    EXPECT_EQ(record()["name"], "Cy");
    // Without a session to carry a save, the step makes it, as before.
    const Step plain = [&] {
        tw::UnlockedWork after;
        const Json message{{"type", "reauthenticate"}, {"token", ticket("Dee", 1200)}};
        const std::size_t staged = store.staged().size();
        auto answer = tw::handle_client_message(*context, state, connection, identity, expires, true, message, &after);
        EXPECT_TRUE(answer.has_value()) << answer.error().message;
        return Step{false, store.staged().size() > staged};
    }();
    EXPECT_TRUE(plain.staged);
    EXPECT_EQ(record()["name"], "Dee");
}

// What the locked step answers, on a real store: the entry checks in their
// order, each kind of gate, and every type that no handler serves yet.
TEST(MessageTable, TheLockedStepAnswersByTheRow) {
    twtest::TempDir dir;
    const Json role{{"id", "mod"}, {"name", "Mod"}, {"permissions", {"banMembers"}}};
    auto context = twtest::make_context(
        dir.path(), Json::object(), std::make_shared<tw::IceProvider>(),
        {{"members", Json::array({{{"id", "tw_a"}, {"roleIds", Json::array()}}})},
         {"roles", Json::array({role})},
         {"bans", Json::array({{{"userId", "tw_banned"}}})}});
    auto state = context->server_state.try_lock();
    ASSERT_TRUE(state.has_value());
    tw::ConnectionSender sender{std::make_shared<tw::OutboundQueue>(), std::make_shared<std::atomic<bool>>(false)};
    const tw::Id16 registered{1};
    const tw::Id16 removed{2};
    (*state)->realtime.connections.emplace(registered, tw::ConnectionEntry{Json{{"id", "tw_a"}}, sender, false, {}});

    struct Case {
        const char* member;
        bool registered;
        bool permissions_v2;
        Json message;
        std::string answer;
    };
    std::vector<Case> cases = {
        {"tw_banned", false, false, {{"type", "setRoles"}}, "Server password required"},
        {"tw_a", false, false, {{"type", "setRoles"}}, std::string(tw::kPermissionsV2Refusal)},
        {"tw_a", false, true, {{"type", "setRoles"}}, "This connection was removed from the server"},
        {"tw_stranger", true, true, {{"type", "setRoles"}}, "Community membership required"},
        {"tw_a", true, true, {{"type", "setRoles"}, {"roleIds", {"mod"}}}, "Update Tessellwind to assign moderation roles"},
        {"tw_a", true, true, {{"type", "kickMember"}}, "Update Tessellwind to moderate members"},
        {"tw_a", true, true, {{"type", "updateRole"}, {"roleId", "mod"}},
         "Update Tessellwind before editing a role with moderation permissions"},
        {"tw_a", true, false, {{"type", "eventInterest"}}, "Update Tessellwind to use events"},
        {"tw_a", true, false, {{"type", "clientCapabilities"}, {"moderation", true}}, "Unsupported client capabilities"},
        {"tw_a", true, false, {{"type", "dance"}}, "Unsupported command"},
        {"tw_a", true, false, Json::object(), "Unsupported command"},
        {"tw_a", true, false, Json::array({1}), "Unsupported command"},
        {"tw_a", true, false, {{"type", "dance"}, {"requestId", 7}}, "Invalid request ID"},
        // A play is answered by the soundboard, which reads no request id.
        {"tw_a", true, true, {{"type", "soundboardPlay"}, {"requestId", "abc"}}, "Join voice before playing a sound"},
        // So is a game action, which needs the caller in the call first.
        {"tw_a", true, true, {{"type", "roomGame"}, {"requestId", "abc"}}, "Join this voice call first"},
        // So is watch-together, which checks the call first.
        {"tw_a", true, true, {{"type", "watchTogether"}, {"requestId", "abc"}}, "Join this voice call first"},
    };
    for (const Case& c : cases) {
        tw::MemberIdentity identity{{"id", c.member}};
        std::int64_t expires = 0;
        const tw::Id16 id = c.registered ? registered : removed;
        auto answer = tw::handle_client_message(*context, **state, id, identity, expires, c.permissions_v2, c.message);
        ASSERT_FALSE(answer.has_value()) << c.message;
        EXPECT_EQ(answer.error().message, c.answer) << c.message;
    }
    // No refusal queued anything.
    EXPECT_TRUE(sender.queue->empty());
}

// A row's reader refuses only what its handler checks first; a field
// checked after a permission is refused only when the handler reaches it,
// so a member without the right meets the right's refusal first.
TEST(MessageTable, ReadersKeepTheOrderOfTheirHandlersChecks) {
    twtest::TempDir dir;
    const std::string room = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    const std::string other = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4e";
    const std::string sounds = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4f";
    const std::string category = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c50";
    const std::string target = "tw_" + std::string(64, 'b');
    auto context = twtest::make_context(
        dir.path(), Json::object(), std::make_shared<tw::IceProvider>(),
        {{"ownerId", "tw_owner"},
         {"members", Json::array({{{"id", "tw_a"}, {"roleIds", Json::array()}},
                                  {{"id", "tw_owner"}, {"roleIds", Json::array()}}})},
         {"rooms", Json::array({{{"id", room}, {"name", "general"}, {"type", "chat"}},
                                {{"id", sounds},
                                 {"name", "sounds"},
                                 {"type", "call"},
                                 {"overwrites", Json::array({{{"id", "events"}, {"type", "role"},
                                                              {"allow", {"useSoundboard"}}, {"deny", Json::array()}}})}}})},
         {"categories", Json::array({{{"id", category},
                                      {"name", "Lounge"},
                                      {"position", 0},
                                      {"overwrites", Json::array({{{"id", "events"}, {"type", "role"},
                                                                   {"allow", {"manageEvents"}}, {"deny", Json::array()}}})}}})},
         {"roles", Json::array({{{"id", "mod"}, {"name", "Mod"}, {"permissions", {"banMembers"}}, {"position", 2}},
                                {{"id", "events"}, {"name", "Events"}, {"permissions", {"manageEvents"}}, {"position", 1}}})}});
    auto state = context->server_state.try_lock();
    ASSERT_TRUE(state.has_value());
    tw::ConnectionSender sender{std::make_shared<tw::OutboundQueue>(), std::make_shared<std::atomic<bool>>(false)};
    const tw::ClientCapabilities declared{.moderation = true, .community_features = true};
    const tw::Id16 member{1};
    const tw::Id16 owner{2};
    (*state)->realtime.connections.emplace(member, tw::ConnectionEntry{Json{{"id", "tw_a"}}, sender, true, declared});
    (*state)->realtime.connections.emplace(owner, tw::ConnectionEntry{Json{{"id", "tw_owner"}}, sender, true, declared});

    struct Case {
        bool by_owner;
        Json message;
        std::string answer;
    };
    const std::vector<Case> cases = {
        // Checked before the moderator's right, in this order.
        {false, {{"type", "kickMember"}, {"userId", target}, {"reason", std::string(301, 'r')}},
         "Reason must be at most 300 characters"},
        {false, {{"type", "kickMember"}, {"userId", "tw_a"}}, "Invalid member identity"},
        {false, {{"type", "kickMember"}, {"userId", target}}, "Moderation permission required"},
        // The new name after the owner.
        {false, {{"type", "updateServer"}, {"name", ""}}, "Only the owner can change server settings"},
        {true, {{"type", "updateServer"}, {"name", ""}}, "Invalid name"},
        // The room type after the right to manage rooms.
        {false, {{"type", "createRoom"}, {"roomType", "stage"}}, "Room management permission required"},
        {true, {{"type", "createRoom"}, {"roomType", "stage"}}, "Invalid room type"},
        // The edited room first, then the right, then what the sender saw.
        {false, {{"type", "updateRoom"}, {"roomId", "general"}}, "Invalid roomId"},
        {false, {{"type", "updateRoom"}, {"roomId", room}, {"name", ""}}, "Room management permission required"},
        {true, {{"type", "updateRoom"}, {"roomId", room}, {"expectedName", "general"}, {"expectedTopic", ""}, {"name", ""}},
         "Channel details changed. Reload before saving."},
        {true, {{"type", "updateRoom"}, {"roomId", room}, {"expectedName", "general"}, {"name", ""}}, "Invalid name"},
        // An event's fields after the right to manage events.
        {false, {{"type", "saveEvent"}, {"eventId", room}, {"startsAt", "soon"}}, "Manage events permission required"},
        {false, {{"type", "setEventPrivacy"}, {"allowPublicEventsWithPassword", 1}},
         "Only the server owner can allow public announcements"},
        // The offer's target before the owner.
        {false, {{"type", "offerOwnership"}, {"userId", ""}}, "Invalid userId"},
        {false, {{"type", "offerOwnership"}, {"userId", "tw_owner"}}, "Invalid ownership transfer"},
        // A category's name after the right to manage channels; the layout
        // revision's step before the reader.
        {false, {{"type", "createCategory"}, {"expectedRevision", 0}, {"name", ""}},
         "Manage channels permission required"},
        {false, {{"type", "moveRoom"}, {"roomId", "general"}}, "Channels changed. Try again with the latest layout."},
        {false, {{"type", "moveRoom"}, {"expectedRevision", 0}, {"roomId", "general"}}, "Invalid roomId"},
        // The manage-roles step before the reader.
        {false, {{"type", "setRoles"}, {"roleIds", "all"}}, "Manage roles permission required"},
        {true, {{"type", "setRoles"}, {"roleIds", "all"}}, "Invalid role assignment"},
        // Messaging: the fields checked first, then the room.
        {false, {{"type", "typing"}, {"roomId", "general"}, {"active", 1}}, "Invalid channel"},
        {false, {{"type", "typing"}, {"roomId", room}, {"active", 1}}, "Invalid typing activity"},
        {false, {{"type", "history"}, {"roomId", other}, {"after", -1}}, "Channel not found"},
        {false, {{"type", "history"}, {"roomId", room}, {"after", -1}}, "Invalid sequence"},
        {false, {{"type", "deliveryReceipt"}, {"roomId", other}, {"messageId", room}, {"digest", "*"}},
         "Channel access required"},
        // The voice gates read the room and the size asked for from the same
        // request, before the right and every later field; a size the reader
        // would refuse is still a size the gate judges.
        {false, {{"type", "updateRoom"}, {"roomId", room}, {"userLimit", 8}, {"name", ""}},
         "Update Tessellwind to configure larger voice rooms"},
        {false, {{"type", "updateRoom"}, {"roomId", room}, {"userLimit", 1000}},
         "Update Tessellwind to configure larger voice rooms"},
        {false, {{"type", "updateRoom"}, {"roomId", room}, {"userLimit", "8"}, {"name", ""}},
         "Room management permission required"},
        {false, {{"type", "updateRoom"}, {"roomId", "general"}, {"userLimit", 8}}, "Invalid roomId"},
        {false, {{"type", "updateRoom"}, {"roomId", other}, {"userLimit", 8}}, "Room management permission required"},
        {true, {{"type", "updateRoom"}, {"roomId", room}, {"expectedName", "general"}, {"userLimit", 4}, {"name", ""}},
         "Invalid name"},
    };
    for (const Case& c : cases) {
        tw::MemberIdentity identity{{"id", c.by_owner ? "tw_owner" : "tw_a"}};
        std::int64_t expires = 0;
        auto answer = tw::handle_client_message(*context, **state, c.by_owner ? owner : member, identity, expires, true,
                                                c.message);
        ASSERT_FALSE(answer.has_value()) << c.message;
        EXPECT_EQ(answer.error().message, c.answer) << c.message;
    }

    // The gates take their fields from the request the row's reader filled
    // before them: a gate's refusal comes before a malformed later field,
    // and a field the reader would refuse is still judged by the gate.
    // Clients that know large rooms, and clients that declare neither
    // moderation nor community features.
    const tw::Id16 large{3};
    const tw::Id16 old_member{4};
    const tw::Id16 old_owner{5};
    tw::ClientCapabilities large_voice = declared;
    large_voice.large_voice = true;
    (*state)->realtime.connections.emplace(large, tw::ConnectionEntry{Json{{"id", "tw_a"}}, sender, true, large_voice});
    (*state)->realtime.connections.emplace(old_member, tw::ConnectionEntry{Json{{"id", "tw_a"}}, sender, true, {}});
    (*state)->realtime.connections.emplace(old_owner, tw::ConnectionEntry{Json{{"id", "tw_owner"}}, sender, true, {}});
    const Json too_many_roles(std::vector<std::string>(tw::kMaxMemberRoles + 1, "mod"));
    struct GateCase {
        tw::Id16 connection;
        Json message;
        std::string answer;
    };
    const std::vector<GateCase> gate_cases = {
        {large, {{"type", "updateRoom"}, {"roomId", room}, {"userLimit", 20}, {"name", ""}},
         "Enable the bundled media relay to use larger voice rooms"},
        {large, {{"type", "updateRoom"}, {"roomId", room}, {"userLimit", 1000}},
         "Enable the bundled media relay to use larger voice rooms"},
        {large, {{"type", "updateRoom"}, {"roomId", room}, {"userLimit", 8}, {"name", ""}},
         "Room management permission required"},
        // Assigned roles: a list too long to assign still names a
        // moderation role; a list that is no list names none.
        {old_member, {{"type", "setRoles"}, {"roleIds", too_many_roles}}, "Update Tessellwind to assign moderation roles"},
        {old_member, {{"type", "setRoles"}, {"roleIds", "mod"}}, "Manage roles permission required"},
        {old_owner, {{"type", "setRoles"}, {"roleIds", too_many_roles}}, "Update Tessellwind to assign moderation roles"},
        {old_owner, {{"type", "setRoles"}, {"roleIds", {"events"}}, {"userId", "tw_nobody"}}, "Member not found"},
        // A role's permissions before the right and the role's name.
        {old_member, {{"type", "createRole"}, {"name", ""}, {"permissions", {"kickMembers"}}},
         "Update Tessellwind to edit moderation permissions"},
        {old_member, {{"type", "createRole"}, {"name", ""}, {"permissions", "kickMembers"}},
         "Manage roles permission required"},
        {old_owner, {{"type", "createRole"}, {"name", ""}, {"permissions", "kickMembers"}}, "Invalid role name"},
        {old_owner, {{"type", "createRole"}, {"name", "R"}, {"permissions", "kickMembers"}}, "Invalid permissions"},
        // The edited role, in the gates' order.
        {old_member, {{"type", "updateRole"}, {"roleId", "events"}, {"permissions", {"banMembers"}}, {"name", ""}},
         "Update Tessellwind to edit moderation permissions"},
        {old_member, {{"type", "updateRole"}, {"roleId", "mod"}, {"name", ""}},
         "Update Tessellwind before editing a role with moderation permissions"},
        {old_member, {{"type", "updateRole"}, {"roleId", "events"}, {"name", ""}},
         "Update Tessellwind before editing these permissions"},
        {old_member, {{"type", "updateRole"}, {"roleId", 7}, {"name", ""}}, "Manage roles permission required"},
        {old_owner, {{"type", "updateRole"}, {"roleId", "gone"}, {"name", ""}, {"permissions", {}}}, "Invalid role name"},
        // A room's overwrites: the room's own before the right, which is
        // asked of that room, before the new list.
        {old_member, {{"type", "setRoomPermissions"}, {"roomId", sounds}, {"overwrites", "none"}},
         "Update Tessellwind before editing these permissions"},
        {old_member, {{"type", "setRoomPermissions"}, {"roomId", room}, {"overwrites", "none"}},
         "Manage roles permission required"},
        {old_owner, {{"type", "setRoomPermissions"}, {"roomId", room}, {"overwrites", "none"}},
         "Invalid channel overrides"},
        // A category's overwrites: the category's own before the layout
        // revision, the category and the new list; a category id the command
        // would refuse names no category.
        {old_member, {{"type", "setCategoryPermissions"}, {"categoryId", category}, {"overwrites", "none"}},
         "Update Tessellwind before editing these permissions"},
        {old_member, {{"type", "setCategoryPermissions"}, {"categoryId", "lobby"}, {"overwrites", "none"}},
         "Channels changed. Try again with the latest layout."},
        {old_owner, {{"type", "setCategoryPermissions"}, {"expectedRevision", 0}, {"categoryId", "lobby"}, {"overwrites", "none"}},
         "Invalid categoryId"},
        {owner, {{"type", "setCategoryPermissions"}, {"expectedRevision", 0}, {"categoryId", category}, {"overwrites", "none"}},
         "Invalid category permissions"},
        // The layout revision's step reads its revision before the command
        // takes its room or category, whatever else is malformed.
        {old_member, {{"type", "moveRoom"}, {"expectedRevision", "0"}, {"roomId", 1}, {"syncPermissions", 1}},
         "Channels changed. Try again with the latest layout."},
        {old_member, {{"type", "moveCategory"}, {"expectedRevision", 1}, {"categoryId", category}},
         "Channels changed. Try again with the latest layout."},
        {old_member, {{"type", "deleteCategory"}, {"expectedRevision", 0}, {"categoryId", 1}}, "Invalid categoryId"},
        {old_member, {{"type", "updateCategory"}, {"expectedRevision", 0}, {"categoryId", category}, {"name", ""}},
         "Category management permission required"},
        {old_owner, {{"type", "updateCategory"}, {"expectedRevision", 0}, {"categoryId", category}, {"name", ""}},
         "Use 1–40 characters for the category name"},
    };
    for (const GateCase& c : gate_cases) {
        tw::MemberIdentity identity{{"id", c.connection == old_owner || c.connection == owner ? "tw_owner" : "tw_a"}};
        std::int64_t expires = 0;
        auto answer = tw::handle_client_message(*context, **state, c.connection, identity, expires, true, c.message);
        ASSERT_FALSE(answer.has_value()) << c.message;
        EXPECT_EQ(answer.error().message, c.answer) << c.message;
    }
}

// A command's change made before the lock holds a copy of the state until
// its step runs: only a few are made at once, the others wait to be made
// under the lock, and the request read for one is the one its step takes.
TEST(MessageTable, OnlyAFewCommandsHaveTheirChangeMadeBeforeTheLockAtOnce) {
    twtest::TempDir dir;
    auto context = twtest::make_context(dir.path(), Json::object(), std::make_shared<tw::IceProvider>(),
                                        {{"ownerId", "tw_a"},
                                         {"members", Json::array({{{"id", "tw_a"}, {"roleIds", Json::array()}}})}});
    const tw::MessageRow& row = tw::message_row("updateServer");
    ASSERT_TRUE(tw::prepares_ahead(row));
    const Json rename{{"type", "updateServer"}, {"name", "Renamed"}};
    auto first = tw::prepare_command_ahead(*context, row, "tw_a", rename);
    ASSERT_TRUE(first.has_value());
    std::vector<tw::CommandAhead> others;
    for (std::size_t n = 1; n < tw::kEarlyChanges; ++n) {
        auto other = tw::prepare_command_ahead(*context, row, "tw_a", rename);
        ASSERT_TRUE(other.has_value()) << n;
        others.push_back(std::move(*other));
    }
    EXPECT_TRUE(first->request.has_value());
    EXPECT_TRUE(first->prepared.has_value());
    EXPECT_FALSE(tw::prepare_command_ahead(*context, row, "tw_a", rename).has_value());
    // One that has run gives its place back.
    first.reset();
    auto third = tw::prepare_command_ahead(*context, row, "tw_a", rename);
    ASSERT_TRUE(third.has_value());
    ASSERT_TRUE(third->prepared.has_value());
    ASSERT_TRUE(third->prepared->has_value());
    EXPECT_EQ(tw::str_field((*third->prepared)->state, "name"), "Renamed");
}

}  // namespace
