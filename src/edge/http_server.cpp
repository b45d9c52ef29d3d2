// The listener, the two transports and the connection bookkeeping of the
// HTTP server. The protocols themselves live in http1.cpp and http2.cpp.

#include "edge/http_server.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <list>
#include <mutex>
#include <set>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/semaphore.hpp"
#include "edge/http_connection.hpp"
#include "edge/tls_context.hpp"

namespace tw {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// ---- Headers and requests -------------------------------------------------

void HttpHeaders::add(std::string_view name, std::string_view value) {
    fields_.emplace_back(ascii_lowercase(name), std::string(value));
}

void HttpHeaders::set(std::string_view name, std::string_view value) {
    remove(name);
    add(name, value);
}

void HttpHeaders::remove(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return ascii_iequals(f.first, name); });
}

std::optional<std::string_view> HttpHeaders::get(std::string_view name) const {
    for (const auto& f : fields_)
        if (ascii_iequals(f.first, name)) return std::string_view(f.second);
    return std::nullopt;
}

std::string_view HttpRequest::path() const {
    std::string_view t(target);
    t = t.substr(0, t.find('?'));
    // An absolute-form target ("http://host/path", as proxies send it) names
    // the same path as its origin form.
    if (!t.starts_with('/')) {
        if (auto scheme = t.find("://"); scheme != std::string_view::npos) {
            t.remove_prefix(scheme + 3);
            const auto slash = t.find('/');
            t = slash == std::string_view::npos ? std::string_view() : t.substr(slash);
        }
    }
    return t.empty() ? std::string_view("/") : t;
}

std::string_view HttpRequest::query() const {
    auto q = target.find('?');
    return q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1);
}

asio::awaitable<BodyRead> HttpRequest::read_body(std::size_t limit, std::chrono::steady_clock::duration timeout) {
    auto source = std::move(body);
    if (!source) co_return BodyRead{};
    body_read = source;
    co_return co_await source->read(limit, timeout);
}

void HttpRequest::give_back_body(std::string buffer) {
    if (body_read) body_read->give_back(std::move(buffer));
}

namespace http_detail {

// ---- Connection -----------------------------------------------------------

Connection::Connection(asio::strand<asio::any_io_executor> strand, std::unique_ptr<ByteStream> stream,
                       std::shared_ptr<const HttpHandler> handler, std::shared_ptr<const HttpServerLimits> limits,
                       OpenConnectionSlot slot)
    : strand_(std::move(strand)),
      stream_(std::move(stream)),
      handler_(std::move(handler)),
      limits_(std::move(limits)),
      slot_(std::move(slot)),
      timer_(strand_, Clock::time_point::max()) {}

Connection::~Connection() {
    // The slot goes first: until it is released, the server may still call
    // drain or force_close, which use the members below.
    slot_ = OpenConnectionSlot();
    release_kept_body();
}

void Connection::wind_down_through_slot() {
    slot_.on_shutdown(strand_, [this] { drain(); }, [this] { force_close(); });
}

TakenOverConnection Connection::take_over(std::string buffered) {
    TakenOverConnection taken{std::move(stream_), std::move(buffered), std::move(slot_)};
    // Until its new owner says otherwise, all a shutdown can do to the
    // connection is close it when the grace period ends.
    taken.slot.on_shutdown(strand_, {}, [stream = taken.stream.get()] { stream->close(); });
    return taken;
}

asio::awaitable<void> Connection::watch() {
    auto self = shared_from_this();
    while (!finished_) {
        error_code ec;
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (finished_) break;
        const auto now = Clock::now();
        bool cancel = false;
        if (write_deadline_ <= now) {
            write_stalled_ = true;
            write_deadline_ = Clock::time_point::max();
            cancel = true;
        }
        if (deadline_ <= now) {
            timed_out_ = true;
            deadline_ = Clock::time_point::max();
            cancel = true;
        }
        if (cancel && stream_) stream_->cancel();
        if (kept_body_until_ <= now) release_kept_body();
        timer_.expires_at(std::min({deadline_, write_deadline_, kept_body_until_}));
    }
}

void Connection::arm() {
    // A later deadline leaves the timer as it is: the watchdog wakes early
    // once, finds nothing due and sets it again. That spares a wake-up per
    // write on a connection that keeps making progress.
    const auto next = std::min({deadline_, write_deadline_, kept_body_until_});
    if (next < timer_.expiry()) timer_.expires_at(next);
}

namespace {

// The capacity of the body buffers all connections keep.
std::atomic<std::size_t> kept_body_bytes{0};

}  // namespace

std::string Connection::body_buffer(std::size_t size) {
    std::string buffer;
    if (size < kKeptBodyMinBytes) {
        buffer.reserve(size);
    } else if (kept_body_.capacity() >= size) {
        kept_body_bytes -= kept_body_.capacity();
        buffer = std::exchange(kept_body_, {});
        kept_body_until_ = Clock::time_point::max();
    } else {
        // A larger buffer takes its place once this body is done.
        release_kept_body();
        buffer.reserve(size);
    }
    return buffer;
}

void Connection::keep_body_buffer(std::string buffer) {
    const std::size_t capacity = buffer.capacity();
    if (finished_ || capacity < kKeptBodyMinBytes || capacity <= kept_body_.capacity()) return;
    release_kept_body();
    std::size_t kept = kept_body_bytes.load();
    do {
        if (kept + capacity > kKeptBodyMaxBytes) return;
    } while (!kept_body_bytes.compare_exchange_weak(kept, kept + capacity));
    buffer.clear();
    kept_body_ = std::move(buffer);
    kept_body_until_ = Clock::now() + kKeptBodyFor;
    arm();
}

void Connection::release_kept_body() {
    if (kept_body_.capacity() >= kKeptBodyMinBytes) kept_body_bytes -= kept_body_.capacity();
    // Assigning an empty string would keep the memory.
    std::string().swap(kept_body_);
    kept_body_until_ = Clock::time_point::max();
}

void Connection::set_deadline(Clock::time_point deadline) {
    timed_out_ = false;
    deadline_ = deadline;
    arm();
}

void Connection::set_write_deadline(Clock::time_point deadline) {
    write_deadline_ = deadline;
    arm();
}

void Connection::finished() {
    finished_ = true;
    timer_.cancel();
    release_kept_body();
}

void Connection::drain() {
    if (draining_) return;
    draining_ = true;
    if (on_drain_) {
        on_drain_();
    } else if (stream_) {
        stream_->cancel();
    }
}

void Connection::force_close() {
    draining_ = true;
    if (stream_) stream_->close();
}

asio::awaitable<HttpResponse> call_handler(const HttpHandler& handler, HttpRequest& request) {
    std::optional<HttpResponse> response;
    try {
        response = co_await handler(request);
    } catch (...) {
        log_failure("http handler", std::current_exception());
        response.reset();
    }
    if (!response) co_return HttpResponse::with_status(500);
    co_return std::move(*response);
}

asio::awaitable<void> close_connection(Connection& connection) {
    ByteStream* stream = connection.stream();
    if (stream == nullptr) co_return;
    if (!connection.write_stalled()) {
        connection.set_deadline(Clock::now() + kCloseTimeout);
        co_await stream->finish();
        connection.clear_deadline();
    }
    stream->close();
}

asio::awaitable<bool> write_all(Connection& connection, asio::const_buffer data) {
    ByteStream* stream = connection.stream();
    bool ok = stream != nullptr;
    while (ok && data.size() != 0) {
        connection.expect_write_progress();
        error_code ec;
        const std::size_t n =
            co_await stream->async_write_some(data, asio::redirect_error(asio::use_awaitable, ec));
        data += n;
        ok = !ec;
    }
    connection.clear_write_deadline();
    co_return ok;
}

std::string http_date_now() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

}  // namespace http_detail

// ---- Transports -----------------------------------------------------------

namespace {

using http_detail::Clock;
using http_detail::Connection;

class TcpTransport final : public ByteStream::Transport {
public:
    explicit TcpTransport(tcp::socket socket) : socket_(std::move(socket)) {}
    ByteStream::executor_type get_executor() override { return socket_.get_executor(); }
    void read_some(asio::mutable_buffer buffer, ByteStream::IoHandler handler) override {
        socket_.async_read_some(buffer, std::move(handler));
    }
    void write_some(ConstBufferList buffers, ByteStream::IoHandler handler) override {
        socket_.async_write_some(buffers, std::move(handler));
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

// Holds no TLS state until the client's first record (its ClientHello) has
// arrived whole: a client that sends part of it and stalls costs a socket,
// not a TLS session and its buffers.
class TlsTransport final : public ByteStream::Transport {
    // The longest TLS record: 2^14 bytes of plaintext and its expansion.
    static constexpr std::size_t kMaxTlsRecord = 16384 + 2048;

public:
    TlsTransport(tcp::socket socket, asio::ssl::context& context) : socket_(std::move(socket)), context_(context) {}

    // Waits, without reading, until the first record is in the socket's
    // receive buffer; false when the connection ended or was cancelled.
    asio::awaitable<bool> await_client_hello() {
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

    asio::awaitable<error_code> handshake() {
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
        stream_->async_read_some(buffer, std::move(handler));
    }
    void write_some(ConstBufferList buffers, ByteStream::IoHandler handler) override {
        stream_->async_write_some(buffers, std::move(handler));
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

// How the server winds one open connection down; see
// OpenConnectionSlot::on_shutdown. A step is due once the server has asked
// for it, and runs once per owner of the connection.
struct ConnectionWinding {
    std::mutex mutex;
    bool open = true;
    asio::any_io_executor executor;
    std::function<void()> drain;
    std::function<void()> force_close;
    bool drain_due = false;
    bool drained = false;
    bool force_due = false;
    bool forced = false;

    // Called with `mutex` held: runs the due steps on the connection's own
    // executor.
    void schedule_locked(const std::shared_ptr<ConnectionWinding>& self) {
        if (!executor) return;
        asio::post(executor, [self] {
            std::lock_guard lock(self->mutex);
            if (!self->open) return;
            if (self->drain_due && !self->drained) {
                self->drained = true;
                if (self->drain) self->drain();
            }
            if (self->force_due && !self->forced) {
                self->forced = true;
                if (self->force_close) self->force_close();
            }
        });
    }
};

// The server's gate: every open connection, taken-over ones included, holds
// a slot here. `wake` is set by the listener while it waits for a slot to
// be released (at the cap, or for the last one at shutdown); the next
// release calls it once.
struct ConnectionCounter {
    std::mutex mutex;
    std::size_t open = 0;
    std::set<std::shared_ptr<ConnectionWinding>> windings;
    bool stopping = false;
    bool forcing = false;
    std::function<void()> wake;

    // Marks a step due on every open connection and runs it there; false
    // when it was due already.
    bool wind_down(bool force) {
        std::vector<std::shared_ptr<ConnectionWinding>> all;
        {
            std::lock_guard lock(mutex);
            bool& due = force ? forcing : stopping;
            if (due) return false;
            due = true;
            all.assign(windings.begin(), windings.end());
        }
        for (auto& w : all) {
            std::lock_guard lock(w->mutex);
            (force ? w->force_due : w->drain_due) = true;
            w->schedule_locked(w);
        }
        return true;
    }
};

OpenConnectionSlot::OpenConnectionSlot(std::shared_ptr<ConnectionCounter> counter)
    : counter_(std::move(counter)), winding_(std::make_shared<ConnectionWinding>()) {
    std::lock_guard lock(counter_->mutex);
    ++counter_->open;
    counter_->windings.insert(winding_);
    winding_->drain_due = counter_->stopping;
    winding_->force_due = counter_->forcing;
}

void OpenConnectionSlot::on_shutdown(asio::any_io_executor executor, std::function<void()> drain,
                                     std::function<void()> force_close) {
    if (!winding_) return;
    std::lock_guard lock(winding_->mutex);
    winding_->executor = std::move(executor);
    winding_->drain = std::move(drain);
    winding_->force_close = std::move(force_close);
    winding_->drained = false;
    winding_->forced = false;
    if (winding_->drain_due || winding_->force_due) winding_->schedule_locked(winding_);
}

void OpenConnectionSlot::release() {
    if (!counter_) return;
    auto counter = std::move(counter_);
    auto winding = std::move(winding_);
    {
        std::lock_guard lock(winding->mutex);
        winding->open = false;
        winding->drain = nullptr;
        winding->force_close = nullptr;
    }
    std::function<void()> wake;
    {
        std::lock_guard lock(counter->mutex);
        --counter->open;
        counter->windings.erase(winding);
        wake = std::move(counter->wake);
        counter->wake = nullptr;
    }
    if (wake) wake();
}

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
        auto t = std::make_unique<TlsTransport>(std::move(socket), *tls);
        tls_transport = t.get();
        transport = std::move(t);
    } else {
        transport = std::make_unique<TcpTransport>(std::move(socket));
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
