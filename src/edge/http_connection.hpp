#pragma once
// Inside the HTTP server: one accepted connection and the two protocol
// drivers that serve it. Everything of a connection runs on its strand.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "edge/http_server.hpp"
#include "edge/http_stream.hpp"

namespace tw::http_detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// How long an orderly close may wait for the peer to take the last bytes.
inline constexpr std::chrono::seconds kCloseTimeout{5};
// Request heads may carry access tickets of up to 12,000 bytes.
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// Smaller body buffers come from the allocator's pools, whose memory is in
// use already.
inline constexpr std::size_t kKeptBodyMinBytes = 1 << 20;
// A few upload batches' worth.
inline constexpr std::size_t kKeptBodyMaxBytes = 32 << 20;
inline constexpr std::chrono::seconds kKeptBodyFor{2};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(asio::strand<asio::any_io_executor> strand, std::unique_ptr<ByteStream> stream,
               std::shared_ptr<const HttpHandler> handler, std::shared_ptr<const HttpServerLimits> limits,
               OpenConnectionSlot slot);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    asio::strand<asio::any_io_executor>& strand() { return strand_; }
    // Null once the connection has been taken over.
    ByteStream* stream() { return stream_.get(); }
    // Hands the stream over together with the connection's place under the
    // cap; the connection is done with both.
    TakenOverConnection take_over(std::string buffered);
    const HttpHandler& handler() const { return *handler_; }
    const HttpServerLimits& limits() const { return *limits_; }
    // The TCP peer's address, which every request of the connection carries.
    const asio::ip::address& peer() const { return peer_; }
    void set_peer(const asio::ip::address& peer) { peer_ = peer; }

    // The watchdog cancels the stream's pending operations when a deadline
    // passes; `timed_out` tells such a cancellation from others. The read
    // deadline bounds waiting for the peer; the write deadline bounds a
    // write that makes no progress, and when it passes the connection is
    // beyond an orderly close.
    asio::awaitable<void> watch();
    void set_deadline(Clock::time_point deadline);
    void clear_deadline() { set_deadline(Clock::time_point::max()); }
    bool timed_out() const { return timed_out_; }
    // Call before each write: the write must make progress within the
    // write timeout.
    void expect_write_progress() { set_write_deadline(Clock::now() + limits_->write_timeout); }
    void set_write_deadline(Clock::time_point deadline);
    void clear_write_deadline() { write_deadline_ = Clock::time_point::max(); }
    bool write_stalled() const { return write_stalled_; }
    // Ends the watchdog and lets the kept body buffer go.
    void finished();

    // A body of several MiB gathered into fresh memory costs a page fault
    // per page as it arrives (the allocator maps such blocks anew each time
    // and unmaps them when freed): tens of milliseconds for an upload batch
    // of 4 MiB on a virtual machine, as much as writing it to disk. So the
    // connection keeps the buffer of the last body for its next one: only
    // buffers of kKeptBodyMinBytes and more, all connections together at
    // most kKeptBodyMaxBytes, and each only until the connection has gone
    // kKeptBodyFor without taking it or ends.
    //
    // An empty buffer with room for `size` bytes: the kept one when it is
    // large enough, otherwise a new one.
    std::string body_buffer(std::size_t size);
    void keep_body_buffer(std::string buffer);

    // Shutdown of the server: the active protocol winds the connection down
    // in its own way (`on_drain`); the default cancels what is pending.
    void drain();
    void force_close();
    bool draining() const { return draining_; }
    void set_on_drain(std::function<void()> on_drain) { on_drain_ = std::move(on_drain); }
    // Lets the server's shutdown reach this connection through its slot.
    void wind_down_through_slot();

private:
    void arm();
    void release_kept_body();

    asio::strand<asio::any_io_executor> strand_;
    std::unique_ptr<ByteStream> stream_;
    std::shared_ptr<const HttpHandler> handler_;
    std::shared_ptr<const HttpServerLimits> limits_;
    OpenConnectionSlot slot_;
    asio::ip::address peer_;
    asio::steady_timer timer_;
    Clock::time_point deadline_ = Clock::time_point::max();
    Clock::time_point write_deadline_ = Clock::time_point::max();
    std::string kept_body_;
    Clock::time_point kept_body_until_ = Clock::time_point::max();
    bool timed_out_ = false;
    bool write_stalled_ = false;
    bool finished_ = false;
    bool draining_ = false;
    std::function<void()> on_drain_;
};

// Installs a protocol's drain action for as long as it lives.
class DrainAction {
public:
    DrainAction(Connection& connection, std::function<void()> action) : connection_(connection) {
        connection_.set_on_drain(std::move(action));
    }
    ~DrainAction() { connection_.set_on_drain({}); }
    DrainAction(const DrainAction&) = delete;
    DrainAction& operator=(const DrainAction&) = delete;

private:
    Connection& connection_;
};

// Runs the handler, turning an escaping exception into a 500 answer.
asio::awaitable<HttpResponse> call_handler(const HttpHandler& handler, HttpRequest& request);

// Ends the connection in order (TLS close_notify, FIN), giving up after a
// short while on a peer that does not take the bytes, then closes it. A
// connection whose writes stalled is closed at once.
asio::awaitable<void> close_connection(Connection& connection);

// Writes all of `data`, each write bounded by the connection's write
// deadline. False when the connection failed or stalled.
asio::awaitable<bool> write_all(Connection& connection, asio::const_buffer data);

// The "date" header value for now, in the HTTP date format.
std::string http_date_now();

// Serve the connection until it ends; `initial` holds bytes already read.
asio::awaitable<void> serve_http1(std::shared_ptr<Connection> connection, std::string initial);
asio::awaitable<void> serve_http2(std::shared_ptr<Connection> connection, std::string initial);

}  // namespace tw::http_detail
