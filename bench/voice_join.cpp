// Joining calls in-process, through the voice handler and its relay-access
// task on a real runtime and store, with the local relay's credentials: 64
// members joining one SFU room at once, then 10 mesh rooms of 10 members.
// Prints the time from "voiceJoin" to the member's own joined "voiceState"
// (p50, p99), the server time of one voice broadcast to all of them, and how
// long a mute takes to reach the other 63 members of the SFU room. Then the
// mesh rooms are left and joined again, 100 at once, while 2,000 other
// members are connected (their connections drain their queues on the
// runtime's threads, where sessions would write to their sockets), beside
// the same joins without them: the cost under the server lock alone. What
// members feel, with the bytes written over TLS and read, is measured by
// bench_voice_joins_crowded against the real server.
//
// Usage: bench_voice_join [directory]

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime.hpp"
#include "base/uuid.hpp"
#include "edge/abuse.hpp"
#include "server/context.hpp"
#include "store_bench_support.hpp"
#include "voice/relay_supervisor.hpp"
#include "realtime/dispatch.hpp"
#include "voice/voice.hpp"

namespace {

using twbench::Clock;

struct Member {
    tw::Id16 id{};
    std::string user;
    std::string session;
    std::string room;
    tw::ConnectionSender sender{std::make_shared<tw::OutboundQueue>(4096), std::make_shared<std::atomic<bool>>(false)};
    // Set by every push, as a session's wake-up would be: the client reads
    // its queue when told, so the reading never contends with a push that
    // has nothing to do with it.
    std::shared_ptr<std::atomic<bool>> news = std::make_shared<std::atomic<bool>>(false);
    Clock::time_point sent{};
    double join_ms = -1;
    int retries = 0;
};

constexpr int kMembers = 164;
constexpr int kOthers = 2000;

std::string numbered_uuid(int prefix, int n) {
    char text[40];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", prefix, n);
    return text;
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// The compact form writes "type" as the last key of a voice message, so the
// end of a text tells its type without the whole text being copied: this
// loop stands for 100 clients and must not be slower than the server.
bool is_voice_state(const tw::SharedText& text) {
    static constexpr std::string_view kEnd = "\"type\":\"voiceState\"}";
    const auto pieces = text.pieces();
    if (!pieces.empty() && pieces.back().size() >= kEnd.size()) return pieces.back().ends_with(kEnd);
    return text.flat().ends_with(kEnd);
}

// What a client does: a join refused for a moment is sent again after the
// delay the refusal names.
boost::asio::awaitable<void> join_as_a_client(std::shared_ptr<tw::ServerContext> context, Member* m, tw::Json identity,
                                              tw::Json join) {
    for (;;) {
        auto joined = co_await tw::handle_voice_message(context, m->id, identity, join, tw::system_wall_clock());
        if (joined) co_return;
        if (joined.error().kind != tw::ErrorKind::throttled) {
            std::fprintf(stderr, "join refused: %s\n", joined.error().message.c_str());
            co_return;
        }
        ++m->retries;
        boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor,
                                       std::chrono::milliseconds(joined.error().retry_after_ms));
        co_await wait.async_wait(boost::asio::use_awaitable);
    }
}

// Joins `members` all at once and waits for each one's own joined state,
// while every member of `everyone` reads what it is sent, as live clients do.
std::vector<double> join_all(tw::Runtime& runtime, const std::shared_ptr<tw::ServerContext>& context,
                             std::vector<Member>& everyone, std::vector<Member*> members) {
    for (Member* m : members) {
        tw::Json identity = {{"id", m->user}};
        tw::Json join = {{"type", "voiceJoin"}, {"roomId", m->room}, {"sessionId", m->session},
                         {"requestId", numbered_uuid(0xbbbb, 1)}, {"sfuE2ee", true}};
        m->sent = Clock::now();
        boost::asio::co_spawn(runtime.io(), join_as_a_client(context, m, identity, join), boost::asio::detached);
    }
    std::size_t waiting = members.size();
    const auto give_up = Clock::now() + std::chrono::seconds(30);
    while (waiting > 0 && Clock::now() < give_up) {
        for (Member& reader : everyone) {
            Member* m = &reader;
            if (!m->news->exchange(false)) continue;
            const bool joining = std::find(members.begin(), members.end(), m) != members.end();
            while (auto message = m->sender.queue->try_pop()) {
                if (!joining || m->join_ms >= 0) continue;
                const auto* text = std::get_if<tw::OutboundText>(&*message);
                if (text == nullptr || !is_voice_state(*text->text)) continue;
                const tw::Json state = tw::Json::parse(text->text->flat());
                if (state["sessionId"] != m->session) continue;
                m->join_ms = std::chrono::duration<double, std::milli>(Clock::now() - m->sent).count();
                --waiting;
            }
        }
    }
    if (waiting > 0) {
        std::fprintf(stderr, "%zu joins never completed\n", waiting);
        std::exit(1);
    }
    std::vector<double> times;
    for (Member* m : members) times.push_back(m->join_ms);
    return times;
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path dir = argc > 1 ? argv[1] : std::filesystem::temp_directory_path() / "tw-bench-voice";
    std::filesystem::remove_all(dir);
    auto runtime = std::move(*tw::Runtime::build(4));

    auto store = twbench::open_store_in(dir, "voice");
    tw::CommunityDocument next = store.document();
    const std::string sfu_room = numbered_uuid(0x5f0, 0);
    next.lists.append(tw::LongList::rooms, {{"id", sfu_room}, {"type", "call"}, {"name", "big"}, {"userLimit", 64}});
    for (int r = 0; r < 10; ++r)
        next.lists.append(tw::LongList::rooms, {{"id", numbered_uuid(0x3e5, r)}, {"type", "call"}, {"name", "mesh"}, {"userLimit", 10}});
    next.state["members"] = tw::Json::array();
    for (int i = 0; i < kMembers + kOthers; ++i)
        next.state["members"].push_back({{"id", "tw_" + std::to_string(i)}, {"roleIds", tw::Json::array()}});
    if (!tw::commit_change(store, std::move(next))) return 1;

    auto ice = std::make_shared<tw::IceProvider>();
    ice->local_relay = std::make_shared<tw::RelayHandle>();
    ice->local_relay->urls = {"turn:127.0.0.1:3478?transport=udp", "turn:127.0.0.1:3478?transport=tcp"};
    ice->local_relay->secret = std::string(64, 'a');
    ice->local_relay->available = true;
    auto sfu = tw::new_sfu_channel(true);
    ice->local_relay->sfu = sfu.channel;
    tw::BlockingPool pool;
    auto context = tw::build_server_context(tw::Json::object(), ice, dir, std::move(store),
                                            std::make_shared<std::atomic<bool>>(false), pool);

    std::vector<Member> members(kMembers);
    {
        auto state = context->server_state.try_lock();
        for (int i = 0; i < kMembers; ++i) {
            Member& m = members[static_cast<std::size_t>(i)];
            m.id[0] = static_cast<std::uint8_t>(i + 1);
            m.id[1] = 0x77;
            m.user = "tw_" + std::to_string(i);
            m.session = numbered_uuid(0x5e5, i);
            m.room = i < 64 ? sfu_room : numbered_uuid(0x3e5, (i - 64) / 10);
            tw::ConnectionEntry entry{tw::Json{{"id", m.user}}, m.sender, true, {}};
            entry.capabilities.large_voice = true;
            (*state)->realtime.connections.emplace(m.id, std::move(entry));
            // A member's reader looks at its queue once a push has woken it.
            const auto io = runtime->io().get_executor();
            m.sender.queue->set_consumer(tw::OutboundConsumer{io, io, [news = m.news] { news->store(true); }});
            (void)tw::charge_request(*context->account_limiter, m.user, tw::RateClass::voice_join);
        }
    }

    std::vector<Member*> sfu_members, mesh_members;
    for (int i = 0; i < kMembers; ++i) (i < 64 ? sfu_members : mesh_members).push_back(&members[static_cast<std::size_t>(i)]);
    const auto sfu_times = join_all(*runtime, context, members, sfu_members);
    const auto mesh_times = join_all(*runtime, context, members, mesh_members);

    // One voice broadcast with 164 joined sessions and connections.
    std::vector<double> broadcasts;
    for (int round = 0; round < 50; ++round) {
        auto state = context->server_state.try_lock();
        while (!state) state = context->server_state.try_lock();
        const auto start = Clock::now();
        tw::broadcast_voice_state(**state, tw::unix_millis(tw::system_wall_clock().now()));
        broadcasts.push_back(twbench::seconds_since(start) * 1e3);
        state.reset();
        for (auto& m : members)
            while (m.sender.queue->try_pop()) {
            }
    }

    // A mute in the SFU room, until the other 63 members have seen it.
    Member& speaker = members[0];
    tw::Json mute = {{"type", "voiceStatus"}, {"roomId", speaker.room}, {"sessionId", speaker.session},
                     {"muted", true}, {"deafened", false}};
    const auto muted_at = Clock::now();
    boost::asio::co_spawn(runtime->io(),
                          tw::handle_voice_message(context, speaker.id, tw::Json{{"id", speaker.user}}, mute,
                                                   tw::system_wall_clock()),
                          boost::asio::detached);
    std::size_t seen = 0;
    std::vector<bool> saw(64, false);
    const std::string needle = "{\"deafened\":false,\"muted\":true,\"userId\":\"" + speaker.user + "\"}";
    while (seen < 63) {
        for (std::size_t i = 1; i < 64; ++i) {
            while (auto message = members[i].sender.queue->try_pop()) {
                const auto* text = std::get_if<tw::OutboundText>(&*message);
                if (!saw[i] && text && text->text->flat().find(needle) != std::string::npos) {
                    saw[i] = true;
                    ++seen;
                }
            }
        }
    }
    const double mute_ms = std::chrono::duration<double, std::milli>(Clock::now() - muted_at).count();

    int retried = 0;
    for (const Member& m : members) retried += m.retries > 0 ? 1 : 0;

    // The mesh rooms again, once without and once with 2,000 other members
    // connected: each time everyone leaves first, and joins afresh.
    const auto rejoin_mesh = [&](int round) {
        {
            auto state = context->server_state.try_lock();
            while (!state) state = context->server_state.try_lock();
            for (Member* m : mesh_members) tw::end_voice_session(**state, m->id, tw::unix_millis(tw::system_wall_clock().now()));
        }
        for (auto& m : members)
            while (m.sender.queue->try_pop()) {
            }
        for (Member* m : mesh_members) {
            m->session = numbered_uuid(0x5e5 + round, static_cast<int>(m - members.data()));
            m->join_ms = -1;
        }
        return join_all(*runtime, context, members, mesh_members);
    };
    const auto mesh_alone = rejoin_mesh(1);
    std::vector<Member> others(kOthers);
    {
        auto state = context->server_state.try_lock();
        while (!state) state = context->server_state.try_lock();
        for (int i = 0; i < kOthers; ++i) {
            Member& m = others[static_cast<std::size_t>(i)];
            m.id[0] = static_cast<std::uint8_t>(i & 0xff);
            m.id[1] = static_cast<std::uint8_t>(i >> 8);
            m.id[2] = 0x99;
            m.user = "tw_" + std::to_string(kMembers + i);
            (*state)->realtime.connections.emplace(m.id, tw::ConnectionEntry{tw::Json{{"id", m.user}}, m.sender, true, {}});
            const auto io = runtime->io().get_executor();
            m.sender.queue->set_consumer(tw::OutboundConsumer{io, io, [queue = m.sender.queue.get()] {
                                                                  while (queue->try_pop()) {
                                                                  }
                                                              }});
        }
    }
    const auto mesh_crowded = rejoin_mesh(2);
    // One voice broadcast with the 164 joined sessions and all 2,164
    // connections.
    std::vector<double> crowded_broadcasts;
    for (int round = 0; round < 50; ++round) {
        auto state = context->server_state.try_lock();
        while (!state) state = context->server_state.try_lock();
        const auto start = Clock::now();
        tw::broadcast_voice_state(**state, tw::unix_millis(tw::system_wall_clock().now()));
        crowded_broadcasts.push_back(twbench::seconds_since(start) * 1e3);
    }
    std::printf("voice join, 64 at once into one SFU room: p50 %.2f ms, p99 %.2f ms (%d of all 164 joins were "
                "asked to retry: 16 relay-access permits)\n",
                percentile(sfu_times, 0.5), percentile(sfu_times, 0.99), retried);
    std::printf("voice join, 10 mesh rooms of 10: p50 %.2f ms, p99 %.2f ms\n", percentile(mesh_times, 0.5),
                percentile(mesh_times, 0.99));
    std::printf("voice broadcast to 164 joined members (state and presence): median %.3f ms\n",
                twbench::median(broadcasts));
    std::printf("mute seen by the other 63 members of the SFU room after %.2f ms\n", mute_ms);
    std::printf("voice join again, 10 mesh rooms of 10: p50 %.2f ms, p99 %.2f ms\n", percentile(mesh_alone, 0.5),
                percentile(mesh_alone, 0.99));
    std::printf("voice broadcast with %d other members connected (state to 164, presence to all): median %.3f ms\n",
                kOthers, twbench::median(crowded_broadcasts));
    const double crowded_p99 = percentile(mesh_crowded, 0.99);
    // No verdict here: these queues are popped in-process, never written to
    // a socket; bench_voice_joins_crowded holds the join target end to end.
    std::printf("voice join again, 10 mesh rooms of 10, %d other members connected: p50 %.2f ms, p99 %.2f ms "
                "(%.2f times the p99 without them)\n",
                kOthers, percentile(mesh_crowded, 0.5), crowded_p99, crowded_p99 / percentile(mesh_alone, 0.99));
    runtime->shutdown();
    std::filesystem::remove_all(dir);
    return 0;
}
