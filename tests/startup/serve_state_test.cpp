// The running server's state and what reads it: the relay choice, the shared
// and server state as built, the public community-info reply, the router and
// the two background loops. Stores are real SQLite files in a temporary
// directory.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <thread>

#include "base/crypto.hpp"
#include "base/runtime.hpp"
#include "edge/health.hpp"
#include "startup/loops.hpp"
#include "startup/router.hpp"
#include "startup/state.hpp"
#include "support/process.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tw::Json;

// Takes the instance lock before opening and moves it into open_store, so the returned store
// carries the lock with it. ReleasingTheLastCopyUnlocksTheInstance depends on that. The id and
// name set here are the ones the community-info test later expects back. A directory serves one
// call: a second call while the first store lives would not get the lock.
tw::Store open_test_store(const std::filesystem::path& dir, const Json& document_extra = Json::object()) {
    Json config = {{"id", "c0ffee00-0000-4000-8000-000000000001"}, {"name", "Test"}, {"setupHash", nullptr}};
    auto lock = tw::FileLock::try_lock(dir / "community.lock");
    EXPECT_TRUE(lock.has_value());
    auto store = tw::open_store(dir / "community.enc", tw::random_bytes(32), tw::first_start_document(config),
                                std::move(*lock));
    EXPECT_TRUE(store.has_value()) << store.error().message;
    // Extras go in through a commit on a copy of the document, and only when there are some. Each
    // top-level key replaces the stored value whole instead of being merged into it, so
    // {"branding": null} leaves branding as null.
    if (!document_extra.empty()) {
        auto next = store->document();
        for (auto& [k, v] : document_extra.items()) next.state[k] = v;
        EXPECT_TRUE(tw::commit_change(*store, next).has_value());
    }
    return std::move(*store);
}

// The dirty flag made here is not handed back to the caller. A test that has to set or watch the
// flag calls build_shared_state itself, as two of the loop tests do.
tw::SharedState make_shared(const std::filesystem::path& dir, Json config, std::shared_ptr<tw::IceProvider> ice,
                            const Json& document_extra = Json::object()) {
    return tw::build_shared_state(std::move(config), std::move(ice), dir, open_test_store(dir, document_extra),
                                  std::make_shared<std::atomic<bool>>(false));
}

// Runs a coroutine to its end on the runtime and returns its value. block_on is given a coroutine
// that yields only success or failure, so the value travels out through the optional, which also
// spares T a default constructor. Capturing by reference works because block_on waits for the
// coroutine before this frame goes away.
template <class T>
T run(tw::Runtime& runtime, std::function<asio::awaitable<T>()> body) {
    std::optional<T> out;
    auto done = runtime.block_on([&]() -> asio::awaitable<tw::Result<void>> {
        out.emplace(co_await body());
        co_return tw::Result<void>{};
    });
    EXPECT_TRUE(done.has_value());
    return std::move(*out);
}

TEST(RelayChoice, FollowsTheConfiguration) {
    struct Case {
        Json config;
        bool local;
    };
    const std::vector<Case> cases = {
        {{{"relay", {{"enabled", true}}}, {"turn", {{"urls", "x"}}}}, true},
        {{{"relay", {{"enabled", false}}}, {"issuer", "https://accounts.example"}}, false},
        {{{"relay", {{"enabled", "yes"}}}, {"issuer", "https://accounts.example"}}, true},
        {{{"turn", nullptr}, {"issuer", "https://accounts.example"}}, false},
        {{{"cloudflareTurn", Json::object()}, {"issuer", "https://a"}}, false},
        {{{"iceServers", {{{"urls", {"turns:relay.example:443"}}}}}, {"issuer", "https://a"}}, false},
        {{{"iceServers", {{{"urls", {"stun:stun.example"}}}}}, {"issuer", "https://a"}}, true},
        {{{"issuer", "http://127.0.0.1:8787"}}, false},
        {{{"issuer", "HTTPS://a"}}, false},
        {Json::array(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(tw::local_relay_enabled(c.config), c.local) << c.config.dump();

    tw::IceProvider provider;
    EXPECT_FALSE(tw::has_turn_relay(provider));
    // A turn URL counts at any place in the list, here the second. The next step gives the same
    // URL as a plain string instead of a list, and that form does not count.
    provider.static_servers = {Json{{"urls", {"stun:s.example", "turn:t.example"}}}};
    EXPECT_TRUE(tw::has_turn_relay(provider));
    provider.static_servers = {Json{{"urls", "turn:t.example"}}};
    EXPECT_FALSE(tw::has_turn_relay(provider));
    // A relay handle alone is not enough; its available flag must be set. The static server left
    // in place does not count, so the final true comes from that flag alone.
    provider.local_relay = std::make_shared<tw::RelayHandle>();
    EXPECT_FALSE(tw::has_turn_relay(provider));
    provider.local_relay->available = true;
    EXPECT_TRUE(tw::has_turn_relay(provider));
}

TEST(SharedState, StartsEmptyAndCopiesShareEveryObject) {
    // Declared before the shared state so that it is destroyed after it, which keeps the directory
    // in place while the store inside is still open. The other tests keep the same order.
    twtest::TempDir dir;
    auto shared = make_shared(dir.path(), Json{{"id", "x"}}, std::make_shared<tw::IceProvider>());
    EXPECT_FALSE(shared.stopping->load());
    EXPECT_EQ(*shared.data_dir, dir.path());
    EXPECT_EQ((*shared.config)["id"], "x");
    // Counts a semaphore's capacity by taking permits until it refuses. The permits stay in the
    // vector during the count so that none can go back and be counted twice.
    auto count = [](tw::TrySemaphore& s) {
        std::vector<tw::SemaphorePermit> held;
        while (auto p = s.try_acquire()) held.push_back(std::move(*p));
        return held.size();
    };
    EXPECT_EQ(count(*shared.image_permits), 1u);
    EXPECT_EQ(count(*shared.password_permits), 2u);
    EXPECT_EQ(count(*shared.sfu_permits), 16u);
    EXPECT_EQ(count(*shared.upload_permits), 8u);
    {
        auto state = shared.server_state->try_lock();
        ASSERT_TRUE(state.has_value());
        EXPECT_TRUE((*state)->connections.empty());
        EXPECT_TRUE((*state)->password_attempts.empty());
        EXPECT_FALSE((*state)->sfu_channel.has_value());
        EXPECT_EQ((*state)->password_window.start, 0u);
        // The lock is exclusive even against its own holder: while `state` is in scope, a second
        // try_lock on the same thread comes back empty instead of waiting.
        EXPECT_FALSE(shared.server_state->try_lock().has_value());
    }

    tw::SharedState copy;
    tw::clone_shared_state(copy, shared);
    // Addresses are compared, not values, because a copy must act on the same objects. A stop
    // request or a lock taken through one copy has to be seen through the other.
    EXPECT_EQ(copy.server_state.get(), shared.server_state.get());
    EXPECT_EQ(copy.stopping.get(), shared.stopping.get());
    EXPECT_EQ(copy.account_limiter.get(), shared.account_limiter.get());
    EXPECT_EQ(copy.upload_lock.get(), shared.upload_lock.get());
}

// In both rounds the relay handle has an SFU channel; only its flag differs. With the flag false
// at build time, the server state gets no channel at all.
TEST(SharedState, SfuChannelOnlyWhenTheSfuIsUpAtStart) {
    for (bool up : {false, true}) {
        twtest::TempDir dir;
        auto ice = std::make_shared<tw::IceProvider>();
        ice->local_relay = std::make_shared<tw::RelayHandle>();
        ice->local_relay->sfu = tw::SfuChannel{std::make_shared<std::atomic<bool>>(up)};
        auto shared = make_shared(dir.path(), Json::object(), ice);
        auto state = shared.server_state->try_lock();
        EXPECT_EQ((*state)->sfu_channel.has_value(), up);
    }
}

TEST(SharedState, ReleasingTheLastCopyUnlocksTheInstance) {
    twtest::TempDir dir;
    {
        auto shared = make_shared(dir.path(), Json::object(), std::make_shared<tw::IceProvider>());
        // The lock is refused even to the process that already holds it, so two stores in one
        // process cannot share a directory. Leaving the block destroys the last shared state, and
        // with it the store and its lock.
        EXPECT_FALSE(tw::FileLock::try_lock(dir.path() / "community.lock").has_value());
    }
    EXPECT_TRUE(tw::FileLock::try_lock(dir.path() / "community.lock").has_value());
}

TEST(CommunityInfo, ReportsTheCommunityConfigurationAndRelay) {
    auto runtime = std::move(*tw::Runtime::build(1));
    struct Case {
        Json config;
        Json document;
        bool relay;
        Json expected;  // the keys checked
    };
    // Absent branding yields banner and icon as null, but stored branding passes through as it is:
    // extra keys stay, no banner is filled in, and a stored null remains null. An empty
    // passwordHash counts as no password. Without a relay handle the voice relay is external and
    // disabled; with a handle that is not available it is automatic and unavailable, with the
    // handle's message.
    const std::vector<Case> cases = {
        {{{"issuer", "http://127.0.0.1:8787"}, {"region", "eu"}},
         Json::object(),
         false,
         {{"issuer", "http://127.0.0.1:8787"}, {"development", true}, {"region", "eu"},
          {"branding", {{"banner", nullptr}, {"icon", nullptr}}}, {"passwordProtected", false},
          {"voiceRelay", {{"mode", "external"}, {"status", "disabled"}}}}},
        {{{"issuer", "https://accounts.example"}},
         {{"access", {{"passwordHash", "$argon2id$x"}}}, {"branding", {{"icon", "a.webp"}, {"extra", 1}}}},
         true,
         {{"issuer", "https://accounts.example"}, {"development", false}, {"region", nullptr},
          {"branding", {{"icon", "a.webp"}, {"extra", 1}}}, {"passwordProtected", true},
          {"voiceRelay", {{"mode", "automatic"}, {"status", "unavailable"}, {"message", "why"}}}}},
        {{{"issuer", "HTTP://x"}},
         {{"access", {{"passwordHash", ""}}}, {"branding", nullptr}},
         false,
         {{"issuer", "HTTP://x"}, {"development", false}, {"branding", nullptr}, {"passwordProtected", false}}},
        {Json::object(), Json::object(), false, {{"issuer", nullptr}, {"development", false}}},
    };
    for (const auto& c : cases) {
        twtest::TempDir dir;
        auto ice = std::make_shared<tw::IceProvider>();
        if (c.relay) {
            ice->local_relay = std::make_shared<tw::RelayHandle>();
            ice->local_relay->message = "why";
        }
        auto shared = make_shared(dir.path(), c.config, ice, c.document);
        Json info = run<Json>(*runtime, [&] { return tw::community_info(shared); });
        for (auto& [key, value] : c.expected.items()) EXPECT_EQ(info[key], value) << key << " in " << info.dump();
        // The id and name come from the stored document made in open_test_store. The case configs
        // contain neither, so a reply built from the config would fail here.
        EXPECT_EQ(info["id"], "c0ffee00-0000-4000-8000-000000000001");
        EXPECT_EQ(info["name"], "Test");
        EXPECT_EQ(info["status"], "ok");
        EXPECT_EQ(info["service"], "Tessellwind community");
        EXPECT_EQ(info["protocol"], 1);
        EXPECT_EQ(info["passwordAccess"], 1);
        EXPECT_EQ(info["onlineCount"], 0u);
        // Guards the size of this public reply: a field added to it changes the count. The first
        // case checks thirteen of the fifteen keys by name, so the other two are covered only
        // here.
        EXPECT_EQ(info.size(), 15u);
    }

    // A member with three connections counts once.
    twtest::TempDir dir;
    auto shared = make_shared(dir.path(), Json::object(), std::make_shared<tw::IceProvider>());
    {
        // The inner scope gives the lock back before community_info is asked for the online count,
        // which is drawn from these connections.
        auto state = shared.server_state->try_lock();
        // Ids 0, 1 and 2 belong to tw_a and id 3 to tw_b, so four connections give an online count
        // of 2. The counter is one byte wide because brace initialisation of the id does not allow
        // narrowing from an int.
        for (std::uint8_t i = 0; i < 4; ++i)
            (*state)->connections[tw::Id16{i}] = {Json{{"id", i < 3 ? "tw_a" : "tw_b"}}};
    }
    EXPECT_EQ(run<Json>(*runtime, [&] { return tw::community_info(shared); })["onlineCount"], 2u);
    // Calls the handler directly, past the router, so the header count of one describes the
    // handler's own reply.
    auto response = run<tw::HttpResponse>(*runtime, [&] { return tw::handle_health(shared); });
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.headers.get("content-type"), "application/json");
    EXPECT_EQ(response.headers.size(), 1u);
    EXPECT_EQ(Json::parse(response.body)["onlineCount"], 2u);
}

TEST(Router, RoutesLimitsAndRefusals) {
    auto runtime = std::move(*tw::Runtime::build(1));
    twtest::TempDir dir;
    auto shared = make_shared(dir.path(), Json::object(), std::make_shared<tw::IceProvider>());
    // All calls below share this one router and its request limits, so every request uses up the
    // same budget. The part that exhausts it must therefore stay last, or earlier checks would see
    // 429.
    auto router = tw::build_router(shared, tw::make_request_limits());
    auto call = [&](std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers = {},
                    tw::HttpVersion version = tw::HttpVersion::http1_1) {
        tw::HttpRequest request;
        request.method = method;
        request.target = target;
        request.version = version;
        for (auto& [k, v] : headers) request.headers.add(k, v);
        return run<tw::HttpResponse>(*runtime, [&] { return router(request); });
    };

    // The query string plays no part in matching the route.
    EXPECT_EQ(call("GET", "/health?x=1").status, 200u);
    EXPECT_EQ(call("HEAD", "/health").status, 200u);
    for (std::string path : {"/health", "/socket"}) {
        // Method names are matched by case, so "get" is refused like POST. OPTIONS gets no special
        // answer on these two paths either.
        for (std::string method : {"POST", "PUT", "DELETE", "OPTIONS", "get"}) {
            auto r = call(method, path);
            EXPECT_EQ(r.status, 405u) << method << path;
            EXPECT_EQ(r.headers.get("allow"), "GET,HEAD");
            EXPECT_TRUE(r.body.empty());
        }
    }
    // Everything else reaches the fallback.
    auto unknown = call("GET", "/health/");
    EXPECT_EQ(unknown.status, 404u);
    EXPECT_TRUE(unknown.body.empty());
    EXPECT_EQ(unknown.headers.get("x-content-type-options"), "nosniff");
    EXPECT_EQ(unknown.headers.get("cache-control"), "no-store");
    // This path is answered by the API, not by the empty 404: the refusal has a JSON body and
    // repeats the caller's origin in the CORS header. /access/ with a trailing slash does not
    // reach it and gives 404, just as /health/ does.
    auto api = call("POST", "/access", {{"Origin", "tessellwind://app"}});
    EXPECT_EQ(api.status, 400u);
    EXPECT_EQ(api.body, R"({"error":"Request rejected. Check access and request details."})");
    EXPECT_EQ(api.headers.get("access-control-allow-origin"), "tessellwind://app");
    EXPECT_EQ(api.headers.get("access-control-allow-methods"), "GET, PUT, POST, DELETE");
    EXPECT_EQ(call("GET", "/files/abc").status, 400u);
    EXPECT_EQ(call("GET", "/access/").status, 404u);

    // A complete handshake. It also shows that Connection may be a list with upgrade as one entry,
    // and that the Upgrade value is accepted in mixed case.
    const std::vector<std::pair<std::string, std::string>> upgrade = {
        {"Connection", "keep-alive, Upgrade"}, {"Upgrade", "WebSocket"}, {"Sec-WebSocket-Key", "k"},
        {"Sec-WebSocket-Version", "13"}};
    struct SocketCase {
        std::string method;
        tw::HttpVersion version;
        std::string drop;
        unsigned status;
        std::string body;
    };
    // Each row breaks one condition, and the body names the condition that failed. HEAD passes the
    // route's GET,HEAD filter but is then refused by the socket handler with its own text. The
    // last row drops nothing and gets through every header check, yet ends in 426, because a
    // request built by hand has no live connection to upgrade.
    const std::vector<SocketCase> socket_cases = {
        {"GET", tw::HttpVersion::http2, "", 405, "Request method must be `CONNECT`"},
        {"HEAD", tw::HttpVersion::http1_1, "", 405, "Request method must be `GET`"},
        {"GET", tw::HttpVersion::http1_1, "Connection", 400, "Connection header did not include 'upgrade'"},
        {"GET", tw::HttpVersion::http1_1, "Upgrade", 400, "`Upgrade` header did not include 'websocket'"},
        {"GET", tw::HttpVersion::http1_1, "Sec-WebSocket-Key", 400, "`Sec-WebSocket-Key` header missing"},
        {"GET", tw::HttpVersion::http1_1, "Sec-WebSocket-Version", 400,
         "`Sec-WebSocket-Version` header did not include '13'"},
        {"GET", tw::HttpVersion::http1_1, "", 426,
         "WebSocket request couldn't be upgraded since no upgrade state was present"},
    };
    for (const auto& c : socket_cases) {
        auto headers = upgrade;
        // An empty `drop` equals no header name, so those rows keep the full handshake.
        std::erase_if(headers, [&](auto& h) { return h.first == c.drop; });
        auto r = call(c.method, "/socket", headers, c.version);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.headers.get("content-type"), "text/plain; charset=utf-8");
    }

    // Every route passes the limit layer: once the tokens are gone, all of
    // them are refused alike.
    int refused = 0;
    // The loop only has to outlast the tokens that remain. How many calls are refused depends on
    // what the earlier checks used, so the test asks for more than zero and not for an exact
    // number.
    for (int i = 0; i < 250; ++i) refused += call("GET", "/nope").status == 429 ? 1 : 0;
    EXPECT_GT(refused, 0);
    // These two gave 200 and 405 earlier. Getting 429 for both shows that the limit is applied
    // before the path and the method are looked at.
    EXPECT_EQ(call("GET", "/health").status, 429u);
    EXPECT_EQ(call("POST", "/health").status, 429u);
}

// Runs a loop until it ends, and reports whether it did within `limit`.
bool ends_within(std::future<void>& f, std::chrono::milliseconds limit) {
    // Only waits; the loop itself was started by spawn. The future's value is not taken, so it can
    // be asked again.
    return f.wait_for(limit) == std::future_status::ready;
}

// Starts a task without waiting for it. The promise is owned by the completion handler because
// this function returns long before the task is done. The exception is dropped, so a loop that
// ends by throwing also counts as ended.
std::future<void> spawn(tw::Runtime& runtime, asio::awaitable<void> task) {
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    asio::co_spawn(runtime.io(), std::move(task), [done](std::exception_ptr) { done->set_value(); });
    return f;
}

TEST(Loops, SnapshotsAreSentOnlyWhenSomethingChanged) {
    auto runtime = std::move(*tw::Runtime::build(2));
    twtest::TempDir dir;
    // Kept by the test so that it can mark changes itself. The same flag goes to the shared state
    // and to the loop, and the callback checks that the two match.
    auto dirty = std::make_shared<std::atomic<bool>>(false);
    auto shared = tw::build_shared_state(Json::object(), std::make_shared<tw::IceProvider>(), dir.path(),
                                         open_test_store(dir.path()), dirty);
    // Atomic because the callback runs on a runtime thread while the test thread reads the count.
    std::atomic<int> broadcasts{0};
    auto loop = spawn(*runtime, tw::snapshot_loop(shared.stopping, shared.server_state, dirty, runtime->blocking(),
                                                  [&](tw::ServerState& state) {
                                                      EXPECT_EQ(state.snapshot_dirty.get(), dirty.get());
                                                      ++broadcasts;
                                                  }));
    // Idle ticks take no lock: a held lock does not hold the loop up.
    {
        auto held = shared.server_state->try_lock();
        ASSERT_TRUE(held.has_value());
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_EQ(broadcasts, 0);
    // Many changes between two ticks make one broadcast.
    for (int i = 0; i < 50; ++i) dirty->store(true);
    while (dirty->load()) std::this_thread::sleep_for(5ms);
    // The flag can be cleared a moment before the broadcast is counted, so the test waits. The
    // same pause leaves time for further ticks, which would raise the count above 1 if one change
    // were sent twice.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(broadcasts, 1);
    // A change that finds the flag already cleared by someone else under the
    // lock sends nothing.
    {
        // The order matters. The lock is held before the flag is raised, so the loop can notice
        // the change but not act on it. The flag is then cleared before the lock is given back, so
        // when the loop looks again under the lock there is nothing to send and the count stays at
        // 1.
        auto held = shared.server_state->try_lock();
        dirty->store(true);
        std::this_thread::sleep_for(200ms);
        dirty->store(false);
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(broadcasts, 1);
    // The loop uses the callback, which refers to locals of this test, so it has to end before
    // they go out of scope.
    shared.stopping->store(true);
    EXPECT_TRUE(ends_within(loop, 5s));
}

TEST(Loops, HousekeepingTakesTheLockEveryTickAndSurvivesFaults) {
    auto runtime = std::move(*tw::Runtime::build(2));
    twtest::TempDir dir;
    auto shared = make_shared(dir.path(), Json::object(), std::make_shared<tw::IceProvider>());
    std::atomic<int> passes{0};
    // Odd passes return a failure and even ones throw: pass 1 fails, pass 2 throws. Reaching pass
    // 3 proves that the loop went on after both kinds of fault.
    auto loop = spawn(*runtime, tw::housekeeping_loop(shared, runtime->blocking(), [&](tw::ServerState&) -> tw::Result<void> {
        if (++passes % 2 == 0) throw std::runtime_error("fault in a pass");
        return tw::fail("the pass failed");
    }));
    while (passes < 3) std::this_thread::sleep_for(20ms);
    shared.stopping->store(true);
    EXPECT_TRUE(ends_within(loop, 5s));
}

TEST(Loops, StoppingBeforeTheStartEndsBothAtOnce) {
    auto runtime = std::move(*tw::Runtime::build(1));
    twtest::TempDir dir;
    // Already true, so the snapshot loop would have a broadcast to send if it looked at the flag
    // before checking for the stop.
    auto dirty = std::make_shared<std::atomic<bool>>(true);
    auto shared = tw::build_shared_state(Json::object(), std::make_shared<tw::IceProvider>(), dir.path(),
                                         open_test_store(dir.path()), dirty);
    shared.stopping->store(true);
    bool touched = false;
    // Held until the test ends, so a loop that tried to take the lock could not finish within the
    // limit.
    auto held = shared.server_state->try_lock();
    auto snapshots = spawn(*runtime, tw::snapshot_loop(shared.stopping, shared.server_state, dirty, runtime->blocking(),
                                                       [&](tw::ServerState&) { touched = true; }));
    auto housekeeping = spawn(*runtime, tw::housekeeping_loop(shared, runtime->blocking(), [&](tw::ServerState&) {
        touched = true;
        return tw::Result<void>{};
    }));
    // Neither waits for the held lock.
    EXPECT_TRUE(ends_within(snapshots, 5s));
    EXPECT_TRUE(ends_within(housekeeping, 5s));
    // A plain bool is enough: it is read only after both loops have reported their end, and no
    // callback should have run by then.
    EXPECT_FALSE(touched);
}

}  // namespace
