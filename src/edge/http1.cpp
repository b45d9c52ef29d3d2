// HTTP/1.x connections, parsed and written with Beast over the one byte
// stream type.

#include <algorithm>
#include <cstring>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "edge/http_connection.hpp"

namespace tw::http_detail {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using Parser = http::request_parser<http::string_body>;

constexpr std::size_t kBodyReadChunk = 64 * 1024;

// The body of the request under way, read on demand by its handler.
class Http1Body final : public HttpBodySource {
public:
    Http1Body(std::shared_ptr<Connection> connection, beast::flat_buffer& buffer, Parser& parser,
              bool expect_continue)
        : connection_(std::move(connection)), buffer_(buffer), parser_(parser), expect_continue_(expect_continue) {}

    asio::awaitable<BodyRead> read(std::size_t limit, Clock::duration timeout) override {
        if (!active_ || read_ || connection_->stream() == nullptr) co_return BodyRead{};
        read_ = true;
        if (parser_.is_done()) co_return BodyRead{BodyStatus::complete, std::move(parser_.get().body())};
        if (auto length = parser_.content_length(); length && *length > limit) {
            broken_ = true;
            co_return BodyRead{BodyStatus::too_large, {}};
        }
        ByteStream& stream = *connection_->stream();
        connection_->set_deadline(Clock::now() + timeout);
        error_code ec;
        if (expect_continue_) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            if (!co_await write_all(*connection_, asio::buffer(kContinue))) ec = asio::error::broken_pipe;
        }
        if (!ec) {
            // Beast reads as much as the buffer has room for: a buffer sized
            // for request heads would take a large body in a great many
            // small reads.
            buffer_.reserve(kBodyReadChunk);
            parser_.body_limit(limit);
            // The parser sizes the body for its declared length once it
            // begins it, which is not yet: into a kept buffer that is a no-op.
            if (auto length = parser_.content_length(); length && parser_.get().body().capacity() < *length)
                parser_.get().body() = connection_->body_buffer(static_cast<std::size_t>(*length));
            co_await http::async_read(stream, buffer_, parser_, asio::redirect_error(asio::use_awaitable, ec));
        }
        const bool timed_out = connection_->timed_out();
        connection_->clear_deadline();
        if (!ec) co_return BodyRead{BodyStatus::complete, std::move(parser_.get().body())};
        broken_ = true;
        if (ec == http::error::body_limit) co_return BodyRead{BodyStatus::too_large, {}};
        if (timed_out) co_return BodyRead{BodyStatus::timed_out, {}};
        co_return BodyRead{BodyStatus::failed, {}};
    }

    void give_back(std::string buffer) override { connection_->keep_body_buffer(std::move(buffer)); }

    // The handler has answered: the body can no longer be read.
    void close() { active_ = false; }
    // Whether the next request can follow on this connection.
    bool left_in_order() const { return !broken_ && parser_.is_done(); }

private:
    std::shared_ptr<Connection> connection_;
    beast::flat_buffer& buffer_;
    Parser& parser_;
    bool expect_continue_;
    bool active_ = true;
    bool read_ = false;
    bool broken_ = false;
};

HttpRequest to_request(const http::request<http::string_body>& message) {
    HttpRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.version = message.version() == 10 ? HttpVersion::http1_0 : HttpVersion::http1_1;
    for (const auto& field : message) request.headers.add(field.name_string(), field.value());
    request.can_take_over = true;
    return request;
}

http::response<http::string_body> to_message(HttpResponse& response, unsigned version, bool head, bool keep_alive) {
    http::response<http::string_body> message;
    message.version(version);
    message.result(response.status);
    for (const auto& [name, value] : response.headers) {
        if (name == "content-length" || name == "transfer-encoding" || name == "connection") continue;
        message.insert(name, value);
    }
    if (!response.headers.contains("date")) message.set(http::field::date, http_date_now());
    if (!has_no_body(response.status)) message.content_length(response.body.size());
    if (!head && !has_no_body(response.status)) message.body() = std::move(response.body);
    message.keep_alive(keep_alive);
    return message;
}

// Writes the message piece by piece, so that each piece has to make
// progress within the write timeout. False when the connection failed.
asio::awaitable<bool> write_message(Connection& connection, http::response<http::string_body>& message) {
    http::response_serializer<http::string_body> serializer(message);
    bool ok = true;
    while (ok && !serializer.is_done()) {
        connection.expect_write_progress();
        error_code ec;
        co_await http::async_write_some(*connection.stream(), serializer, asio::redirect_error(asio::use_awaitable, ec));
        ok = !ec;
    }
    connection.clear_write_deadline();
    co_return ok;
}

asio::awaitable<void> write_plain(Connection& connection, unsigned status) {
    http::response<http::string_body> message;
    message.version(11);
    message.result(status);
    message.set(http::field::date, http_date_now());
    message.content_length(0);
    message.keep_alive(false);
    co_await write_message(connection, message);
}

// Whether the head frames its message in a way this server can read safely.
// A body whose length cannot be told (a transfer coding other than a final
// "chunked") would otherwise be read as the next request; so would a
// request whose Host is missing or repeated be routed by a guess. Answered
// and closed as RFC 9112 asks: 400, or 501 for a coding this server does not
// implement. Zero when the head is sound.
unsigned framing_refusal(const Parser& parser) {
    const auto& message = parser.get();
    const auto hosts = std::distance(message.equal_range(http::field::host).first,
                                     message.equal_range(http::field::host).second);
    if (hosts > 1 || (hosts == 0 && message.version() >= 11)) return 400;

    std::vector<std::string_view> codings;
    bool present = false;
    for (auto [it, end] = message.equal_range(http::field::transfer_encoding); it != end; ++it) {
        present = true;
        std::string_view value = it->value();
        while (!value.empty()) {
            const auto comma = value.find(',');
            std::string_view coding = value.substr(0, comma);
            value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
            while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
            while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
            if (!coding.empty()) codings.push_back(coding);
        }
    }
    if (!present) return 0;
    // HTTP/1.0 has no transfer codings: its framing cannot be trusted.
    if (message.version() < 11 || codings.empty() || !ascii_iequals(codings.back(), "chunked")) return 400;
    for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
        if (ascii_iequals(codings[i], "chunked")) return 400;
    }
    return codings.size() > 1 ? 501 : 0;
}

asio::awaitable<void> run_take_over(std::move_only_function<asio::awaitable<void>(TakenOverConnection)> take_over,
                                    TakenOverConnection connection) {
    try {
        co_await take_over(std::move(connection));
    } catch (...) {
        log_failure("taken-over connection", std::current_exception());
        // The taken-over connection ends with its task.
    }
}

}  // namespace

asio::awaitable<void> serve_http1(std::shared_ptr<Connection> connection, std::string initial) {
    beast::flat_buffer buffer;
    if (!initial.empty()) {
        auto space = buffer.prepare(initial.size());
        std::memcpy(space.data(), initial.data(), initial.size());
        buffer.commit(initial.size());
    }
    ByteStream& stream = *connection->stream();
    // Between requests the connection is idle and a shutdown closes it; a
    // request under way is finished first and the connection closed after.
    bool idle = true;
    std::optional<DrainAction> drain_action;
    drain_action.emplace(*connection, [&idle, &stream] {
        if (idle) stream.cancel();
    });

    while (!connection->draining()) {
        Parser parser;
        parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
        // The handler chooses the body limit once it has seen the head.
        parser.body_limit(boost::none);
        idle = true;
        connection->set_deadline(Clock::now() + connection->limits().header_timeout);
        error_code ec;
        co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        connection->clear_deadline();
        idle = false;
        if (ec) {
            // A malformed head is answered before closing; a client that
            // went away, or a time-out or shutdown while idle, is not.
            const bool parse_error = ec.category() == http::make_error_code(http::error::bad_target).category() &&
                                     ec != http::error::end_of_stream && ec != http::error::partial_message;
            if (ec == http::error::header_limit) {
                co_await write_plain(*connection, 431);
            } else if (parse_error) {
                co_await write_plain(*connection, 400);
            }
            break;
        }
        if (const unsigned refusal = framing_refusal(parser); refusal != 0) {
            co_await write_plain(*connection, refusal);
            break;
        }

        const auto& message = parser.get();
        HttpRequest request = to_request(message);
        request.peer = connection->peer();
        const bool head = message.method() == http::verb::head;
        const bool keep_alive = message.keep_alive();
        const unsigned version = message.version();
        auto expect = message[http::field::expect];
        auto body = std::make_shared<Http1Body>(connection, buffer, parser, ascii_iequals(expect, "100-continue"));
        request.body = body;

        HttpResponse response = co_await call_handler(connection->handler(), request);
        body->close();

        if (response.take_over) {
            drain_action.reset();
            TakenOverConnection taken = connection->take_over(beast::buffers_to_string(buffer.data()));
            asio::co_spawn(connection->strand(), run_take_over(std::move(response.take_over), std::move(taken)),
                           asio::detached);
            co_return;
        }

        const bool reuse = keep_alive && body->left_in_order() && !connection->draining();
        auto reply = to_message(response, version, head, reuse);
        if (!co_await write_message(*connection, reply) || !reuse) break;
    }
    drain_action.reset();
    co_await close_connection(*connection);
}

}  // namespace tw::http_detail
