#include "api/http.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/context.hpp"
#include "support/process.hpp"
#include "support/server_fixture.hpp"

namespace {

// The access check a route asks for runs in the handler's first step under
// the lock, so the request takes the lock once; a member without access
// meets it before anything the handler or the upload permit would say, and
// a handler that answers without a locked step still has it checked.
TEST(ApiDispatcher, TheAccessCheckRunsInTheHandlersFirstLockedStepAndComesFirst) {
    twtest::TempDir dir;
    // Built before the context, whose steps under the lock run on its pool:
    // its end waits for them before its threads and executors go.
    auto runtime = std::move(*tw::Runtime::build(2));
    auto context = twtest::make_context(dir.path(), tw::Json::object(), std::make_shared<tw::IceProvider>(),
                                        {{"bans", tw::Json::array({{{"userId", "tw_banned"}}})}},
                                        tw::steady_monotonic_clock(), tw::system_wall_clock(), runtime->blocking());
    const tw::RouteShape access{.pattern = "/x", .access_required = true};
    const tw::RouteShape uploads{.pattern = "/x", .access_required = true, .permit = tw::RoutePermit::uploads};

    struct Seen {
        bool worked = false;
        bool checked_in_step = false;
    };
    // A handler whose first locked step does the work, and one that answers
    // before any such step.
    auto locked = [](Seen& seen) {
        return tw::ApiHandler([&seen](tw::ServerContext& context,
                                      const tw::ApiRequest& request) -> boost::asio::awaitable<tw::Result<tw::HttpResponse>> {
            auto work = [&seen, entry = request.locked_entry](tw::ServerState&) -> tw::Result<void> {
                seen.worked = true;
                seen.checked_in_step = entry && entry->ran;
                return {};
            };
            if (auto done = co_await tw::under_request_guard(context, request.locked_entry, std::move(work)); !done)
                co_return tw::fail(std::move(done.error()));
            co_return tw::json_response(tw::Json{{"ok", true}});
        });
    };
    const tw::ApiHandler early = [](tw::ServerContext&,
                                    const tw::ApiRequest&) -> boost::asio::awaitable<tw::Result<tw::HttpResponse>> {
        co_return tw::fail("Not found");
    };
    auto dispatch = [&](const tw::RouteShape& route, const tw::ApiHandler& handler, const std::string& member) {
        tw::ApiRequest request;
        request.method = "POST";
        request.path = "/x";
        request.ticket = tw::VerifiedTicket{member, tw::Json::object(), 0};
        return twtest::run_on<std::string>(*runtime, [&]() -> boost::asio::awaitable<std::string> {
            auto answer = co_await tw::dispatch_api_request(*context, route, handler, request);
            co_return answer ? answer->body : answer.error().message;
        });
    };

    Seen banned;
    EXPECT_EQ(dispatch(access, locked(banned), "tw_banned"), "Server password required");
    EXPECT_FALSE(banned.worked);
    Seen member;
    EXPECT_EQ(dispatch(access, locked(member), "tw_member"), R"({"ok":true})");
    EXPECT_TRUE(member.worked);
    EXPECT_TRUE(member.checked_in_step) << "the check ran in the handler's step";
    EXPECT_EQ(dispatch(access, early, "tw_banned"), "Server password required");
    EXPECT_EQ(dispatch(access, early, "tw_member"), "Not found");

    // With every upload permit taken, the access refusal still comes first.
    std::vector<tw::SemaphorePermit> taken;
    while (auto permit = context->upload_permits.try_acquire()) taken.push_back(std::move(*permit));
    Seen full;
    EXPECT_EQ(dispatch(uploads, locked(full), "tw_banned"), "Server password required");
    EXPECT_EQ(dispatch(uploads, locked(full), "tw_member"), "Upload capacity exhausted");
    EXPECT_FALSE(full.worked);
    taken.clear();
    EXPECT_EQ(dispatch(uploads, locked(full), "tw_member"), R"({"ok":true})");
}

}  // namespace
