#pragma once
// One accepted WebSocket connection, over the byte stream the HTTP server
// hands over. The library behind it stays inside web_socket.cpp; its own
// idle pings, time-outs and compression are off, since the session runs its
// own heartbeat and bounds each write itself. Data frames and pings are
// framed and written here, not by the library, so that a message goes out
// from the wake-up that brought it, without a task of its own; the
// library's own writes (answers to pings, the closing handshake) take turns
// with them frame by frame.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "edge/http_server.hpp"
#include "server/outbound.hpp"

namespace tw {

// What one read yields: a whole message, the peer's close, or the end of the
// connection (an error, a protocol violation, a message above the limit).
struct InboundFrame {
    enum class Kind { text, binary, closed, failed };
    Kind kind = Kind::failed;
    std::string payload;
};

enum class ControlFrame { ping, pong };

class WebSocket {
public:
    using Duration = std::chrono::steady_clock::duration;
    using ReadHandler = std::move_only_function<void(InboundFrame)>;
    // Told of every Ping and Pong the peer sends, with its payload size, as
    // it arrives during a read. Pings are answered by the socket itself.
    using ControlHandler = std::function<void(ControlFrame, std::size_t)>;

    // Answers the opening handshake of `request` (already checked) with 101,
    // naming `subprotocol`; messages and frames above `max_message_bytes` end
    // the connection. Null when the switch failed; the connection is then
    // closed.
    static boost::asio::awaitable<std::unique_ptr<WebSocket>> accept(TakenOverConnection connection,
                                                                     const HttpRequest& request,
                                                                     std::string_view subprotocol,
                                                                     std::size_t max_message_bytes);
    ~WebSocket();
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    // Asked for every frame but a Close, with its payload length, as soon as
    // its head arrives and before anything else is done with it; a refused
    // frame and everything after it are never read.
    using FrameCharge = std::function<bool(std::uint64_t)>;

    void on_control(ControlHandler handler);
    void on_frame(FrameCharge charge);
    // Reads the next message; `handler` runs on the connection's executor.
    // One read at a time; it may run while a write is under way.
    void read(ReadHandler handler);

    // Writes the messages of `queue` from now on, in order, on the
    // connection's strand whenever the queue wakes it: each frame straight
    // to the socket as far as it takes it without waiting, the rest
    // asynchronously. `ended` runs there once, when a Close is taken from
    // the queue (with it) or a write fails (without); nothing is written
    // after it.
    using SendEnded = std::function<void(std::optional<OutboundClose>)>;
    void start_sending(std::shared_ptr<OutboundQueue> queue, SendEnded ended);
    // Frames of the connection's own (answers, pings), written before what
    // the queue holds and never refused. On the connection's strand.
    void send_text(SharedTextPtr text);
    void send_ping();
    // Since when a write has been waiting for the socket to take it; the
    // owner gives up on the connection when that lasts too long. max() when
    // nothing waits.
    std::chrono::steady_clock::time_point write_waiting_since() const;

    // Stops the sending, then sends a Close frame with `code` and `reason`
    // and ends the connection in order, within `timeout` (the write under
    // way included); after a refused frame it sends it and closes.
    boost::asio::awaitable<void> close(std::uint16_t code, std::string_view reason, Duration timeout);
    // Ends the connection at once; what is pending fails, the frame under
    // way included, and nothing more is sent.
    void abort();

    struct Impl;

private:
    explicit WebSocket(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace tw
