#include "startup/routes.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/time.hpp"
#include "edge/abuse.hpp"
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
    const tw::Route* route = tw::find_route(path);
    return route ? route->shape.rate_class : tw::RequestRateClass::general;
}

TEST(Routes, FileTransfersAreExactlyFilesAndBelow) {
    for (std::string_view p : {"/files", "/files/", "/files/abc", "/files/a/b"})
        EXPECT_EQ(rate_class_of(p), tw::RequestRateClass::files) << p;
    for (std::string_view p : {"/filesx", "/FILES", "/x/files", "/files.json", "/", "/health", "/soundboard/x"})
        EXPECT_EQ(rate_class_of(p), tw::RequestRateClass::general) << p;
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
    std::shared_ptr<tw::ServerContext> context;
    tw::RequestLimits limits = tw::make_request_limits(clock);
    std::unique_ptr<tw::Runtime> runtime = std::move(*tw::Runtime::build(1));
    tw::HttpHandler router;

    TableHarness() {
        const Json config = {{"id", twtest::kServerTestCommunityId},
                             {"issuer", kIssuer},
                             {"publicJwk", *dev::public_jwk_from_pem(key_pem)}};
        const Json document = {{"ownerId", dev::key_id(member)},
                               {"members", Json::array({Json{{"id", dev::key_id(member)}}})}};
        context = twtest::make_context(dir.path(), config, std::make_shared<tw::IceProvider>(), document, clock);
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
};

// A path of the row that the table gives to that row.
std::optional<std::string> sample_path(const tw::Route& row) {
    const std::string hash(64, 'a');
    std::vector<std::string> candidates;
    switch (row.shape.match) {
        case tw::PathMatch::exact: candidates = {std::string(row.shape.pattern)}; break;
        case tw::PathMatch::prefix: candidates = {std::string(row.shape.pattern) + "x"}; break;
        case tw::PathMatch::test:
            candidates = {"/branding/icon/" + hash + ".webp", "/expressions/" + hash + ".webp", "/branding/icon",
                          "/expressions/emoji/ok"};
            break;
    }
    for (const auto& path : candidates)
        if (row.shape.matches(path) && tw::find_route(path) == &row) return path;
    return std::nullopt;
}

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
        SCOPED_TRACE(std::string(shape.pattern));
        const auto path = sample_path(row);
        ASSERT_TRUE(path) << "no sample path reaches this row";
        const bool own = shape.door == tw::RouteDoor::router;
        EXPECT_EQ(own, static_cast<bool>(row.handler));
        EXPECT_EQ(!own, static_cast<bool>(row.api));

        std::vector<std::string> allowed;
        for (const auto& method : kMethods) {
            SCOPED_TRACE(method);
            h.clock.advance(1h);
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
        // are turned away.
        {
            h.clock.advance(1h);
            std::vector<tw::SemaphorePermit> taken;
            while (auto permit = h.limits.file_permits->try_acquire()) taken.push_back(std::move(*permit));
            auto answer = h.call(allowed.front(), *path, std::nullopt);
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
                    const auto good = kAcceptedBodies.find(std::string(shape.pattern));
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
            // class, before anything else the route does.
            h.clock.advance(1h);
            const tw::RateClass cls = tw::files_rate_class(method, *path);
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
        EXPECT_EQ(tw::find_route(path), nullptr) << path;
        EXPECT_EQ(h.call("POST", path, h.ticket(tw::TicketKind::member, "POST"), "{}").response.status, 404u) << path;
    }
    auto preflight = h.call("OPTIONS", "/access", std::nullopt);
    EXPECT_EQ(preflight.response.status, 204u);
    EXPECT_FALSE(preflight.body_limit.has_value());
}

}  // namespace
