// HTTP/1.x connections, parsed and written with Beast over the one byte
// stream type.

#include <algorithm>
#include <cctype>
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

#include "base/log.hpp"
#include "edge/http_connection.hpp"

namespace tw::http_detail {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using Parser = http::request_parser<http::string_body>;

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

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
            co_await asio::async_write(stream, asio::buffer(kContinue), asio::redirect_error(asio::use_awaitable, ec));
        }
        if (!ec) {
            parser_.body_limit(limit);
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

bool has_no_body(unsigned status) { return status < 200 || status == 204 || status == 304; }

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

asio::awaitable<void> write_plain(ByteStream& stream, unsigned status) {
    http::response<http::string_body> message;
    message.version(11);
    message.result(status);
    message.set(http::field::date, http_date_now());
    message.content_length(0);
    message.keep_alive(false);
    error_code ec;
    co_await http::async_write(stream, message, asio::redirect_error(asio::use_awaitable, ec));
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
        connection->set_deadline(Clock::now() + kHeaderTimeout);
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
                co_await write_plain(stream, 431);
            } else if (parse_error) {
                co_await write_plain(stream, 400);
            }
            break;
        }

        const auto& message = parser.get();
        HttpRequest request = to_request(message);
        const bool head = message.method() == http::verb::head;
        const bool keep_alive = message.keep_alive();
        const unsigned version = message.version();
        auto expect = message[http::field::expect];
        auto body = std::make_shared<Http1Body>(connection, buffer, parser, iequals(expect, "100-continue"));
        request.body = body;

        HttpResponse response = co_await call_handler(connection->handler(), request);
        body->close();

        if (response.take_over) {
            drain_action.reset();
            TakenOverConnection taken{connection->release_stream(), beast::buffers_to_string(buffer.data())};
            asio::co_spawn(connection->strand(), run_take_over(std::move(response.take_over), std::move(taken)),
                           asio::detached);
            co_return;
        }

        const bool reuse = keep_alive && body->left_in_order() && !connection->draining();
        auto reply = to_message(response, version, head, reuse);
        co_await http::async_write(stream, reply, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !reuse) break;
    }
    drain_action.reset();
    co_await close_connection(*connection);
}

}  // namespace tw::http_detail
