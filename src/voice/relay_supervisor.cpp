#include "voice/relay_supervisor.hpp"

#include <iostream>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/json.hpp"
#include "base/uuid.hpp"

namespace tw {

namespace {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;

constexpr std::size_t kReadChunk = 8192;

// One request written and its reply read. An error means the relay can no
// longer be trusted with requests.
asio::awaitable<Result<Json>> exchange(stream_descriptor& input, RelayLineReader& output, const std::string& line,
                                       const Json& id) {
    boost::system::error_code ec;
    co_await asio::async_write(input, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(ec.message());
    auto reply = co_await output.read_line(kMaxSfuReplyLine);
    if (reply.kind == RelayLineReader::Line::Kind::failed) co_return fail(std::move(reply.text));
    if (reply.kind == RelayLineReader::Line::Kind::closed) co_return fail("SFU helper closed");
    auto parsed = parse_json(reply.text, {.max_bytes = kMaxSfuReplyLine});
    if (!parsed) co_return fail(std::move(parsed.error()));
    if (!parsed->is_object() || !parsed->contains("id") || (*parsed)["id"] != id) co_return fail("SFU response mismatch");
    co_return std::move(*parsed);
}

// Resolves when the child has ended, or when it can no longer be watched.
asio::awaitable<void> child_ended(const ChildProcess& child) {
    auto notice = child.open_exit_notice();
    if (!notice) co_return;
    stream_descriptor watch(co_await asio::this_coro::executor, *notice);
    boost::system::error_code ec;
    co_await watch.async_wait(stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

asio::awaitable<RelayLineReader::Line> RelayLineReader::read_line(std::size_t limit) {
    // Bytes already searched hold no newline; only new ones are looked at.
    std::size_t searched = 0;
    for (;;) {
        const auto newline = buffer_.find('\n', searched);
        if (newline != std::string::npos) {
            if (newline + 1 > limit) co_return Line{Line::Kind::closed, {}};
            Line line{Line::Kind::line, buffer_.substr(0, newline)};
            buffer_.erase(0, newline + 1);
            co_return line;
        }
        if (buffer_.size() >= limit) co_return Line{Line::Kind::closed, {}};
        searched = buffer_.size();
        char chunk[kReadChunk];
        boost::system::error_code ec;
        const std::size_t n =
            co_await pipe_.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::eof) {
            if (buffer_.empty()) co_return Line{Line::Kind::closed, {}};
            co_return Line{Line::Kind::line, std::exchange(buffer_, {})};
        }
        if (ec) co_return Line{Line::Kind::failed, ec.message()};
        buffer_.append(chunk, n);
    }
}

NewSfuChannel new_sfu_channel(bool initial) {
    auto queue = std::make_shared<BoundedQueue<SfuRequest>>(SfuRequestSender::kCapacity);
    auto available = std::make_shared<std::atomic<bool>>(initial);
    return {SfuChannel{std::make_shared<SfuRequestSender>(queue), available}, SfuReceiver{queue, available}};
}

asio::awaitable<void> sfu_request_loop(SfuReceiver receiver, stream_descriptor input, RelayLineReader output,
                                       std::chrono::steady_clock::duration deadline) {
    using namespace asio::experimental::awaitable_operators;
    // However the loop ends, cancelled by the supervisor included.
    struct Ending {
        SfuReceiver& receiver;
        ~Ending() {
            receiver.available->store(false);
            receiver.queue->close_and_clear();
        }
    } ending{receiver};

    for (;;) {
        auto next = co_await receiver.queue->pop();
        if (!next || !receiver.available->load()) co_return;
        SfuRequest& request = *next;
        if (is_text(field(request.request(), "op"), "join") && !request.requester_waiting()) continue;
        std::string line = json_compact(request.request());
        line += '\n';
        if (line.size() > kMaxSfuRequestLine) {
            request.answer(fail("SFU request too large"));
            continue;
        }
        asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
        auto outcome = co_await (exchange(input, output, line, field(request.request(), "id")) ||
                                 timer.async_wait(asio::use_awaitable));
        if (outcome.index() == 1) {
            request.answer(fail("deadline has elapsed"));
            co_return;
        }
        auto reply = std::move(std::get<0>(outcome));
        if (!reply) {
            request.answer(std::move(reply));
            co_return;
        }
        if (is_true(field(*reply, "ok"))) {
            request.answer(std::move(*reply));
        } else {
            const Json& error = field(*reply, "error");
            request.answer(fail(error.is_string() ? error.get<std::string>() : std::string("SFU request failed")));
        }
    }
}

asio::awaitable<void> relay_supervisor(ChildProcess child, std::optional<SfuReceiver> receiver,
                                       stream_descriptor input, RelayLineReader output,
                                       std::shared_ptr<RelayHandle> handle) {
    using namespace asio::experimental::awaitable_operators;
    if (receiver) {
        co_await (child_ended(child) || sfu_request_loop(std::move(*receiver), std::move(input), std::move(output)));
    } else {
        co_await child_ended(child);
    }
    if (handle->sfu) handle->sfu->available->store(false);
    handle->available.store(false);
    std::cerr << "The voice relay stopped. Restart the community server to recover it." << std::endl;
}

}  // namespace tw
