// The HTTP server's listener: the accept loop, the cap on open connections
// and unproven ones, the start of each connection (its transport, the
// protocol it speaks) and the shutdown. The connection itself lives in
// http_connection.cpp, its transports in http_transports.cpp, the gate the
// shutdown goes through in connection_gate.cpp, and the protocols in
// http1.cpp and http2.cpp.

#include "edge/http_server.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <list>
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/semaphore.hpp"
#include "edge/connection_gate.hpp"
#include "edge/http_connection.hpp"
#include "edge/http_transports.hpp"
#include "edge/tls_context.hpp"

namespace tw {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

using http_detail::Clock;
using http_detail::Connection;
using http_detail::TlsTransport;

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Reads until the first bytes show whether the client speaks HTTP/2 with
// prior knowledge. Nullopt when the connection ended first.
asio::awaitable<std::optional<std::pair<bool, std::string>>> sniff_preface(Connection& connection) {
    std::string bytes;
    while (true) {
        std::size_t have = std::min(bytes.size(), kHttp2Preface.size());
        if (std::string_view(bytes).substr(0, have) != kHttp2Preface.substr(0, have))
            co_return std::pair{false, std::move(bytes)};
        if (bytes.size() >= kHttp2Preface.size()) co_return std::pair{true, std::move(bytes)};
        std::size_t old = bytes.size();
        bytes.resize(old + 4096);
        error_code ec;
        std::size_t n = co_await connection.stream()->async_read_some(asio::buffer(bytes.data() + old, 4096),
                                                                      asio::redirect_error(asio::use_awaitable, ec));
        bytes.resize(old + n);
        if (ec) co_return std::nullopt;
    }
}

}  // namespace

// ---- Listener ---------------------------------------------------------------

// Connections that have not yet sent a whole first message (a TLS
// ClientHello, the first bytes of a request), oldest first. At the cap the
// oldest of them is closed to make room: it has waited longest and cost the
// least, and idle or half-open connections cannot keep others out.
class UnprovenConnections {
public:
    using Entry = std::list<std::weak_ptr<Connection>>::iterator;

    Entry add(const std::shared_ptr<Connection>& connection) {
        std::lock_guard lock(mutex_);
        return list_.insert(list_.end(), connection);
    }
    void remove(Entry entry) {
        std::lock_guard lock(mutex_);
        list_.erase(entry);
    }
    // Closes the oldest one still open, on its own strand. Entries leave
    // the list only through their owners.
    void close_oldest() {
        std::shared_ptr<Connection> oldest;
        {
            std::lock_guard lock(mutex_);
            for (auto it = list_.begin(); it != list_.end() && !oldest; ++it) oldest = it->lock();
        }
        if (oldest) asio::post(oldest->strand(), [oldest] { oldest->force_close(); });
    }

private:
    std::mutex mutex_;
    std::list<std::weak_ptr<Connection>> list_;
};

// Keeps a connection in the list while it lives, unless taken out first.
class UnprovenEntry {
public:
    UnprovenEntry(UnprovenConnections& list, const std::shared_ptr<Connection>& connection)
        : list_(list), entry_(list.add(connection)) {}
    ~UnprovenEntry() { done(); }
    UnprovenEntry(const UnprovenEntry&) = delete;
    UnprovenEntry& operator=(const UnprovenEntry&) = delete;
    void done() {
        if (std::exchange(listed_, false)) list_.remove(entry_);
    }

private:
    UnprovenConnections& list_;
    UnprovenConnections::Entry entry_;
    bool listed_ = true;
};

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
    Impl(asio::io_context& io, asio::io_context& accept_io, HttpHandler h, HttpServerLimits l)
        : io(io), accept_strand(asio::make_strand(accept_io)), acceptor(accept_strand),
          handler(std::make_shared<const HttpHandler>(std::move(h))),
          limits(std::make_shared<const HttpServerLimits>(l)),
          handshake_permits(l.max_tls_handshakes == 0 ? SIZE_MAX : l.max_tls_handshakes), grace_timer(accept_strand),
          release_timer(accept_strand) {}

    // Connections are served here.
    asio::io_context& io;
    // Accepting, its timers and the shutdown gate run on the runtime's
    // accept context; a new connection is handed to `io` at once.
    asio::strand<asio::io_context::executor_type> accept_strand;
    tcp::acceptor acceptor;
    std::optional<asio::ssl::context> tls;
    std::shared_ptr<const HttpHandler> handler;
    std::shared_ptr<const HttpServerLimits> limits;
    std::shared_ptr<ConnectionCounter> counter = std::make_shared<ConnectionCounter>();
    UnprovenConnections unproven;
    TrySemaphore handshake_permits;
    // Touched only on accept_strand.
    asio::steady_timer grace_timer;
    asio::steady_timer release_timer;

    bool is_stopping() {
        std::lock_guard lock(counter->mutex);
        return counter->stopping;
    }

    // Waits on accept_strand until `done` holds (checked under the
    // counter's lock) or, with `until_stopping`, the shutdown has begun.
    // The wait ends by the wake that the next release calls: it is posted
    // to this strand, so it runs only once the wait below has begun.
    asio::awaitable<bool> wait_for_release(std::function<bool()> done, bool until_stopping);

    // Waits while the server is at its cap, making room by closing the
    // oldest unproven connection; false once a shutdown has begun.
    asio::awaitable<bool> wait_for_room();
    asio::awaitable<void> accept_loop();
    void start_connection(asio::strand<asio::io_context::executor_type> strand, tcp::socket socket,
                          OpenConnectionSlot slot);
    asio::awaitable<void> run_connection(std::shared_ptr<Connection> connection, TlsTransport* tls_transport);
};

asio::awaitable<bool> HttpServer::Impl::wait_for_release(std::function<bool()> done, bool until_stopping) {
    while (true) {
        {
            std::lock_guard lock(counter->mutex);
            if (until_stopping && counter->stopping) co_return false;
            if (done()) co_return true;
            counter->wake = [self = weak_from_this()] {
                if (auto impl = self.lock()) asio::post(impl->accept_strand, [impl] { impl->release_timer.cancel(); });
            };
        }
        release_timer.expires_at(Clock::time_point::max());
        error_code ec;
        co_await release_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

asio::awaitable<bool> HttpServer::Impl::wait_for_room() {
    const auto has_room = [this] { return limits->max_connections == 0 || counter->open < limits->max_connections; };
    bool full = false;
    {
        std::lock_guard lock(counter->mutex);
        full = !has_room();
    }
    // Room is made only for a client waiting to be accepted.
    if (full) {
        acceptor.async_wait(tcp::acceptor::wait_read, [self = shared_from_this()](error_code ec) {
            if (!ec) self->unproven.close_oldest();
        });
    }
    // Only the accept loop takes slots, so the room it finds is still there
    // when it takes one.
    const bool room = co_await wait_for_release(has_room, true);
    if (full) {
        error_code ignored;
        acceptor.cancel(ignored);
    }
    co_return room;
}

asio::awaitable<void> HttpServer::Impl::run_connection(std::shared_ptr<Connection> connection,
                                                       TlsTransport* tls_transport) {
    asio::co_spawn(connection->strand(), connection->watch(), asio::detached);
    try {
        std::optional<std::pair<bool, std::string>> protocol;
        if (connection->draining()) {
            // The server began its shutdown before this connection started.
        } else if (tls_transport != nullptr) {
            connection->set_deadline(Clock::now() + limits->handshake_timeout);
            UnprovenEntry unproven_entry(unproven, connection);
            const bool hello = co_await tls_transport->await_client_hello();
            unproven_entry.done();
            // A client that finds every handshake place taken is closed and
            // may try again; handshakes are never queued.
            if (auto permit = hello ? handshake_permits.try_acquire() : std::nullopt) {
                error_code ec = co_await tls_transport->handshake();
                if (!ec) protocol.emplace(tls_transport->alpn() == "h2", std::string());
            }
            connection->clear_deadline();
        } else {
            connection->set_deadline(Clock::now() + limits->header_timeout);
            UnprovenEntry unproven_entry(unproven, connection);
            protocol = co_await sniff_preface(*connection);
            connection->clear_deadline();
        }
        if (!protocol || connection->draining()) {
            connection->stream()->close();
        } else if (protocol->first) {
            co_await http_detail::serve_http2(connection, std::move(protocol->second));
        } else {
            co_await http_detail::serve_http1(connection, std::move(protocol->second));
        }
    } catch (...) {
        log_failure("http connection", std::current_exception());
        // A connection's failure ends that connection only.
        if (connection->stream() != nullptr) connection->stream()->close();
    }
    connection->finished();
}

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() = default;

Result<std::unique_ptr<HttpServer>> HttpServer::bind(Runtime& runtime, const asio::ip::address& address,
                                                     std::uint16_t port, std::optional<TlsServerConfig> tls,
                                                     HttpHandler handler, HttpServerLimits limits) {
    auto impl = std::make_shared<Impl>(runtime.io(), runtime.accept_io(), std::move(handler), limits);
    if (tls) {
        // asio's context takes over one reference to the OpenSSL context.
        SSL_CTX_up_ref(tls->native());
        impl->tls.emplace(tls->native());
    }
    tcp::endpoint endpoint(address, port);
    error_code ec;
    auto failed = [&]() -> Result<std::unique_ptr<HttpServer>> {
        error_code ignored;
        impl->acceptor.close(ignored);
        return fail(system_error_text(ec.value()));
    };
    if (impl->acceptor.open(endpoint.protocol(), ec); ec) return failed();
    if (impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) return failed();
    if (impl->acceptor.bind(endpoint, ec); ec) return failed();
    if (impl->acceptor.listen(128, ec); ec) return failed();
    if (impl->acceptor.non_blocking(true, ec); ec) return failed();
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::uint16_t HttpServer::local_port() const {
    error_code ec;
    return impl_->acceptor.local_endpoint(ec).port();
}

std::size_t HttpServer::open_connections() const {
    std::lock_guard lock(impl_->counter->mutex);
    return impl_->counter->open;
}

asio::awaitable<void> HttpServer::Impl::accept_loop() {
    auto self = shared_from_this();
    while (true) {
        // A shutdown's cancel only reaches an accept that is pending; one
        // that came before this accept began is seen here instead.
        if (!co_await wait_for_room()) break;
        auto strand = asio::make_strand(io.get_executor());
        error_code ec;
        tcp::socket socket =
            co_await acceptor.async_accept(asio::any_io_executor(strand), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (is_stopping()) break;
            // A failed accept (a reset before accepting, no descriptors left)
            // costs that one client; pause briefly so running out of
            // descriptors does not spin.
            asio::steady_timer pause(accept_strand, std::chrono::milliseconds(10));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        // Built on the connection's own strand: the connection's buffers and
        // TLS state are none of the accept thread's business.
        OpenConnectionSlot slot(counter);
        auto start = [self, strand, socket = std::move(socket), slot = std::move(slot)]() mutable {
            self->start_connection(strand, std::move(socket), std::move(slot));
        };
        asio::post(strand, std::move(start));
    }
    error_code ec;
    acceptor.close(ec);
}

void HttpServer::Impl::start_connection(asio::strand<asio::io_context::executor_type> strand, tcp::socket socket,
                                        OpenConnectionSlot slot) {
    error_code ec;
    const auto peer = socket.remote_endpoint(ec).address();
    std::unique_ptr<ByteStream::Transport> transport;
    TlsTransport* tls_transport = nullptr;
    if (tls) {
        auto t = http_detail::make_tls_transport(std::move(socket), *tls);
        tls_transport = t.get();
        transport = std::move(t);
    } else {
        transport = http_detail::make_tcp_transport(std::move(socket));
    }
    auto connection = std::make_shared<Connection>(asio::strand<asio::any_io_executor>(strand),
                                                   std::make_unique<ByteStream>(std::move(transport)), handler,
                                                   limits, std::move(slot));
    connection->set_peer(peer);
    connection->wind_down_through_slot();
    // A shutdown that began after the accept.
    if (is_stopping()) {
        connection->force_close();
        return;
    }
    asio::co_spawn(connection->strand(), run_connection(connection, tls_transport), asio::detached);
}

asio::awaitable<void> HttpServer::serve() {
    auto impl = impl_;
    co_await asio::co_spawn(impl->accept_strand, impl->accept_loop(), asio::use_awaitable);
    // The gate: serving ends when the last connection has released its slot.
    co_await asio::co_spawn(
        impl->accept_strand, impl->wait_for_release([&counter = *impl->counter] { return counter.open == 0; }, false),
        asio::use_awaitable);
    asio::post(impl->accept_strand, [impl] { impl->grace_timer.cancel(); });
}

void HttpServer::shutdown(std::optional<std::chrono::steady_clock::duration> grace) {
    auto impl = impl_;
    if (!impl->counter->wind_down(false)) return;
    asio::post(impl->accept_strand, [impl] {
        error_code ec;
        impl->acceptor.cancel(ec);
        impl->release_timer.cancel();
    });
    if (grace) {
        asio::post(impl->accept_strand, [impl, grace = *grace] {
            impl->grace_timer.expires_after(grace);
            impl->grace_timer.async_wait([impl](error_code ec) {
                if (!ec) impl->counter->wind_down(true);
            });
        });
    }
}

}  // namespace tw
