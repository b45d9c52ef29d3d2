// The WebSocket library is instantiated here once, over the one byte stream
// type of the HTTP server, for plain and TLS connections alike.

#include "realtime/web_socket.hpp"

#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket.hpp>

#include "edge/http_stream.hpp"

namespace tw {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

// How the library closes and tears down our stream type: it finds these by
// argument-dependent lookup.
void beast_close_socket(ByteStream& stream) { stream.close(); }

namespace {

// Sends TLS close_notify and FIN, then closes; never waits for the peer.
asio::awaitable<void> finish_and_close(ByteStream& stream) {
    co_await stream.finish();
    stream.close();
}

}  // namespace

template <class TeardownHandler>
void async_teardown(beast::role_type, ByteStream& stream, TeardownHandler&& handler) {
    asio::co_spawn(stream.get_executor(), finish_and_close(stream),
                   [handler = std::forward<TeardownHandler>(handler)](std::exception_ptr) mutable {
                       std::move(handler)(error_code());
                   });
}

struct WebSocket::Impl : std::enable_shared_from_this<WebSocket::Impl> {
    explicit Impl(TakenOverConnection connection)
        : stream(std::move(connection.stream)), ws(*stream), timer(stream->get_executor()),
          slot(std::move(connection.slot)) {}

    // Gives the write or close under way `timeout`; when it passes first,
    // the connection is closed under it.
    void arm(Duration timeout) {
        const std::uint64_t generation = ++write_generation;
        timer.expires_after(timeout);
        timer.async_wait([weak = weak_from_this(), generation](error_code ec) {
            if (ec) return;
            if (auto self = weak.lock(); self && self->write_generation == generation) self->stream->close();
        });
    }
    void disarm() {
        ++write_generation;
        timer.cancel();
    }

    std::unique_ptr<ByteStream> stream;
    websocket::stream<ByteStream&> ws;
    beast::flat_buffer buffer;
    asio::steady_timer timer;
    std::uint64_t write_generation = 0;
    ControlHandler on_control;
    // Declared last, so released first: the server's shutdown may close the
    // stream through it until then.
    OpenConnectionSlot slot;
};

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() = default;

asio::awaitable<std::unique_ptr<WebSocket>> WebSocket::accept(TakenOverConnection connection,
                                                             const HttpRequest& request,
                                                             std::string_view subprotocol,
                                                             std::size_t max_message_bytes) {
    // A client must wait for the answer before it sends anything more; one
    // that did not is not served.
    const bool spoke_early = !connection.buffered.empty();
    auto impl = std::make_shared<Impl>(std::move(connection));
    if (spoke_early) {
        impl->stream->close();
        co_return nullptr;
    }
    auto& ws = impl->ws;
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(),
                                                  false});
    websocket::permessage_deflate no_compression;
    no_compression.server_enable = false;
    no_compression.client_enable = false;
    ws.set_option(no_compression);
    ws.set_option(websocket::stream_base::decorator(
        [subprotocol = std::string(subprotocol)](websocket::response_type& response) {
            response.erase(beast::http::field::server);
            response.set(beast::http::field::sec_websocket_protocol, subprotocol);
        }));
    ws.read_message_max(max_message_bytes);
    ws.auto_fragment(false);
    ws.control_callback([raw = impl.get()](websocket::frame_type kind, beast::string_view payload) {
        if (!raw->on_control || kind == websocket::frame_type::close) return;
        raw->on_control(kind == websocket::frame_type::ping ? ControlFrame::ping : ControlFrame::pong, payload.size());
    });

    beast::http::request<beast::http::empty_body> head;
    head.method(beast::http::verb::get);
    head.target(request.target);
    head.version(request.version == HttpVersion::http1_0 ? 10 : 11);
    for (const auto& [name, value] : request.headers) head.insert(name, value);

    error_code ec;
    co_await ws.async_accept(head, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        impl->stream->close();
        co_return nullptr;
    }
    co_return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

void WebSocket::on_control(ControlHandler handler) { impl_->on_control = std::move(handler); }

void WebSocket::read(ReadHandler handler) {
    impl_->ws.async_read(impl_->buffer, [impl = impl_, handler = std::move(handler)](error_code ec, std::size_t) mutable {
        InboundFrame frame;
        if (ec == websocket::error::closed) {
            frame.kind = InboundFrame::Kind::closed;
        } else if (!ec) {
            frame.kind = impl->ws.got_text() ? InboundFrame::Kind::text : InboundFrame::Kind::binary;
            frame.payload = beast::buffers_to_string(impl->buffer.data());
        }
        impl->buffer.consume(impl->buffer.size());
        handler(std::move(frame));
    });
}

asio::awaitable<bool> WebSocket::write_text(SharedTextPtr text, Duration timeout) {
    auto impl = impl_;
    // The text's slices go out as one message, gathered, never joined.
    std::vector<asio::const_buffer> pieces;
    pieces.reserve(text->pieces().size());
    for (std::string_view piece : text->pieces()) pieces.emplace_back(piece.data(), piece.size());
    impl->arm(timeout);
    impl->ws.text(true);
    error_code ec;
    co_await impl->ws.async_write(pieces, asio::redirect_error(asio::use_awaitable, ec));
    impl->disarm();
    co_return !ec;
}

asio::awaitable<bool> WebSocket::write_ping(Duration timeout) {
    auto impl = impl_;
    impl->arm(timeout);
    error_code ec;
    co_await impl->ws.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
    impl->disarm();
    co_return !ec;
}

asio::awaitable<void> WebSocket::close(std::uint16_t code, std::string_view reason, Duration timeout) {
    auto impl = impl_;
    impl->arm(timeout);
    error_code ec;
    co_await impl->ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), beast::string_view(reason.data(), reason.size())),
                                  asio::redirect_error(asio::use_awaitable, ec));
    impl->disarm();
    impl->stream->close();
}

void WebSocket::abort() { impl_->stream->close(); }

}  // namespace tw
