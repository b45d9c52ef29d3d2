// Webhook deliveries end to end inside the server: the ticket's signature
// and audience, its lifetime and body digest, the body read, and the
// delivery under the server-state lock, which checks the webhook, writes the
// message's one durable row, indexes it and queues it to every connection
// that may view the room. Two figures:
//   1. one integration, against the raw durable one-row SQLite transaction
//      of the store benchmark on the same file system (turns taken one at a
//      time, since the disk's speed drifts); target at least 70%;
//   2. the push per recipient, through a repeated delivery (answered from
//      the stored event, pushed again), in a community of 5,000 members
//      against one of 100, the same 100 of them connected (target: a ratio
//      of at most 1.5); in a room that shares its history and in one that
//      hides the text from members who joined later.
// Each target is printed with PASS or FAILED beside its figure, the verdict
// last, and the process exits 1 when one is missed.
// Minting the tickets is the account platform's work and is not timed;
// socket writes are the sessions' own work and are not part of it.
//
// Usage: bench_webhook_delivery [directory]   (default: a new one under /tmp)

#include <cstdio>
#include <string>

#include "api/webhooks.hpp"
#include "base/uuid.hpp"
#include "community/domain.hpp"
#include "edge/access.hpp"
#include "gates.hpp"
#include "messaging/room_events.hpp"
#include "server/context.hpp"
#include "store_bench_support.hpp"
#include "dev_issuer/tickets.hpp"

namespace {

namespace dev = tw::dev_issuer;

constexpr double kTurnSeconds = 8.0;
constexpr const char* kCommunityId = "3a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kIssuer = "https://issuer.bench.invalid";
const std::string kOwner = "tw_" + std::string(64, 'a');
const std::string kHook = "6b8e2f4a-1c3d-4e5f-8a9b-0c1d2e3f4a5b";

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
    std::fprintf(stderr, "bench_webhook_delivery: %s\n", why.c_str());
    std::exit(1);
}

// A server context over its own store: `members` members besides the owner,
// the first `connected` of them with one connection each, one chat room
// whose encryption the owner started, and the owner's webhook in it.
struct Community {
    std::string key_pem = *dev::generate_ticket_key_pem();
    std::shared_ptr<tw::ServerContext> context;
    tw::ServerState* state = nullptr;
    std::optional<tw::ServerStateLock::Guard> guard;
    std::string room = tw::new_uuid_v4();

    Community(const std::filesystem::path& dir, std::size_t members, std::size_t connected, bool share_history) {
        std::filesystem::create_directories(dir);
        tw::Json config{{"id", kCommunityId},
                        {"name", "Bench"},
                        {"setupHash", nullptr},
                        {"issuer", kIssuer},
                        {"publicJwk", *dev::public_jwk_from_pem(key_pem)}};
        auto lock = tw::FileLock::try_lock(dir / "community.lock");
        if (!lock) die(lock.error().message);
        tw::Json first = tw::first_start_document(config);
        first["ownerId"] = kOwner;
        first["members"] = tw::Json::array({{{"id", kOwner}, {"roleIds", tw::Json::array()}}});
        for (std::size_t n = 0; n < members; ++n)
            first["members"].push_back({{"id", member_id(n)}, {"roleIds", tw::Json::array()}});
        first["rooms"] = tw::Json::array(
            {{{"id", room}, {"name", "builds"}, {"type", "chat"}, {"creatorId", kOwner}, {"shareHistory", share_history}}});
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
        const tw::Json init{{"id", tw::new_uuid_v4()}, {"roomId", room},    {"kind", "init"},
                            {"senderId", kOwner},     {"data", "AA=="},    {"sequence", 1},
                            {"createdAt", "2026-12-01T10:00:00.000Z"}};
        if (auto appended = twbench::store_event(state->store, init); !appended) die(appended.error().message);
        const tw::Json upsert{{"action", "upsert"}, {"id", kHook}, {"roomId", room}, {"name", "Build bot"}};
        auto made = tw::handle_webhook_request(*state, kOwner, upsert, tw::system_wall_clock().now());
        twbench::write_staged(*state);
        if (auto answer = made.try_take(); !answer || !*answer) die(answer ? answer->error().message : "unanswered");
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

    // A delivery's body and the ticket the account platform signs for it.
    struct Request {
        std::string body, ticket;
    };
    Request request(const std::string& job) const {
        std::string body = tw::json_compact({{"action", "deliver"},
                                             {"id", kHook},
                                             {"revision", 1},
                                             {"jobId", job},
                                             {"content", "Build #" + job.substr(0, 8) + " passed on main"}});
        const auto now = tw::unix_seconds(tw::system_wall_clock().now());
        std::string ticket = *dev::mint_ticket(key_pem, dev::webhook_ticket_claims(kIssuer, kCommunityId, kOwner, body, now));
        return {std::move(body), std::move(ticket)};
    }

    // Ticket and body in; the message stored and queued to every viewer.
    void deliver(const Request& request) {
        auto claims = tw::verify_access_ticket(context->ticket_issuer, request.ticket,
                                               context->ticket_issuer.audience(tw::TicketKind::webhook));
        if (!claims) die(claims.error().message);
        auto subject = tw::check_webhook_ticket(*claims, request.body);
        if (!subject) die(subject.error().message);
        auto body = tw::parse_json(request.body);
        if (!body) die(body.error().message);
        auto staged = tw::handle_webhook_request(*state, *subject, *body, tw::system_wall_clock().now());
        twbench::write_staged(*state);
        auto reply = staged.try_take();
        if (!reply) die("unanswered");
        if (!*reply || (*reply)->status != 200) die(*reply ? (*reply)->body : reply->error().message);
    }

    void drain() {
        for (auto& [id, entry] : state->realtime.connections)
            while (entry.sender.queue->try_pop()) {
            }
    }
};

void one_integration(const std::filesystem::path& dir, twbench::Gates& gates) {
    Community community(dir / "one", 1, 1, true);
    twbench::RawTable raw(dir / "raw.sqlite3", twbench::kPlainRawSchema);
    twbench::Timed raw_time;
    twbench::Timed delivery_time;
    const auto start = twbench::Clock::now();
    while (twbench::seconds_since(start) < kTurnSeconds) {
        twbench::time_one(raw_time, [&] { raw.write_one(); });
        const auto request = community.request(tw::new_uuid_v4());
        twbench::time_one(delivery_time, [&] { community.deliver(request); });
        community.drain();
    }
    std::printf("1. one integration, turns taken for %.0f s in %s\n", kTurnSeconds, dir.c_str());
    std::printf("   raw durable one-row transaction:     %7.0f per second\n", raw_time.rate());
    std::printf("   webhook delivery, ticket to push:    %7.0f per second\n", delivery_time.rate());
    const double share = 100.0 * delivery_time.rate() / raw_time.rate();
    std::printf("   delivery / raw: %.0f%% (target >= 70%%) %s\n", share,
                gates.mark("webhook delivery against the raw transaction", share >= 70.0));
}

struct PushCase {
    const char* name;
    std::size_t members;
    bool share_history;
    std::unique_ptr<Community> community;
    tw::Json repeat;
    std::vector<double> per_recipient;
};

void push_per_recipient(const std::filesystem::path& dir, twbench::Gates& gates) {
    std::vector<PushCase> cases;
    cases.push_back({"history shared, 100 members", 100, true, nullptr, nullptr, {}});
    cases.push_back({"history shared, 5,000 members", 5000, true, nullptr, nullptr, {}});
    cases.push_back({"history hidden, 100 members", 100, false, nullptr, nullptr, {}});
    cases.push_back({"history hidden, 5,000 members", 5000, false, nullptr, nullptr, {}});
    for (auto& c : cases) {
        const std::string name = std::to_string(c.members) + (c.share_history ? "-shared" : "-hidden");
        c.community = std::make_unique<Community>(dir / ("push-" + name), c.members, 100, c.share_history);
        const auto request = c.community->request(tw::new_uuid_v4());
        c.community->deliver(request);
        c.community->drain();
        c.repeat = *tw::parse_json(request.body);
    }
    for (int round = 0; round < 400; ++round) {
        for (auto& c : cases) {
            const auto recipients = static_cast<double>(c.community->state->realtime.connections.size());
            const auto start = twbench::Clock::now();
            auto staged = tw::handle_webhook_request(*c.community->state, kOwner, c.repeat, tw::system_wall_clock().now());
            c.per_recipient.push_back(twbench::seconds_since(start) * 1e9 / recipients);
            // A repeat of a stored delivery is answered at once.
            auto reply = staged.try_take();
            if (!reply || !*reply) die(reply ? reply->error().message : "unanswered");
            c.community->drain();
        }
    }
    std::printf("2. repeated delivery with its push, per recipient, 101 connected (median of 400 rounds):\n");
    for (std::size_t i = 0; i < cases.size(); i += 2) {
        const double small = twbench::median(cases[i].per_recipient);
        const double large = twbench::median(cases[i + 1].per_recipient);
        std::printf("   %-32s %6.0f ns\n", cases[i].name, small);
        const std::string gate = std::string("push per recipient, ") + cases[i + 1].name + " against 100";
        std::printf("   %-32s %6.0f ns, ratio %.2f (target <= 1.5) %s\n", cases[i + 1].name, large, large / small,
                    gates.mark(gate, large / small <= 1.5));
    }
}

}  // namespace

int main(int argc, char** argv) {
    twbench::ScratchDir dir(argc, argv);
    twbench::Gates gates;
    one_integration(dir.path(), gates);
    push_per_recipient(dir.path(), gates);
    return gates.finish();
}
