#include "voice/relay_supervisor.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tw::Json;

// The relay's end of real pipes: reads each request line and writes what
// `respond` makes of it (nothing at all, or nullopt to close its output).
class Peer {
public:
    using Respond = std::function<std::optional<std::string>(const Json& request)>;
    explicit Peer(Respond respond) {
        // A loop that gave up closes its end while the peer still writes.
        ::signal(SIGPIPE, SIG_IGN);
        EXPECT_EQ(::pipe(requests_), 0);
        EXPECT_EQ(::pipe(replies_), 0);
        thread_ = std::thread([this, respond = std::move(respond)] { serve(respond); });
    }
    ~Peer() {
        thread_.join();
        ::close(requests_[0]);
    }
    int loop_input() { return std::exchange(requests_[1], -1); }
    int loop_output() { return std::exchange(replies_[0], -1); }
    // The ids of the requests that reached the relay, in order.
    std::vector<std::string> seen;

private:
    void serve(const Respond& respond) {
        std::string buffer;
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::read(requests_[0], chunk, sizeof chunk);
            if (n <= 0) break;
            buffer.append(chunk, static_cast<std::size_t>(n));
            for (auto newline = buffer.find('\n'); newline != std::string::npos; newline = buffer.find('\n')) {
                const Json request = Json::parse(buffer.substr(0, newline));
                buffer.erase(0, newline + 1);
                seen.push_back(request["id"]);
                const auto reply = respond(request);
                if (!reply) {
                    ::close(replies_[1]);
                    replies_[1] = -1;
                    continue;
                }
                // The loop may have stopped reading: the rest is lost.
                if (replies_[1] >= 0) [[maybe_unused]] auto ignored = ::write(replies_[1], reply->data(), reply->size());
            }
        }
        if (replies_[1] >= 0) ::close(replies_[1]);
    }
    int requests_[2] = {-1, -1};
    int replies_[2] = {-1, -1};
    std::thread thread_;
};

using Answer = std::optional<tw::Result<Json>>;

// How long the loop waits for a reply where the peer does answer: far
// beyond any reply's delay on a loaded machine, so only a peer that stays
// silent ever reaches it.
constexpr auto kPatient = 60s;

// Queues `requests` (a request whose id starts with "gone" has a requester
// that stopped waiting), lets go of the sender, runs the loop against `peer`
// to its end, with `deadline` for each reply, and returns each requester's
// answer; nullopt for a reply slot closed unanswered.
std::vector<Answer> run_loop(Peer& peer, const std::vector<Json>& requests, std::atomic<bool>& available_after,
                             std::chrono::milliseconds deadline = kPatient) {
    asio::io_context io;
    auto made = tw::new_sfu_channel(true);
    std::vector<std::shared_ptr<tw::SfuReplySlot>> slots;
    for (const Json& request : requests) {
        auto slot = std::make_shared<tw::SfuReplySlot>();
        if (request["id"].get<std::string>().starts_with("gone")) slot->waiting = false;
        slots.push_back(slot);
        EXPECT_TRUE(made.channel.requests->try_send(tw::SfuRequest(request, slot)));
    }
    auto flag = made.channel.available;
    auto queue = made.receiver.queue;
    made.channel.requests.reset();
    asio::co_spawn(io,
                   tw::sfu_request_loop(std::move(made.receiver), asio::posix::stream_descriptor(io, peer.loop_input()),
                                        tw::RelayLineReader(asio::posix::stream_descriptor(io, peer.loop_output())),
                                        deadline),
                   asio::detached);
    io.run();
    available_after = flag->load();
    EXPECT_TRUE(queue->closed());
    std::vector<Answer> answers;
    for (auto& slot : slots) {
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { answers.push_back(co_await slot->answer.pop()); },
                       asio::detached);
    }
    io.restart();
    io.run();
    return answers;
}

std::string reply_line(const Json& reply) { return tw::json_compact(reply) + "\n"; }

Json leave(const std::string& id, std::size_t padding = 0) {
    return {{"id", id}, {"op", "leave"}, {"peer", std::string(padding, 'p')}, {"session", "s"}};
}

// The padding that makes a request line exactly `bytes` long, newline included.
std::size_t padding_for(const std::string& id, std::size_t bytes) {
    return bytes - (tw::json_compact(leave(id)).size() + 1);
}

TEST(SfuRequestLoop, AnswersEachRequestInOrder) {
    Peer peer([](const Json& request) -> std::optional<std::string> {
        const std::string id = request["id"];
        if (id == "refused") return reply_line({{"id", id}, {"ok", false}, {"error", "Room is full"}});
        if (id == "no-error") return reply_line({{"id", id}, {"ok", false}});
        if (id == "text-ok") return reply_line({{"id", id}, {"ok", "yes"}});
        if (id == "longest-reply") {
            Json reply = {{"id", id}, {"ok", true}, {"sdp", ""}};
            reply["sdp"] = std::string(tw::kMaxSfuReplyLine - reply_line(reply).size(), 'v');
            return reply_line(reply);
        }
        return reply_line({{"id", id}, {"ok", true}});
    });
    std::atomic<bool> available{true};
    const Json gone_join = {{"id", "gone-join"}, {"op", "join"}};
    const Json gone_leave = leave("gone-leave");
    const auto answers = run_loop(peer,
                                  {leave("longest", padding_for("longest", tw::kMaxSfuRequestLine)),
                                   leave("too-long", padding_for("too-long", tw::kMaxSfuRequestLine + 1)),
                                   gone_join, gone_leave, leave("refused"), leave("no-error"), leave("text-ok"),
                                   leave("longest-reply")},
                                  available);
    // The loop ended because nobody can send any more, not because of a fault.
    EXPECT_FALSE(available);
    EXPECT_EQ(peer.seen, (std::vector<std::string>{"longest", "gone-leave", "refused", "no-error", "text-ok",
                                                   "longest-reply"}));
    ASSERT_EQ(answers.size(), 8u);
    ASSERT_TRUE(answers[0] && *answers[0]);
    EXPECT_EQ(**answers[0], (Json{{"id", "longest"}, {"ok", true}}));
    ASSERT_TRUE(answers[1] && !*answers[1]);
    EXPECT_EQ(answers[1]->error().message, "SFU request too large");
    EXPECT_FALSE(answers[2]);
    const std::vector<std::string> errors = {"Room is full", "SFU request failed", "SFU request failed"};
    for (std::size_t i = 0; i < errors.size(); ++i) {
        ASSERT_TRUE(answers[4 + i] && !*answers[4 + i]) << i;
        EXPECT_EQ(answers[4 + i]->error().message, errors[i]);
    }
    // A reply of exactly the longest length is taken.
    ASSERT_TRUE(answers[7] && *answers[7]);
    EXPECT_EQ((**answers[7])["id"], "longest-reply");
}

TEST(SfuRequestLoop, AFaultyRelayEndsTheLoop) {
    struct Case {
        const char* name;
        Peer::Respond respond;
        std::string error;
        // Only a peer that never answers waits the deadline out.
        std::chrono::milliseconds deadline = kPatient;
    };
    const std::vector<Case> cases = {
        {"another id", [](const Json&) { return reply_line({{"id", "other"}, {"ok", true}}); }, "SFU response mismatch"},
        {"no id", [](const Json&) { return reply_line({{"ok", true}}); }, "SFU response mismatch"},
        {"line too long",
         [](const Json& r) {
             Json reply = {{"id", r["id"]}, {"ok", true}, {"sdp", ""}};
             reply["sdp"] = std::string(tw::kMaxSfuReplyLine + 1 - reply_line(reply).size(), 'v');
             return reply_line(reply);
         },
         "SFU helper closed"},
        {"output closed", [](const Json&) { return std::nullopt; }, "SFU helper closed"},
        {"silence", [](const Json&) { return std::string(); }, "deadline has elapsed", 200ms},
    };
    for (const Case& c : cases) {
        Peer peer(c.respond);
        std::atomic<bool> available{true};
        const auto answers = run_loop(peer, {leave("first"), leave("second")}, available, c.deadline);
        EXPECT_FALSE(available) << c.name;
        EXPECT_EQ(peer.seen, std::vector<std::string>{"first"}) << c.name;
        ASSERT_EQ(answers.size(), 2u);
        ASSERT_TRUE(answers[0] && !*answers[0]) << c.name;
        EXPECT_EQ(answers[0]->error().message, c.error) << c.name;
        EXPECT_FALSE(answers[1]) << c.name << ": dropped unanswered";
    }
}

TEST(SfuRequestLoop, ALeaveThatCannotBeQueuedTurnsTheSfuOff) {
    auto made = tw::new_sfu_channel(true);
    for (std::size_t i = 0; i < tw::SfuRequestSender::kCapacity; ++i) tw::queue_sfu_leave(made.channel, "p", "s");
    EXPECT_TRUE(made.channel.available->load());
    tw::queue_sfu_leave(made.channel, "p", "s");
    EXPECT_FALSE(made.channel.available->load());
}

}  // namespace
