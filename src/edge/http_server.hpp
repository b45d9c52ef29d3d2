#pragma once
// The HTTP server: a listener that serves HTTP/1.1 and HTTP/2, over TLS
// (HTTP/2 when the client picks "h2" by ALPN) or in the clear (HTTP/2 when
// the connection opens with the HTTP/2 preface). Both protocols hand every
// request to one handler in the same protocol-neutral form, so a route
// behaves alike whichever protocol carried it.
//
// Nothing here pulls in Beast, nghttp2 or OpenSSL; those stay inside the
// server's own translation units.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "base/error.hpp"
#include "base/runtime.hpp"

namespace tw {

class TlsServerConfig;
class ByteStream;

enum class HttpVersion { http1_0, http1_1, http2 };

// Header fields in arrival order. Names are kept in lower case; values as
// they came.
class HttpHeaders {
public:
    using Field = std::pair<std::string, std::string>;

    // Appends a field, lower-casing the name.
    void add(std::string_view name, std::string_view value);
    // Replaces every field of that name with one field.
    void set(std::string_view name, std::string_view value);
    void remove(std::string_view name);
    // The first value of the field, if any.
    std::optional<std::string_view> get(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }

    std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
    std::vector<Field>::const_iterator end() const { return fields_.end(); }
    std::size_t size() const { return fields_.size(); }

private:
    std::vector<Field> fields_;
};

enum class BodyStatus { complete, too_large, timed_out, failed };

struct BodyRead {
    BodyStatus status = BodyStatus::failed;
    std::string data;
};

// How a request body arrives; the server provides one per request.
class HttpBodySource {
public:
    virtual ~HttpBodySource() = default;
    virtual boost::asio::awaitable<BodyRead> read(std::size_t limit, std::chrono::steady_clock::duration timeout) = 0;
    // Takes back the buffer of a body read from here once the handler is
    // done with it; the connection may gather its next body into it.
    virtual void give_back(std::string buffer) { (void)buffer; }
};

struct HttpRequest {
    std::string method;
    // The request target as received: path and query.
    std::string target;
    HttpVersion version = HttpVersion::http1_1;
    HttpHeaders headers;

    // The target up to the first "?"; "/" when that is empty.
    std::string_view path() const;
    // Everything after the first "?"; empty when there is none.
    std::string_view query() const;

    // Reads the whole body, refusing it as soon as more than `limit` bytes
    // have arrived and giving up when it is not complete within `timeout`.
    // Only while the handler runs, and only once.
    boost::asio::awaitable<BodyRead> read_body(std::size_t limit, std::chrono::steady_clock::duration timeout);
    // Hands the body's buffer back to the connection once the handler is
    // done with it, so that a large body need not come from fresh memory
    // each time.
    void give_back_body(std::string buffer);

    // The address of the TCP peer; never taken from a header, which the
    // client writes.
    boost::asio::ip::address peer;

    // Whether the handler may take the connection over (HTTP/1.x only).
    bool can_take_over = false;
    std::shared_ptr<HttpBodySource> body;
    // Where the body was read from, for give_back_body.
    std::shared_ptr<HttpBodySource> body_read;
};

struct ConnectionCounter;
struct ConnectionWinding;

// One open connection counted against the server's cap and known to its
// shutdown: the server waits for every slot to be released before it has
// finished serving. Releasing it (by destruction) lets the listener accept
// again when it was full.
class OpenConnectionSlot {
public:
    OpenConnectionSlot() = default;
    explicit OpenConnectionSlot(std::shared_ptr<ConnectionCounter> counter);
    ~OpenConnectionSlot() { release(); }
    OpenConnectionSlot(OpenConnectionSlot&& other) noexcept = default;
    OpenConnectionSlot& operator=(OpenConnectionSlot&& other) noexcept {
        if (this != &other) {
            release();
            counter_ = std::move(other.counter_);
            winding_ = std::move(other.winding_);
        }
        return *this;
    }
    OpenConnectionSlot(const OpenConnectionSlot&) = delete;
    OpenConnectionSlot& operator=(const OpenConnectionSlot&) = delete;

    // How the server winds this connection down when it shuts down: `drain`
    // when the shutdown begins (at once if it already has), `force_close`
    // when the grace period ends. Either may be empty. They run on
    // `executor` with the slot's own lock held, so a release waits for them
    // and neither runs once the slot is released; neither may release the slot
    // or call on_shutdown again.
    void on_shutdown(boost::asio::any_io_executor executor, std::function<void()> drain,
                     std::function<void()> force_close);

private:
    void release();
    std::shared_ptr<ConnectionCounter> counter_;
    std::shared_ptr<ConnectionWinding> winding_;
};

// A connection handed over by the server: the byte stream, the bytes it had
// already read past the request head, and its slot, which it keeps until it
// closes. The server force-closes the stream when a shutdown's grace period
// ends, through the slot; the slot, declared last, is released before the
// stream is destroyed. A new owner that can wind down more gently (say, a
// closing handshake) says so with `slot.on_shutdown`.
struct TakenOverConnection {
    std::unique_ptr<ByteStream> stream;
    std::string buffered;
    OpenConnectionSlot slot;
};

struct HttpResponse {
    unsigned status = 200;
    HttpHeaders headers;
    std::string body;
    // When set on a request that allows it, the server writes nothing and
    // hands the connection over; the function owns it from then on and runs
    // as a task of its own.
    std::move_only_function<boost::asio::awaitable<void>(TakenOverConnection)> take_over;

    static HttpResponse with_status(unsigned status) {
        HttpResponse r;
        r.status = status;
        return r;
    }
};

// Whether a response with this status carries no body (1xx, 204, 304):
// both protocols then write none, whatever the handler put in it.
constexpr bool has_no_body(unsigned status) { return status < 200 || status == 204 || status == 304; }

// Answers one request. An exception that escapes it is answered with 500.
using HttpHandler = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest&)>;

// How long a connection may keep the server waiting, and how many may be
// open at once.
struct HttpServerLimits {
    // To send a request head, idle keep-alive time included.
    std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(30);
    // An HTTP/2 connection without a stream open.
    std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(30);
    // To finish the TLS handshake.
    std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(10);
    // Without any progress of a write: a client that stops reading is cut
    // off then.
    std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30);
    // Open connections, taken-over ones included; at the cap the oldest
    // connection that has not yet sent a whole first message (ClientHello or
    // request bytes) is closed, else the listener stops accepting until one
    // closes. Zero means no cap.
    std::size_t max_connections = 0;
    // TLS handshakes under way at once, counted from a whole ClientHello;
    // a client that finds none free is closed. Zero means no cap.
    std::size_t max_tls_handshakes = 0;
};

class HttpServer {
public:
    // Binds a listener (address reuse on, backlog 128) for `address` and
    // `port`; with `tls` it serves TLS only. Connections are served on the
    // runtime's workers, the listener runs on its accept context. Fails with
    // the system's error.
    static Result<std::unique_ptr<HttpServer>> bind(Runtime& runtime, const boost::asio::ip::address& address,
                                                    std::uint16_t port, std::optional<TlsServerConfig> tls,
                                                    HttpHandler handler, HttpServerLimits limits = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t local_port() const;
    // Connections open now, taken-over ones included.
    std::size_t open_connections() const;

    // Accepts and serves connections until a shutdown has run its course:
    // every connection, taken-over ones included, has closed.
    boost::asio::awaitable<void> serve();

    // Stops accepting and winds the connections down: idle ones are closed at
    // once, requests under way are finished, HTTP/2 clients get GOAWAY. With
    // a grace period, connections still open when it ends are closed. May be
    // called from any thread; later calls do nothing.
    void shutdown(std::optional<std::chrono::steady_clock::duration> grace);

    struct Impl;

private:
    explicit HttpServer(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace tw
