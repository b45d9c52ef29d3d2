// The two transports of the HTTP server's connections.

#include "edge/http_transports.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <optional>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tw::http_detail {

// A connection's next read or write continues the handler that asked for
// it. Marked so, one that completes at once (the data was already there, or
// the socket had room, as it has throughout a large body) runs on this
// thread after the current handler, instead of being queued for another
// thread that must first be woken: that wake-up cost more than the read or
// write itself, once per TLS record.
struct Continued {
    ByteStream::IoHandler handler;
    void operator()(boost::system::error_code ec, std::size_t n) { std::move(handler)(ec, n); }
    friend bool asio_handler_is_continuation(Continued*) { return true; }
};

}  // namespace tw::http_detail

// The operation's executor, allocator and cancellation slot stay its handler's.
template <template <typename, typename> class Associator, typename DefaultCandidate>
struct boost::asio::associator<Associator, tw::http_detail::Continued, DefaultCandidate> {
    using Inner = Associator<tw::ByteStream::IoHandler, DefaultCandidate>;
    using type = typename Inner::type;
    static type get(const tw::http_detail::Continued& operation) noexcept { return Inner::get(operation.handler); }
    static auto get(const tw::http_detail::Continued& operation, const DefaultCandidate& candidate) noexcept
        -> decltype(Inner::get(operation.handler, candidate)) {
        return Inner::get(operation.handler, candidate);
    }
};

namespace tw::http_detail {

namespace {

using boost::system::error_code;

class TcpTransport final : public ByteStream::Transport {
public:
    explicit TcpTransport(tcp::socket socket) : socket_(std::move(socket)) {}
    ByteStream::executor_type get_executor() override { return socket_.get_executor(); }
    void read_some(asio::mutable_buffer buffer, ByteStream::IoHandler handler) override {
        socket_.async_read_some(buffer, Continued{std::move(handler)});
    }
    void write_some(ConstBufferList buffers, ByteStream::IoHandler handler) override {
        socket_.async_write_some(buffers, Continued{std::move(handler)});
    }
    std::size_t write_now(std::span<const asio::const_buffer> buffers, error_code& ec) override {
        std::array<iovec, 64> vec{};
        std::size_t count = 0;
        for (const auto& b : buffers) {
            if (count == vec.size()) break;
            if (b.size() != 0) vec[count++] = {const_cast<void*>(b.data()), b.size()};
        }
        msghdr message{};
        message.msg_iov = vec.data();
        message.msg_iovlen = count;
        const ssize_t sent = ::sendmsg(socket_.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) {
            ec = {};
            return static_cast<std::size_t>(sent);
        }
        const int error = errno;
        ec = error == EAGAIN || error == EWOULDBLOCK ? error_code(asio::error::would_block)
                                                     : error_code(error, boost::system::system_category());
        return 0;
    }
    std::size_t read_now(asio::mutable_buffer buffer, error_code& ec) override {
        const ssize_t n = ::recv(socket_.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0) {
            ec = {};
            return static_cast<std::size_t>(n);
        }
        ec = asio::error::would_block;
        return 0;
    }
    asio::awaitable<void> finish() override {
        error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        co_return;
    }
    void cancel() override {
        error_code ec;
        socket_.cancel(ec);
    }
    void close() override {
        error_code ec;
        socket_.close(ec);
    }
    std::string_view alpn() const override { return {}; }

private:
    tcp::socket socket_;
};

class DeferredTlsTransport final : public TlsTransport {
    // The longest TLS record: 2^14 bytes of plaintext and its expansion.
    static constexpr std::size_t kMaxTlsRecord = 16384 + 2048;

public:
    DeferredTlsTransport(tcp::socket socket, asio::ssl::context& context) : socket_(std::move(socket)), context_(context) {}

    // Waits, without reading, until the first record is in the socket's
    // receive buffer; false when the connection ended or was cancelled.
    asio::awaitable<bool> await_client_hello() override {
        std::array<unsigned char, 5> head{};
        std::size_t need = head.size();
        bool have_head = false;
        while (true) {
            error_code ec;
            const int lowat = static_cast<int>(need);
            ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof lowat);
            co_await socket_.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return false;
            int available = 0;
            if (::ioctl(socket_.native_handle(), FIONREAD, &available) != 0) co_return false;
            if (static_cast<std::size_t>(available) >= need) {
                if (have_head) break;
                if (::recv(socket_.native_handle(), head.data(), head.size(), MSG_PEEK | MSG_DONTWAIT) !=
                    static_cast<ssize_t>(head.size()))
                    co_return false;
                have_head = true;
                const std::size_t length = (static_cast<std::size_t>(head[3]) << 8) | head[4];
                // Anything but a handshake record of a length TLS allows is
                // the TLS library's to refuse.
                if (head[0] != 22 || length > kMaxTlsRecord) break;
                need = head.size() + length;
                continue;
            }
            // Readable short of the mark: the peer closed its side.
            pollfd p{socket_.native_handle(), POLLRDHUP, 0};
            if (::poll(&p, 1, 0) != 0) co_return false;
        }
        const int one = 1;
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
        co_return true;
    }

    asio::awaitable<error_code> handshake() override {
        stream_.emplace(std::move(socket_), context_);
        error_code ec;
        co_await stream_->async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) {
            const unsigned char* proto = nullptr;
            unsigned int len = 0;
            SSL_get0_alpn_selected(stream_->native_handle(), &proto, &len);
            if (proto != nullptr) alpn_.assign(reinterpret_cast<const char*>(proto), len);
        }
        co_return ec;
    }

    ByteStream::executor_type get_executor() override { return socket().get_executor(); }
    void read_some(asio::mutable_buffer buffer, ByteStream::IoHandler handler) override {
        stream_->async_read_some(buffer, Continued{std::move(handler)});
    }
    void write_some(ConstBufferList buffers, ByteStream::IoHandler handler) override {
        stream_->async_write_some(buffers, Continued{std::move(handler)});
    }
    // A read returns one TLS record, and an HTTP/2 client's records often
    // come in pairs, a full one and one of the few bytes of a frame that
    // did not fit: the socket read that brought one in mostly brought the
    // next too. Records the stream holds already are decrypted here without
    // reading the socket; when the library wants more input, or fails,
    // nothing is taken and the next asynchronous read deals with it.
    std::size_t read_now(asio::mutable_buffer buffer, error_code& ec) override {
        ec = asio::error::would_block;
        if (!stream_ || buffer.size() == 0) return 0;
        ::ERR_clear_error();
        std::size_t n = 0;
        const int read = ::SSL_read_ex(stream_->native_handle(), buffer.data(), buffer.size(), &n);
        ::ERR_clear_error();
        if (read != 1) return 0;
        ec = {};
        return n;
    }
    asio::awaitable<void> finish() override {
        error_code ec;
        if (stream_) {
            // Treat the peer's close_notify as received, so the shutdown only
            // sends ours and does not wait for an answer.
            SSL_set_shutdown(stream_->native_handle(), SSL_RECEIVED_SHUTDOWN);
            co_await stream_->async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
        }
        socket().shutdown(tcp::socket::shutdown_send, ec);
    }
    void cancel() override {
        error_code ec;
        socket().cancel(ec);
    }
    void close() override {
        error_code ec;
        socket().close(ec);
    }
    std::string_view alpn() const override { return alpn_; }

private:
    tcp::socket& socket() { return stream_ ? stream_->next_layer() : socket_; }

    tcp::socket socket_;
    asio::ssl::context& context_;
    std::optional<asio::ssl::stream<tcp::socket>> stream_;
    std::string alpn_;
};

}  // namespace

std::unique_ptr<ByteStream::Transport> make_tcp_transport(tcp::socket socket) {
    return std::make_unique<TcpTransport>(std::move(socket));
}

std::unique_ptr<TlsTransport> make_tls_transport(tcp::socket socket, asio::ssl::context& context) {
    return std::make_unique<DeferredTlsTransport>(std::move(socket), context);
}

}  // namespace tw::http_detail
