// The envelope road end to end inside the server: a client frame's text is
// parsed and handed to handle_client_message under the server-state lock,
// which checks it and stages it; the store's writer writes its one durable
// row outside the lock, and the answer under it indexes the event and queues
// it, serialised, to every connection that may view the room. Three
// figures:
//   1. one sender, against the raw durable one-row SQLite transaction of the
//      store benchmark on the same file system (turns taken one at a time,
//      since the disk's speed drifts); target at least 70%;
//   2. 8 senders in 8 rooms on 8 threads, each waiting its turn for the lock
//      as sessions do, and one writer thread that writes whatever is staged
//      in one transaction and answers it under the lock, as the server's
//      does: throughput, and the p50/p99 from frame in to the queue of the
//      last recipient;
//   3. the push alone, per recipient, in a community of 5,000 members against
//      one of 100, the same 100 of them connected (target: a ratio of at most
//      1.5), and with all 5,000 connected, where the recipients' queues no
//      longer fit in the processor's caches.
// The two targets are printed with PASS or FAILED, the verdict last, and the
// process exits 1 when one is missed.
// Socket writes are the sessions' own work and are not part of it.
//
// Usage: bench_envelope_append [directory]   (default: a new one under /tmp)

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/uuid.hpp"
#include "community/domain.hpp"
#include "gates.hpp"
#include "messaging/room_events.hpp"
#include "realtime/dispatch.hpp"
#include "server/context.hpp"
#include "server/store_writer.hpp"
#include "store_bench_support.hpp"

namespace {

constexpr double kTurnSeconds = 8.0;
constexpr int kSenders = 8;
constexpr int kPerSender = 300;

const std::string kOwner = "tw_" + std::string(64, 'a');

std::string member_id(std::size_t n) {
    char text[68];
    std::snprintf(text, sizeof text, "tw_%064zx", n + 1);
    return text;
}

tw::Id16 connection_id(std::size_t n) {
    tw::Id16 id{};
    for (std::size_t i = 0; i < 8; ++i) id[i] = static_cast<std::uint8_t>(n >> (8 * i));
    id[15] = 1;
    return id;
}

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "bench_envelope_append: %s\n", why.c_str());
    std::exit(1);
}

// A server context over its own store: `members` members besides the owner,
// the first `connected` of them with one connection each, and `rooms` chat
// rooms whose encryption the owner started.
struct Community {
    std::shared_ptr<tw::ServerContext> context;
    tw::ServerState* state = nullptr;
    std::optional<tw::ServerStateLock::Guard> guard;
    std::vector<std::string> rooms;
    tw::MemberIdentity owner_identity{{"id", kOwner}};
    std::int64_t expires = std::numeric_limits<std::int64_t>::max();

    Community(const std::filesystem::path& dir, std::size_t members, std::size_t connected, std::size_t room_count) {
        std::filesystem::create_directories(dir);
        tw::Json config{{"id", "3a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"}, {"name", "Bench"}, {"setupHash", nullptr}};
        auto lock = tw::FileLock::try_lock(dir / "community.lock");
        if (!lock) die(lock.error().message);
        tw::Json first = tw::first_start_document(config);
        first["ownerId"] = kOwner;
        first["members"] = tw::Json::array({{{"id", kOwner}, {"roleIds", tw::Json::array()}}});
        for (std::size_t n = 0; n < members; ++n)
            first["members"].push_back({{"id", member_id(n)}, {"roleIds", tw::Json::array()}});
        first["rooms"] = tw::Json::array();
        for (std::size_t n = 0; n < room_count; ++n) {
            rooms.push_back(tw::new_uuid_v4());
            first["rooms"].push_back(
                {{"id", rooms.back()}, {"name", "room"}, {"type", "chat"}, {"position", n}, {"creatorId", kOwner}});
        }
        auto store = tw::open_store(dir / "community.enc", tw::Bytes(32, 9), first, std::move(*lock));
        if (!store) die(store.error().message);
        context =
            tw::build_server_context(config, nullptr, dir, std::move(*store),
                                     std::make_shared<std::atomic<bool>>(false), pool(), tw::steady_monotonic_clock());
        guard = context->server_state.try_lock();
        if (!guard) die("lock");
        state = &**guard;
        connect(connection_id(0), kOwner);
        for (std::size_t n = 0; n < connected; ++n) connect(connection_id(n + 1), member_id(n));
        for (const auto& room : rooms) send(envelope("init", room));
        settle();
        drain();
    }

    static tw::BlockingPool& pool() {
        static tw::BlockingPool blocking;
        return blocking;
    }

    void connect(const tw::Id16& id, const std::string& member) {
        tw::ConnectionEntry entry;
        entry.identity = tw::Json{{"id", member}};
        entry.sender = {std::make_shared<tw::OutboundQueue>(), std::make_shared<std::atomic<bool>>(false)};
        state->realtime.connections.emplace(id, std::move(entry));
    }

    static std::string envelope(const std::string& kind, const std::string& room) {
        return tw::json_compact({{"type", "envelope"},
                                 {"kind", kind},
                                 {"id", tw::new_uuid_v4()},
                                 {"roomId", room},
                                 {"requestId", tw::new_uuid_v4()},
                                 {"data", std::string(320, 'Q')}});
    }

    // Frame text in; the event queued to every viewer and the answer queued.
    void send(const std::string& frame) {
        auto message = tw::parse_json(frame);
        if (!message) die(message.error().message);
        if (auto handled =
                tw::handle_client_message(*context, *state, connection_id(0), owner_identity, expires, true, *message);
            !handled)
            die(handled.error().message);
    }

    // What the writer and the release of the lock do in the server: every
    // staged write written, installed and answered, and what that decided
    // queued to the connections.
    void settle() {
        for (auto group = state->store.claim_staged(true); !group.empty(); group = state->store.claim_staged(true)) {
            tw::write_staged_group(state->store, group);
            tw::answer_decided_writes(*state);
        }
        state->store_writer_wanted = false;
        state->outbox->hand_over();
    }

    void drain() {
        for (auto& [id, entry] : state->realtime.connections)
            while (entry.sender.queue->try_pop()) {
            }
    }
};

// The server's lock serves its waiters first come, first served; a plain
// mutex would let one sender overtake the others and stretch the tail.
class FifoLock {
public:
    void lock() {
        std::unique_lock held(mutex_);
        const std::uint64_t ticket = next_++;
        turn_.wait(held, [&] { return serving_ == ticket; });
    }
    void unlock() {
        {
            std::lock_guard held(mutex_);
            ++serving_;
        }
        turn_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ = 0;
    std::uint64_t serving_ = 0;
};

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

void one_sender(const std::filesystem::path& dir, twbench::Gates& gates) {
    Community community(dir / "one", 1, 1, 1);
    twbench::RawTable raw(dir / "raw.sqlite3", twbench::kPlainRawSchema);
    twbench::Timed raw_time;
    twbench::Timed envelope_time;
    const auto start = twbench::Clock::now();
    while (twbench::seconds_since(start) < kTurnSeconds) {
        twbench::time_one(raw_time, [&] { raw.write_one(); });
        const std::string frame = Community::envelope("message", community.rooms[0]);
        twbench::time_one(envelope_time, [&] {
            community.send(frame);
            community.settle();
        });
        community.drain();
    }
    std::printf("1. one sender, turns taken for %.0f s in %s\n", kTurnSeconds, dir.c_str());
    std::printf("   raw durable one-row transaction: %7.0f per second\n", raw_time.rate());
    std::printf("   envelope, frame in to push:      %7.0f per second\n", envelope_time.rate());
    const double share = 100.0 * envelope_time.rate() / raw_time.rate();
    std::printf("   envelope / raw: %.0f%% (target >= 70%%) %s\n", share,
                gates.mark("one sender against the raw transaction", share >= 70.0));
}

void eight_senders(const std::filesystem::path& dir) {
    Community community(dir / "eight", 100, 100, kSenders);
    tw::ServerState& state = *community.state;
    FifoLock server_lock;
    // Writes staged under the lock, and those answered, counted under
    // `counted`; its condition wakes the writer and the senders alike.
    std::mutex counted;
    std::condition_variable answered_more;
    std::uint64_t staged = 0;
    std::uint64_t answered = 0;
    bool done = false;
    // The server's writer: a group of whatever was staged meanwhile, written
    // without the lock, then installed, answered and handed over under it.
    std::thread writer([&] {
        for (;;) {
            auto group = state.store.claim_staged();
            if (group.empty()) {
                std::unique_lock lock(counted);
                if (done) return;
                answered_more.wait_for(lock, std::chrono::milliseconds(1));
                continue;
            }
            tw::write_staged_group(state.store, group);
            server_lock.lock();
            const std::size_t before = state.store.staged().size();
            tw::answer_decided_writes(state);
            const std::size_t taken = before - state.store.staged().size();
            state.outbox->hand_over();
            community.drain();
            server_lock.unlock();
            {
                std::lock_guard lock(counted);
                answered += taken;
            }
            answered_more.notify_all();
        }
    });
    std::vector<std::vector<double>> latencies(kSenders);
    const auto start = twbench::Clock::now();
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (int n = 0; n < kPerSender; ++n) {
                const std::string frame = Community::envelope("message", community.rooms[static_cast<std::size_t>(s)]);
                const auto in = twbench::Clock::now();
                server_lock.lock();
                community.send(frame);
                std::uint64_t ticket = 0;
                {
                    std::lock_guard lock(counted);
                    ticket = ++staged;
                }
                server_lock.unlock();
                // The server starts its writer when a write is staged.
                answered_more.notify_all();
                {
                    std::unique_lock lock(counted);
                    answered_more.wait(lock, [&] { return answered >= ticket; });
                }
                latencies[static_cast<std::size_t>(s)].push_back(twbench::seconds_since(in) * 1000.0);
            }
        });
    }
    for (auto& t : senders) t.join();
    const double seconds = twbench::seconds_since(start);
    {
        std::lock_guard lock(counted);
        done = true;
    }
    writer.join();
    std::vector<double> all;
    for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::printf(
        "2. %d senders in %d rooms, 101 connections viewing: %.0f envelopes per second, "
        "p50 %.2f ms, p99 %.2f ms from frame in to the last recipient's queue\n",
        kSenders, kSenders, static_cast<double>(all.size()) / seconds, percentile(all, 0.5), percentile(all, 0.99));
}

// The push alone: nanoseconds per recipient, the median over rounds that
// take turns between the communities.
struct PushCase {
    const char* name;
    std::size_t members;
    std::size_t connected;
    std::unique_ptr<Community> community;
    std::vector<double> per_recipient;
};

void push_alone(const std::filesystem::path& dir, twbench::Gates& gates) {
    std::vector<PushCase> cases;
    cases.push_back({"100 members, 100 connected", 100, 100, nullptr, {}});
    cases.push_back({"5,000 members, 100 connected", 5000, 100, nullptr, {}});
    cases.push_back({"5,000 members, all connected", 5000, 5000, nullptr, {}});
    for (auto& c : cases) {
        c.community = std::make_unique<Community>(
            dir / ("push-" + std::to_string(c.members) + "-" + std::to_string(c.connected)), c.members, c.connected, 1);
        c.community->send(Community::envelope("message", c.community->rooms[0]));
        c.community->settle();
        c.community->drain();
    }
    for (int round = 0; round < 400; ++round) {
        for (auto& c : cases) {
            const tw::Json& event = c.community->state->store.document().events.back();
            const auto recipients = static_cast<double>(c.community->state->realtime.connections.size());
            const auto start = twbench::Clock::now();
            tw::push_envelope(*c.community->state, event);
            c.community->state->outbox->hand_over();
            c.per_recipient.push_back(twbench::seconds_since(start) * 1e9 / recipients);
            c.community->drain();
        }
    }
    std::printf("3. push alone, per recipient (median of 400 rounds):\n");
    const double base = twbench::median(cases[0].per_recipient);
    for (const auto& c : cases) {
        const double ns = twbench::median(c.per_recipient);
        std::printf("   %-30s %6.0f ns, ratio to the first %.2f\n", c.name, ns, ns / base);
    }
    const double ratio = twbench::median(cases[1].per_recipient) / base;
    std::printf("   target: 5,000 members / 100 members <= 1.5 %s\n",
                gates.mark("push per recipient, 5,000 members against 100", ratio <= 1.5));
}

}  // namespace

int main(int argc, char** argv) {
    twbench::ScratchDir dir(argc, argv);
    twbench::Gates gates;
    one_sender(dir.path(), gates);
    eight_senders(dir.path());
    push_alone(dir.path(), gates);
    return gates.finish();
}
