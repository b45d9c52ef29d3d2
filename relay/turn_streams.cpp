// The TURN service's TCP and TLS clients: accepting them, and reading and
// writing their frames, each connection on the shard it was handed to.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <type_traits>

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "relay/turn_shard.hpp"

namespace tw::relay {
namespace {

constexpr auto kIdleRead = std::chrono::seconds(90);
constexpr auto kWriteLimit = std::chrono::seconds(10);
// A stream client must have an allocation (so: have authenticated) this
// soon after connecting, its TLS handshake included, or it is closed.
constexpr auto kAuthenticateWithin = std::chrono::seconds(5);
// What a stream client may have waiting to be written; past it relayed
// packets are dropped like any other over-budget packet.
constexpr std::size_t kMaxQueuedBytes = 512 * 1024;

// A TCP or TLS client: STUN messages and padded ChannelData frames back to
// back on the stream. It lives on its shard's thread.
template <class Stream>
class Connection final : public Link, public std::enable_shared_from_this<Connection<Stream>> {
public:
    using Shard = TurnServer::Impl::Shard;

    // The caller has already taken a place for `remote`; from here on the object owns it and the
    // destructor gives it back.
    Connection(Shard& shard, Stream stream, Places& places, udp::endpoint remote)
        : shard_(shard),
          keep_(shard.keep()),
          stream_(std::move(stream)),
          places_(places),
          read_timer_(stream_.get_executor()),
          write_timer_(stream_.get_executor()),
          auth_timer_(stream_.get_executor()),
          origin_{this, remote} {}
    ~Connection() override { places_.give_back(origin_.remote.address()); }

    // Runs on the shard's thread, and only once a shared_ptr owns the object, since every handler
    // holds one to keep the connection alive.
    void start() {
        auth_timer_.expires_after(kAuthenticateWithin);
        auth_timer_.async_wait([self = this->shared_from_this()](error_code ec) {
            // Looks just once, when the time is up: a client whose allocation exists at that
            // moment stays, and the idle timer alone watches it afterwards.
            if (!ec && !self->shard_.allocated(self->origin_)) self->close();
        });
        if constexpr (std::is_same_v<Stream, tcp::socket>) {
            read_head();
        } else {
            // read_head arms this timer for plain TCP; a TLS client gets there only after its
            // handshake, so the handshake needs its own arming.
            arm_read_timer();
            stream_.async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
                if (ec) return self->close();
                self->read_head();
            });
        }
    }

    void send(stun::ByteView frame) override {
        // The frame being written still counts. With 524,000 bytes queued, a frame of 200 fits
        // under 524,288 and one of 400 is dropped without a word to the caller.
        if (closed_ || queued_ + frame.size() > kMaxQueuedBytes) return;
        queued_ += frame.size();
        // The frame is copied because callers build it in a scratch buffer they reuse at once.
        queue_.emplace_back(frame.begin(), frame.end());
        // Writes on one stream must not overlap. A longer queue means one is in flight, and its
        // completion starts the next.
        if (queue_.size() == 1) write_next();
    }
    bool stream() const override { return true; }

private:
    auto& socket() {
        if constexpr (std::is_same_v<Stream, tcp::socket>) {
            return stream_;
        } else {
            return stream_.next_layer();
        }
    }

    void arm_read_timer() {
        // Setting a new expiry cancels the pending wait, whose handler then gets an error and does
        // nothing.
        read_timer_.expires_after(kIdleRead);
        read_timer_.async_wait([self = this->shared_from_this()](error_code ec) {
            if (!ec) self->close();
        });
    }

    void read_head() {
        // Armed once per frame, so head and body together must arrive within the 90 seconds; a
        // client that trickles bytes gains no time.
        arm_read_timer();
        asio::async_read(stream_, asio::buffer(buffer_.data(), 4),
                         [self = this->shared_from_this()](error_code ec, std::size_t) {
                             if (ec) return self->close();
                             const auto length = stun::stream_frame_length(std::span<const std::uint8_t, 4>(
                                 self->buffer_.data(), 4));
                             // Without a valid length the start of the next frame is unknown, so
                             // the stream cannot go on. A length below 4 would also make `length -
                             // 4` wrap around in read_body.
                             if (!length || *length < 4) return self->close();
                             self->read_body(*length);
                         });
    }

    void read_body(std::size_t length) {
        // The body lands right behind the head, so the buffer holds the whole frame in one piece.
        // A length of 4 reads nothing more.
        asio::async_read(stream_, asio::buffer(buffer_.data() + 4, length - 4),
                         [self = this->shared_from_this(), length](error_code ec, std::size_t) {
                             if (ec) return self->close();
                             // The view points into buffer_, which stays untouched until the next
                             // read_head, started only after this call returns.
                             self->shard_.on_client_message(self->origin_, self, {self->buffer_.data(), length});
                             if (!self->closed_) self->read_head();
                         });
    }

    void write_next() {
        write_timer_.expires_after(kWriteLimit);
        write_timer_.async_wait([self = this->shared_from_this()](error_code ec) {
            if (!ec) self->close();
        });
        // Reads straight from the front element, which therefore stays in the queue until the
        // write completes. Appending to a deque does not move it.
        asio::async_write(stream_, asio::buffer(queue_.front()),
                          [self = this->shared_from_this()](error_code ec, std::size_t) {
                              self->write_timer_.cancel();
                              if (ec) return self->close();
                              self->queued_ -= self->queue_.front().size();
                              self->queue_.pop_front();
                              if (!self->queue_.empty()) self->write_next();
                          });
    }

    void close() {
        // Closing the socket fails the operations still pending, and their handlers call close
        // again; only the first call does the work.
        if (closed_) return;
        closed_ = true;
        read_timer_.cancel();
        write_timer_.cancel();
        auth_timer_.cancel();
        error_code ignored;
        socket().shutdown(tcp::socket::shutdown_both, ignored);
        socket().close(ignored);
        // Releases the allocation now instead of leaving it, with its port, until a sweep finds it
        // expired.
        shard_.on_connection_closed(origin_);
    }

    Shard& shard_;
    // Declared ahead of the stream and the timers, so the server is let go only after they are
    // destroyed.
    std::shared_ptr<TurnServer::Impl> keep_;
    Stream stream_;
    Places& places_;
    asio::steady_timer read_timer_;
    asio::steady_timer write_timer_;
    asio::steady_timer auth_timer_;
    Origin origin_;
    // The longest frame: a STUN header with a 64 KiB body.
    std::array<std::uint8_t, stun::kHeaderSize + 65536> buffer_{};
    std::deque<Bytes> queue_;
    // The sum of the sizes in queue_, kept so that send need not add them up.
    std::size_t queued_ = 0;
    bool closed_ = false;
};

// Uses the non-throwing call: a peer that has already gone yields a default endpoint. The result
// is a UDP endpoint because Origin holds that type.
udp::endpoint remote_of(const tcp::socket& socket) {
    error_code ec;
    const auto e = socket.remote_endpoint(ec);
    return {e.address(), e.port()};
}

// A connection's stream over its accepted socket: the socket itself, or TLS
// on top of it.
template <class Stream>
Stream open_stream(tcp::socket socket, [[maybe_unused]] asio::ssl::context& tls_context) {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
        return socket;
    } else {
        return Stream(std::move(socket), tls_context);
    }
}

}  // namespace

template <class Stream>
void TurnServer::Impl::accept(tcp::acceptor& listener, Places& places) {
    // Chosen before the accept, because the new socket is created on that shard's io_context.
    Shard& shard = next_shard();
    listener.async_accept(shard.io, [self = shared_from_this(), &shard, &listener, &places](error_code ec,
                                                                                          tcp::socket socket) {
        // Closing the acceptor ends the loop here; after another error the next accept is still
        // started.
        if (ec == asio::error::operation_aborted) return;
        const auto remote = remote_of(socket);
        // The place is taken only for a good socket. A refused one closes when the handler's
        // parameter is destroyed.
        if (!ec && places.take(remote.address())) {
            auto connection = std::make_shared<Connection<Stream>>(
                shard, open_stream<Stream>(std::move(socket), self->tls_context_), places, remote);
            // This handler runs on the listener's executor, so the start is posted to the shard's
            // thread.
            asio::post(shard.io, [connection] { connection->start(); });
        }
        self->accept<Stream>(listener, places);
    });
}

void TurnServer::Impl::accept_tcp() { accept<tcp::socket>(tcp_, tcp_places_); }

void TurnServer::Impl::accept_tls() { accept<asio::ssl::stream<tcp::socket>>(tls_, tls_places_); }

}  // namespace tw::relay
