#include "startup/routes.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/time.hpp"
#include "edge/abuse.hpp"
#include "realtime/upgrade.hpp"
#include "startup/router.hpp"
#include "support/manual_clock.hpp"
#include "support/process.hpp"
#include "support/server_fixture.hpp"
#include "dev_issuer/tickets.hpp"

namespace {

using tw::Json;
namespace dev = tw::dev_issuer;
using namespace std::chrono_literals;

constexpr const char* kGeneric = R"({"error":"Request rejected. Check access and request details."})";
constexpr const char* kIssuer = "http://127.0.0.1:8787";

tw::RequestRateClass rate_class_of(std::string_view path) {
    const tw::Route* route = tw::find_route("GET", path).route;
    return route ? route->shape.rate_class : tw::RequestRateClass::general;
}

TEST(Routes, FileTransfersAreExactlyFilesAndBelow) {
    for (std::string_view p : {"/files", "/files/", "/files/abc", "/files/a/b"})
        EXPECT_EQ(rate_class_of(p), tw::RequestRateClass::files) << p;
    for (std::string_view p : {"/filesx", "/FILES", "/x/files", "/files.json", "/", "/health", "/soundboard/x"})
        EXPECT_EQ(rate_class_of(p), tw::RequestRateClass::general) << p;
}

// Which row a path of the asset files and image slots finds, and what its
// template captured.
TEST(Routes, AssetFilesAndImageSlotsFindTheirRows) {
    const std::string hash(64, 'a');
    const std::string asset_branding = "/branding/{kind:icon|banner}/{hash:hex64}.webp";
    const std::string asset_expression = "/expressions/{hash:hex64}.webp";
    const std::string slot_branding = "/branding/{kind:icon|banner}";
    const std::string slot_expression = "/expressions/{kind:emoji|gif}/{name:name}";
    const std::string rest_branding = "/branding/{path...}";
    const std::string rest_expressions = "/expressions/{path...}";
    struct Case {
        std::string path;
        std::string row;
        std::map<std::string, std::string> captures;
    };
    const Case cases[] = {
        {"/branding/icon/" + hash + ".webp", asset_branding, {{"kind", "icon"}, {"hash", hash}}},
        {"/branding/banner/" + hash + ".webp", asset_branding, {{"kind", "banner"}, {"hash", hash}}},
        {"/expressions/" + hash + ".webp", asset_expression, {{"hash", hash}}},
        {"/branding/icon/" + hash.substr(1) + ".webp", rest_branding, {{"path", "icon/" + hash.substr(1) + ".webp"}}},
        {"/branding/icon/" + std::string(64, 'A') + ".webp", rest_branding, {}},
        {"/branding/icon/" + hash + ".webp.webp", rest_branding, {}},
        {"/branding/icon/" + hash + ".webp/", rest_branding, {}},
        {"/expressions/" + hash + ".png", rest_expressions, {}},
        {"/expressions/" + hash + "%2Ewebp", rest_expressions, {}},
        {"/branding/logo/" + hash + ".webp", rest_branding, {}},
        {"/branding/icon", slot_branding, {{"kind", "icon"}}},
        {"/branding/banner", slot_branding, {{"kind", "banner"}}},
        {"/branding/icon/", rest_branding, {{"path", "icon/"}}},
        {"/branding/", rest_branding, {{"path", ""}}},
        {"/branding/../branding/icon", rest_branding, {}},
        {"/expressions/emoji/ok", slot_expression, {{"kind", "emoji"}, {"name", "ok"}}},
        {"/expressions/gif/" + std::string(32, 'z'), slot_expression, {{"kind", "gif"}, {"name", std::string(32, 'z')}}},
        {"/expressions/gif/" + std::string(33, 'z'), rest_expressions, {}},
        {"/expressions/emoji/a", rest_expressions, {}},
        {"/expressions/emoji/Ok", rest_expressions, {}},
        {"/expressions/emoji/o%6B", rest_expressions, {}},
        {"/expressions/sticker/ok", rest_expressions, {}},
        {"/expressions/search", "/expressions/search", {}},
        {"/branding", "", {}},
        {"/brandingx/icon", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        for (const char* method : {"GET", "PUT"}) {
            const tw::RouteMatch match = tw::find_route(method, c.path);
            EXPECT_EQ(match.route ? std::string(match.route->shape.pattern.text()) : "", c.row) << method;
            for (const auto& [name, value] : c.captures) EXPECT_EQ(match.captures.get(c.path, name), value) << name;
        }
    }
}

// A body that is all there at once, recording the limit it was read with.
struct RecordedBody final : tw::HttpBodySource {
    std::string data;
    std::shared_ptr<std::optional<std::size_t>> asked = std::make_shared<std::optional<std::size_t>>();

    boost::asio::awaitable<tw::BodyRead> read(std::size_t limit, std::chrono::steady_clock::duration) override {
        *asked = limit;
        if (data.size() > limit) co_return tw::BodyRead{tw::BodyStatus::too_large, {}};
        co_return tw::BodyRead{tw::BodyStatus::complete, data};
    }
};

struct Answer {
    tw::HttpResponse response;
    // The limit the body was read with; none when it was not read.
    std::optional<std::size_t> body_limit;
};

// The router of a real server context whose issuer key the test holds; the
// limit layer and the account budgets run on a clock that moves only when
// the test moves it.
struct TableHarness {
    twtest::ManualClock clock;
    std::string key_pem = *dev::generate_ticket_key_pem();
    dev::SigningKeyPair member = dev::new_signing_key_pair();
    twtest::TempDir dir;
    // The context's blocking work runs on the runtime's own pool: the
    // runtime's end waits for it (the store's writer among it) before its
    // threads and executors go.
    std::unique_ptr<tw::Runtime> runtime = std::move(*tw::Runtime::build(1));
    std::shared_ptr<tw::ServerContext> context;
    tw::RequestLimits limits = tw::make_request_limits(clock);
    tw::HttpHandler router;

    TableHarness() {
        const Json config = {{"id", twtest::kServerTestCommunityId},
                             {"issuer", kIssuer},
                             {"publicJwk", *dev::public_jwk_from_pem(key_pem)}};
        const Json document = {{"ownerId", dev::key_id(member)},
                               {"members", Json::array({Json{{"id", dev::key_id(member)}}})}};
        context = twtest::make_context(dir.path(), config, std::make_shared<tw::IceProvider>(), document, clock,
                                       tw::system_wall_clock(), runtime->blocking());
        router = tw::build_router(context, limits);
    }

    // A ticket of `kind` good for `method`, for this community or another.
    std::string ticket(tw::TicketKind kind, std::string_view method,
                       std::string_view community = twtest::kServerTestCommunityId) const {
        const std::int64_t now = tw::unix_seconds(tw::system_wall_clock().now()) - 1;
        const std::string id = dev::key_id(member);
        Json claims;
        switch (kind) {
            case tw::TicketKind::member:
                claims = dev::member_ticket_claims(kIssuer, community, member, nullptr, Json::object(), now, 600);
                break;
            case tw::TicketKind::management:
                claims = dev::management_ticket_claims(kIssuer, community, id,
                                                       method == "POST" ? "owner:configure" : "owner:verify", now);
                break;
            case tw::TicketKind::presence: claims = dev::presence_proof_claims(kIssuer, community, id, now); break;
            case tw::TicketKind::invite: claims = dev::invite_proof_claims(kIssuer, community, id, id, now); break;
            case tw::TicketKind::webhook: claims = dev::webhook_ticket_claims(kIssuer, community, id, "", now); break;
        }
        return *dev::mint_ticket(key_pem, claims);
    }

    Answer call(const std::string& method, const std::string& path, std::optional<std::string> ticket,
                std::string body = {}) {
        tw::HttpRequest request;
        request.method = method;
        request.target = path;
        if (ticket) request.headers.add("authorization", "Bearer " + *ticket);
        auto source = std::make_shared<RecordedBody>();
        source->data = std::move(body);
        auto asked = source->asked;
        request.body = std::move(source);
        auto response = twtest::run_on<tw::HttpResponse>(*runtime, [&] { return router(request); });
        return {std::move(response), *asked};
    }

    // The class of the member's budget that the request was charged to: the
    // one no longer full after it; none when it was charged to none. Every
    // budget is full again an hour later.
    std::optional<tw::RateClass> charged_class(const std::string& method, const std::string& path,
                                               std::optional<std::string> ticket) {
        clock.advance(1h);
        call(method, path, std::move(ticket), "{}");
        std::optional<tw::RateClass> charged;
        for (const tw::RateClass cls : {tw::RateClass::api_reads, tw::RateClass::api_writes, tw::RateClass::file_chunks}) {
            const double capacity = tw::rate_class_limits(cls).capacity;
            if (tw::charge_account(*context->account_limiter, dev::key_id(member), {{cls, capacity}}, clock.now()))
                continue;
            EXPECT_FALSE(charged.has_value()) << "charged to two classes";
            charged = cls;
        }
        clock.advance(1h);
        return charged;
    }
};

// Chunk transfers are charged by their size, and only paths whose upload id
// and chunk number have a form the files rules could take: anything else on
// the files routes is one unit of its method's class. Read from the
// member's budgets after the router served each request.
TEST(Routes, ChunkTransfersAreChargedBySize) {
    TableHarness h;
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    using tw::RateClass;
    struct Case {
        const char* method;
        std::string path;
        std::optional<RateClass> expected;
    };
    const std::vector<Case> cases = {
        {"GET", "/files/" + id + "/7", RateClass::file_chunks},
        {"PUT", "/files/" + id + "/7", RateClass::file_chunks},
        {"HEAD", "/files/" + id + "/7", RateClass::api_reads},
        {"POST", "/files/" + id + "/7", RateClass::api_writes},
        {"PUT", "/files/" + id + "/7/batch/x", RateClass::file_chunks},
        {"GET", "/files/" + id + "/7/batch/x", RateClass::api_reads},
        {"PUT", "/files/" + id + "/7/other/x", RateClass::api_writes},
        {"GET", "/files/" + id + "/+7", RateClass::file_chunks},
        {"GET", "/files/" + id + "/4294967295", RateClass::file_chunks},
        {"GET", "/files/" + id + "/4294967296", RateClass::api_reads},
        {"GET", "/files/" + id + "/-1", RateClass::api_reads},
        {"GET", "/files/" + id + "/+", RateClass::api_reads},
        {"GET", "/files/" + id + "/", RateClass::api_reads},
        {"GET", "/files/" + id + "/7/", RateClass::api_reads},
        {"GET", "/files/not-a-uuid/7", RateClass::api_reads},
        {"GET", "/files//7", RateClass::api_reads},
        {"GET", "/Files/" + id + "/7", std::nullopt},
        {"GET", "/files/0f8fad5bd9cb469fa16570867728950e/7", RateClass::file_chunks},
        {"GET", "/files/{" + id + "}/7", RateClass::file_chunks},
        {"GET", "/files/URN:uuid:" + id + "/7", RateClass::file_chunks},
        {"GET", "/files/%30f8fad5b-d9cb-469f-a165-70867728950e/7", RateClass::api_reads},
        {"POST", "/files/" + id + "/complete", RateClass::api_writes},
        {"DELETE", "/files", RateClass::api_writes},
        {"GET", "/files/limits", RateClass::api_reads},
        {"POST", "/activity", RateClass::api_writes},
        // A method its row does not take is answered before any charge.
        {"GET", "/activity", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        EXPECT_EQ(h.charged_class(c.method, c.path, h.ticket(tw::TicketKind::member, c.method)), c.expected);
    }
}

// A sample of each capture's grammar, and of the rest of a path.
std::string sample_capture(std::string_view capture) {
    const auto colon = capture.find(':');
    if (capture.ends_with("...")) return "a/b/c/d/e";
    if (colon == std::string_view::npos) return "x";
    const std::string_view grammar = capture.substr(colon + 1);
    if (grammar == "uuid") return "0f8fad5b-d9cb-469f-a165-70867728950e";
    if (grammar == "u32") return "7";
    if (grammar == "hex64") return std::string(64, 'a');
    if (grammar == "name") return "ok";
    return std::string(grammar.substr(0, grammar.find('|')));
}

// A path the row's template matches, each capture filled with a sample of
// its grammar.
std::string sample_path(const tw::Route& row) {
    const std::string_view text = row.shape.pattern.text();
    std::string path;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '{') {
            path += text[i];
            continue;
        }
        const std::size_t close = text.find('}', i);
        path += sample_capture(text.substr(i + 1, close - i - 1));
        i = close;
    }
    return path;
}

// The rows and methods whose transfers are charged by their size.
const std::set<std::pair<std::string, std::string>> kChargedBySize = {
    {"/files/{upload:uuid}/{chunk:u32}", "GET"},
    {"/files/{upload:uuid}/{chunk:u32}", "PUT"},
    {"/files/{upload:uuid}/{chunk:u32}/batch/{count}", "PUT"},
};

// For each row that takes a smaller body than it reads, a body its handler
// answers 200 (the member is the owner, listed, without a password set).
const std::map<std::string, std::string> kAcceptedBodies = {
    {"/access", "{}"},
    {"/access/password", R"({"password":""})"},
    {"/activity", R"({"reads":[]})"},
    {"/platform/ownership", R"({"name":"Quay"})"},
    {"/platform/presence/members", R"({"ids":[]})"},
};

const std::vector<std::string> kMethods = {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH"};

// Walks every row: what the router and the front end refuse by its methods,
// its ticket kind and audience and its body limit, which request-limit pool
// it draws on, and what the dispatcher charges and refuses by its size.
TEST(RouteTable, EveryRowIsServedAsItSays) {
    TableHarness h;
    const std::string account = dev::key_id(h.member);
    for (const tw::Route& row : tw::route_table()) {
        const tw::RouteShape& shape = row.shape;
        SCOPED_TRACE(std::string(shape.pattern.text()));
        const std::string sample = sample_path(row);
        const auto path = &sample;
        const bool own = shape.door == tw::RouteDoor::router;
        EXPECT_EQ(own, static_cast<bool>(row.handler));
        EXPECT_EQ(!own, static_cast<bool>(row.api));

        std::vector<std::string> allowed;
        for (const auto& method : kMethods) {
            SCOPED_TRACE(method);
            h.clock.advance(1h);
            const tw::RouteMatch match = tw::find_route(method, *path);
            ASSERT_NE(match.route, nullptr);
            // Another row of this path serves the method.
            if (match.route != &row) {
                EXPECT_TRUE(match.route->shape.allows(method));
                EXPECT_FALSE(shape.allows(method) && match.route > &row) << "a row before it takes its method";
                continue;
            }
            if (shape.allows(method)) {
                allowed.push_back(method);
                // A route that reads a body counts it against a ticket's account.
                EXPECT_TRUE(!shape.reads_body(method) || shape.ticket.has_value());
                continue;
            }
            auto refused = h.call(method, *path, shape.ticket ? std::optional(h.ticket(*shape.ticket, method)) : std::nullopt,
                                  "{}");
            EXPECT_FALSE(refused.body_limit.has_value());
            if (own) {
                EXPECT_EQ(refused.response.status, 405u);
                EXPECT_EQ(refused.response.headers.get("allow"), "GET,HEAD");
            } else {
                EXPECT_EQ(refused.response.status, 400u);
                EXPECT_EQ(refused.response.body, kGeneric);
            }
        }
        ASSERT_FALSE(allowed.empty());
        if (own) continue;

        // The file pool: with all of its permits taken, only file transfers
        // are turned away. A request that reads a body takes its permits
        // once the body is in, so it brings the ticket that lets it that far.
        {
            h.clock.advance(1h);
            std::vector<tw::SemaphorePermit> taken;
            while (auto permit = h.limits.file_permits->try_acquire()) taken.push_back(std::move(*permit));
            const std::string& method = allowed.front();
            auto answer = h.call(method, *path,
                                 shape.reads_body(method) ? std::optional(h.ticket(*shape.ticket, method)) : std::nullopt);
            EXPECT_EQ(answer.response.status == 503, shape.rate_class == tw::RequestRateClass::files)
                << answer.response.status;
        }

        if (!shape.ticket) continue;
        const tw::TicketKind kind = *shape.ticket;
        const tw::TicketKind other = kind == tw::TicketKind::member ? tw::TicketKind::management : tw::TicketKind::member;
        for (const auto& method : allowed) {
            SCOPED_TRACE(method);
            const bool body = shape.reads_body(method);
            h.clock.advance(1h);
            // No ticket, or one of another community: refused before any body
            // byte is read.
            for (const auto& refused : {h.call(method, *path, std::nullopt, "{}"),
                                        h.call(method, *path, h.ticket(kind, method, "another-community"), "{}")}) {
                EXPECT_EQ(refused.response.status, 400u);
                EXPECT_EQ(refused.response.body, kGeneric);
                EXPECT_FALSE(refused.body_limit.has_value());
            }
            // This community's ticket of another kind.
            auto wrong_kind = h.call(method, *path, h.ticket(other, method), "{}");
            EXPECT_EQ(wrong_kind.response.status, 400u);
            EXPECT_EQ(wrong_kind.response.body, kGeneric);
            EXPECT_EQ(wrong_kind.body_limit.has_value(), body);

            if (body) {
                auto large = h.call(method, *path, h.ticket(kind, method), std::string(shape.body_limit + 1, ' '));
                EXPECT_EQ(large.response.status, 413u);
                EXPECT_EQ(large.body_limit, shape.body_limit);
                if (shape.body_accepted) {
                    // A body the route's handler answers 200, padded with
                    // white space: to the size the route takes it is
                    // answered, one byte more is refused.
                    const auto good = kAcceptedBodies.find(std::string(shape.pattern.text()));
                    ASSERT_NE(good, kAcceptedBodies.end()) << "no accepted body for this row";
                    auto padded = [&](std::size_t size) { return good->second + std::string(size - good->second.size(), ' '); };
                    h.clock.advance(1h);
                    auto taken = h.call(method, *path, h.ticket(kind, method), padded(*shape.body_accepted));
                    EXPECT_EQ(taken.response.status, 200u) << taken.response.body;
                    auto refused = h.call(method, *path, h.ticket(kind, method), padded(*shape.body_accepted + 1));
                    EXPECT_EQ(refused.response.status, 400u);
                    EXPECT_EQ(refused.response.body, kGeneric);
                }
            }

            // The dispatcher charges the ticket's account, by the method's
            // class or the transfer's size, before anything else the route
            // does.
            const bool by_size = kChargedBySize.contains({std::string(shape.pattern.text()), method});
            const tw::RateClass cls = by_size                                ? tw::RateClass::file_chunks
                                      : method == "GET" || method == "HEAD" ? tw::RateClass::api_reads
                                                                            : tw::RateClass::api_writes;
            EXPECT_EQ(h.charged_class(method, *path, h.ticket(kind, method)), cls);
            h.clock.advance(1h);
            for (int i = 0; i < 10'000 && tw::charge_request(*h.context->account_limiter, account, cls); ++i) {}
            auto charged = h.call(method, *path, h.ticket(kind, method), "{}");
            EXPECT_EQ(charged.response.status, 429u);
            EXPECT_NE(charged.response.body.find(R"("code":"rate_limited")"), std::string::npos)
                << charged.response.body;
        }
    }
}

TEST(RouteTable, UnknownPathsAndPreflightsNeverReachARow) {
    TableHarness h;
    for (std::string path : {"/access/", "/FILES", "/", "/health/"}) {
        EXPECT_EQ(tw::find_route("POST", path).route, nullptr) << path;
        EXPECT_EQ(h.call("POST", path, h.ticket(tw::TicketKind::member, "POST"), "{}").response.status, 404u) << path;
    }
    auto preflight = h.call("OPTIONS", "/access", std::nullopt);
    EXPECT_EQ(preflight.response.status, 204u);
    EXPECT_FALSE(preflight.body_limit.has_value());
}

// A reconnect of a device the community knows saves nothing, so it does not
// queue for the few saves that are made ahead of the lock: it is admitted
// while every one of them is taken.
TEST(SocketUpgrade, AKnownDeviceIsAdmittedWhileEverySaveAheadIsTaken) {
    TableHarness h;
    auto upgrade = [&h] {
        return twtest::run_on<unsigned>(*h.runtime, [&h]() -> boost::asio::awaitable<unsigned> {
            tw::HttpRequest request;
            request.method = "GET";
            request.target = "/socket";
            request.can_take_over = true;
            request.headers.add("connection", "Upgrade");
            request.headers.add("upgrade", "websocket");
            request.headers.add("sec-websocket-version", "13");
            request.headers.add("sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ==");
            request.headers.add("sec-websocket-protocol", "tessellwind, " + h.ticket(tw::TicketKind::member, "GET"));
            auto answer = co_await tw::socket_upgrade(*h.context, request);
            co_return answer ? answer->status : 0u;
        });
    };
    // The first connection saves the member's profile.
    ASSERT_EQ(upgrade(), 101u);
    std::vector<tw::AsyncSemaphore::Permit> taken;
    while (auto permit = h.context->device_saves_ahead.try_acquire()) taken.push_back(std::move(*permit));
    ASSERT_FALSE(taken.empty());
    EXPECT_EQ(upgrade(), 101u);
}

}  // namespace
