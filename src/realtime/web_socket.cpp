// The WebSocket library is instantiated here once, over the one byte stream
// type of the HTTP server, for plain and TLS connections alike.

#include "realtime/web_socket.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket.hpp>

#include "edge/http_stream.hpp"
#include "realtime/frame_head.hpp"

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

// Sits between the connection and the WebSocket library and reads every
// frame head before the library sees a byte of the frame: each frame, data,
// continuation or control, is charged first, and a refused frame is never
// handed on (the read stays pending until the connection closes). A close
// code the library would accept though no code above 4999 is defined is
// handed on as 0, which the library fails with 1002. Bytes the client sent
// with its upgrade request come first, as frames after the 101.
class FrameMeter final : public ByteStream::Transport {
public:
    using Charge = std::function<bool(std::uint64_t payload_bytes)>;

    FrameMeter(std::unique_ptr<ByteStream> inner, std::string early)
        : inner_(std::move(inner)), carry_(early.begin(), early.end()) {}

    void set_charge(Charge charge) { charge_ = std::move(charge); }
    bool refused() const { return refused_; }

    // The stream under the meter, where the connection's own frames go.
    ByteStream& inner() { return *inner_; }
    // Whether a frame of the library is under way or waiting, or the library
    // has sent its Close: the connection's own writer must not start a frame.
    bool wire_busy() const { return library_left_ != 0 || waiting_.has_value() || library_closed_; }
    // Set while a frame of the connection's own is partly written; the
    // library's writes wait for it to be cleared.
    void set_own_writing(bool writing) {
        own_writing_ = writing;
        if (writing || !waiting_) return;
        auto waiting = std::move(*waiting_);
        waiting_.reset();
        start_library_write(waiting.buffers, std::move(waiting.handler));
    }
    // From the end of the opening handshake on, what the library writes is
    // frames.
    void begin_frames() { framing_ = true; }
    // Runs when the library's frame under way is complete and the wire is
    // free for the connection's own frames again.
    void on_wire_free(std::function<void()> wire_free) { wire_free_ = std::move(wire_free); }

    // Reads and drops what the peer still sends until it closes or the
    // stream is closed: closing with unread bytes would reset the
    // connection and lose what was last written. Only once refused, when
    // nothing else reads.
    asio::awaitable<void> discard_input() {
        carry_.clear();
        carry_.shrink_to_fit();
        std::array<char, 4096> scratch;
        error_code ec;
        while (!ec)
            co_await inner_->async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
    }

    ByteStream::executor_type get_executor() override { return inner_->get_executor(); }

    void read_some(asio::mutable_buffer buffer, ByteStream::IoHandler handler) override {
        // Bytes already here complete the library's read as if by post: it
        // is still starting it.
        const std::size_t n = deliver(buffer);
        if (n > 0 || buffer.size() == 0) {
            asio::post(inner_->get_executor(), [handler = std::move(handler), n]() mutable {
                std::move(handler)(error_code(), n);
            });
            return;
        }
        read_more(buffer, std::move(handler));
    }
    // Only the library writes through here (answers to pings, the closing
    // handshake, a Close after a refused frame); its frames and the
    // connection's own take turns whole.
    void write_some(ConstBufferList buffers, ByteStream::IoHandler handler) override {
        // The answer to the opening handshake is no frame.
        if (!framing_) {
            inner_->async_write_some(buffers, std::move(handler));
            return;
        }
        if (own_writing_) {
            waiting_.emplace(Waiting{buffers, std::move(handler)});
            return;
        }
        start_library_write(buffers, std::move(handler));
    }
    asio::awaitable<void> finish() override { return inner_->finish(); }
    void cancel() override {
        release_held();
        release_waiting();
        inner_->cancel();
    }
    void close() override {
        release_held();
        release_waiting();
        inner_->close();
    }
    std::string_view alpn() const override { return inner_->alpn(); }

private:
    struct Waiting {
        ConstBufferList buffers;
        ByteStream::IoHandler handler;
    };

    void start_library_write(ConstBufferList buffers, ByteStream::IoHandler handler) {
        if (library_left_ == 0) library_left_ = frame_bytes(buffers);
        inner_->async_write_some(buffers, [this, handler = std::move(handler)](error_code ec, std::size_t n) mutable {
            library_left_ = ec ? 0 : library_left_ - std::min<std::uint64_t>(n, library_left_);
            const bool done = library_left_ == 0;
            std::move(handler)(ec, n);
            if (done && wire_free_ && !wire_busy()) wire_free_();
        });
    }

    // The whole length of the frame whose head starts `buffers`; the bytes
    // of the call when no whole head is there.
    std::uint64_t frame_bytes(const ConstBufferList& buffers) {
        std::array<std::uint8_t, 14> head{};
        std::size_t have = 0;
        std::uint64_t total = 0;
        for (const auto& b : buffers) {
            total += b.size();
            const std::size_t n = std::min(b.size(), head.size() - have);
            std::memcpy(head.data() + have, b.data(), n);
            have += n;
        }
        if (have < 2) return total;
        if ((head[0] & 0x0F) == 0x8) library_closed_ = true;
        const auto frame = read_frame_head(std::span(head.data(), have));
        return frame ? frame->frame_bytes() : total;
    }

    void release_waiting() {
        if (!waiting_) return;
        asio::post(inner_->get_executor(), [handler = std::move(waiting_->handler)]() mutable {
            std::move(handler)(asio::error::operation_aborted, 0);
        });
        waiting_.reset();
    }

    void release_held() {
        if (!held_) return;
        asio::post(inner_->get_executor(), [handler = std::move(*held_)]() mutable {
            std::move(handler)(asio::error::operation_aborted, 0);
        });
        held_.reset();
    }

    // Reads from the connection until bytes of a frame can be handed over.
    // That happens in the read's own completion, on the connection's strand:
    // the library's read completes there at once, with no further hop.
    void read_more(asio::mutable_buffer buffer, ByteStream::IoHandler handler) {
        if (refused_) {
            held_.emplace(std::move(handler));
            return;
        }
        // Straight into the library's buffer, then metered from a copy: an
        // idle connection's pending read holds no buffer of its own.
        inner_->async_read_some(buffer, [this, buffer, handler = std::move(handler)](error_code ec,
                                                                                     std::size_t got) mutable {
            if (ec && got == 0) {
                std::move(handler)(ec, 0);
                return;
            }
            const auto* bytes = static_cast<const char*>(buffer.data());
            carry_.insert(carry_.end(), bytes, bytes + got);
            if (const std::size_t n = deliver(buffer); n > 0) {
                std::move(handler)(error_code(), n);
                return;
            }
            read_more(buffer, std::move(handler));
        });
    }

    // Copies what may go to the library into `out`: the rest of the current
    // frame, then each following frame whose head is complete and charged.
    std::size_t deliver(asio::mutable_buffer out) {
        auto* to = static_cast<char*>(out.data());
        std::size_t done = 0;
        std::size_t at = 0;
        while (done < out.size() && at < carry_.size() && !refused_) {
            if (frame_left_ == 0 && !begin_frame(at)) break;
            const std::size_t n = static_cast<std::size_t>(
                std::min<std::uint64_t>({frame_left_, out.size() - done, carry_.size() - at}));
            std::memcpy(to + done, carry_.data() + at, n);
            done += n;
            at += n;
            frame_left_ -= n;
        }
        carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(at));
        return done;
    }

    // The frame starting at `at`: false until its head (and a close frame's
    // code) is in, or when its charge is refused.
    bool begin_frame(std::size_t at) {
        const std::size_t have = carry_.size() - at;
        const auto* p = reinterpret_cast<const std::uint8_t*>(carry_.data() + at);
        const auto frame = read_frame_head(std::span(p, have));
        if (!frame) return false;
        const std::size_t head = frame->head_bytes;
        const bool close = frame->opcode == 0x8;
        const std::size_t code_bytes =
            close ? static_cast<std::size_t>(std::min<std::uint64_t>(frame->payload_length, 2)) : 0;
        if (have < head + code_bytes) return false;
        // A Close ends the session and is not charged.
        if (!close && charge_ && !charge_(frame->payload_length)) {
            refused_ = true;
            return false;
        }
        if (code_bytes == 2) {
            auto* code = reinterpret_cast<std::uint8_t*>(carry_.data() + at + head);
            const std::uint8_t k0 = frame->masked ? p[frame->key_at] : 0;
            const std::uint8_t k1 = frame->masked ? p[frame->key_at + 1] : 0;
            const unsigned value = (static_cast<unsigned>(code[0] ^ k0) << 8) | static_cast<unsigned>(code[1] ^ k1);
            if (value > 4999) {
                code[0] = k0;
                code[1] = k1;
            }
        }
        // Saturates: the library refuses a frame that long from its head.
        frame_left_ = frame->frame_bytes();
        return true;
    }

    std::unique_ptr<ByteStream> inner_;
    std::vector<char> carry_;
    std::uint64_t frame_left_ = 0;
    bool refused_ = false;
    Charge charge_;
    // Never assigned: the handler type's move assignment recurses.
    std::optional<ByteStream::IoHandler> held_;
    // What is left of the library's frame under way, its write that waits
    // for the connection's own frame, and whether it has sent its Close.
    std::uint64_t library_left_ = 0;
    std::optional<Waiting> waiting_;
    bool library_closed_ = false;
    bool own_writing_ = false;
    bool framing_ = false;
    std::function<void()> wire_free_;
};

// What a connection keeps of its message buffer between messages.
constexpr std::size_t kKeptReadBuffer = 16 * 1024;

// The head of an unmasked, final frame of `opcode` carrying `length` bytes.
std::size_t frame_head(std::uint8_t opcode, std::uint64_t length, std::array<char, 10>& head) {
    head[0] = static_cast<char>(0x80 | opcode);
    if (length < 126) {
        head[1] = static_cast<char>(length);
        return 2;
    }
    if (length <= 0xFFFF) {
        head[1] = 126;
        head[2] = static_cast<char>(length >> 8);
        head[3] = static_cast<char>(length & 0xFF);
        return 4;
    }
    head[1] = 127;
    for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<char>(length >> (8 * (7 - i)));
    return 10;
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
    using Clock = std::chrono::steady_clock;
    // A frame up to this size that must wait is joined into one buffer, so
    // that TLS sends it as one record.
    static constexpr std::size_t kJoinLimit = 16 * 1024;

    explicit Impl(TakenOverConnection connection)
        : meter(new FrameMeter(std::move(connection.stream), std::move(connection.buffered))),
          stream(std::make_unique<ByteStream>(std::unique_ptr<ByteStream::Transport>(meter))), ws(*stream),
          timer(stream->get_executor()), idle(stream->get_executor()), slot(std::move(connection.slot)) {}

    // Gives the close under way `timeout`; when it passes first, the
    // connection is closed under it.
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

    struct OwnFrame {
        bool ping = false;
        SharedTextPtr text;
    };

    // Writes frames until there are none, the socket is full, or the
    // library's frame has the wire. On the strand.
    void pump() {
        while (!sending_stopped && !writing && !meter->wire_busy()) {
            OwnFrame frame;
            bool from_queue = false;
            if (!own.empty()) {
                frame = std::move(own.front());
                own.erase(own.begin());
            } else if (queue) {
                auto message = queue->try_pop();
                if (!message) return;
                if (auto* close = std::get_if<OutboundClose>(&*message)) {
                    end_sending(std::move(*close));
                    return;
                }
                frame.text = std::get<OutboundText>(*message).text;
                from_queue = true;
            } else {
                return;
            }
            write_frame(std::move(frame), from_queue);
        }
        // What is left waits for the socket (or the end), not for this pump.
        if (queue) queue->consumer_waits();
    }

    void write_frame(OwnFrame frame, bool from_queue) {
        const std::size_t payload = frame.text ? frame.text->size() : 0;
        const std::size_t head_size = frame_head(frame.ping ? 0x9 : 0x1, payload, head);
        out.clear();
        out.emplace_back(head.data(), head_size);
        if (frame.text)
            for (std::string_view piece : frame.text->pieces())
                if (!piece.empty()) out.emplace_back(piece.data(), piece.size());
        const std::size_t total = head_size + payload;
        error_code ec;
        const std::size_t sent = meter->inner().write_now(out, ec);
        if ((!ec && sent == total) || (ec && ec != asio::error::would_block)) {
            // The text is let go before the queue counts it gone.
            out.clear();
            frame.text.reset();
            if (from_queue) queue->written();
            if (ec) end_sending(std::nullopt);
            return;
        }
        // The socket is full: the rest goes when it takes it.
        body = std::move(frame.text);
        body_from_queue = from_queue;
        if (sent == 0 && out.size() > 1 && total <= kJoinLimit) {
            joined.clear();
            for (const auto& b : out) joined.append(static_cast<const char*>(b.data()), b.size());
            out.assign(1, asio::const_buffer(joined.data(), joined.size()));
        } else {
            std::size_t skip = sent;
            std::size_t first = 0;
            while (skip >= out[first].size()) skip -= out[first++].size();
            out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(first));
            out.front() += skip;
        }
        writing = true;
        waiting_since = Clock::now();
        meter->set_own_writing(true);
        asio::async_write(meter->inner(), out, [self = shared_from_this()](error_code ec, std::size_t) {
            self->written(ec);
        });
    }

    void written(error_code ec) {
        writing = false;
        waiting_since = Clock::time_point::max();
        // The queue counts the frame until its text is gone, also when the
        // sending stopped meanwhile and the queue is closed.
        out.clear();
        body.reset();
        std::string().swap(joined);
        if (body_from_queue && queue) queue->written();
        meter->set_own_writing(false);
        if (sending_stopped) {
            idle.cancel();
            return;
        }
        if (ec) {
            end_sending(std::nullopt);
            return;
        }
        pump();
    }

    void end_sending(std::optional<OutboundClose> close) {
        if (sending_stopped) return;
        sending_stopped = true;
        own.clear();
        if (auto ended = std::exchange(send_ended, nullptr)) ended(std::move(close));
    }

    // Owned by `stream`.
    FrameMeter* meter;
    std::unique_ptr<ByteStream> stream;
    websocket::stream<ByteStream&> ws;
    beast::flat_buffer buffer;
    asio::steady_timer timer;
    std::uint64_t write_generation = 0;
    ControlHandler on_control;

    // The sending side, touched on the strand only.
    std::shared_ptr<OutboundQueue> queue;
    SendEnded send_ended;
    // Rare and few: a vector costs an idle connection nothing.
    std::vector<OwnFrame> own;
    bool sending_stopped = false;
    // A frame is partly written and its rest under way since `waiting_since`.
    bool writing = false;
    Clock::time_point waiting_since = Clock::time_point::max();
    std::array<char, 10> head{};
    std::vector<asio::const_buffer> out;
    std::string joined;
    SharedTextPtr body;
    bool body_from_queue = false;
    // Cancelled when the write under way ends after the sending stopped.
    asio::steady_timer idle;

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
    auto impl = std::make_shared<Impl>(std::move(connection));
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
    impl->meter->begin_frames();
    co_return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

void WebSocket::on_control(ControlHandler handler) { impl_->on_control = std::move(handler); }

void WebSocket::on_frame(FrameCharge charge) { impl_->meter->set_charge(std::move(charge)); }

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
        // A large message's room is given back rather than kept by a
        // connection that may stay idle for hours.
        if (impl->buffer.capacity() > kKeptReadBuffer) impl->buffer.shrink_to_fit();
        handler(std::move(frame));
    });
}

void WebSocket::start_sending(std::shared_ptr<OutboundQueue> queue, SendEnded ended) {
    auto& impl = *impl_;
    // The plain executor behind the connection's strand: the network
    // threads, where a batch hands its wake-ups over.
    asio::any_io_executor strand = impl.stream->get_executor();
    asio::any_io_executor workers = strand;
    if (const auto* inner = strand.target<asio::strand<asio::any_io_executor>>())
        workers = inner->get_inner_executor();
    else if (const auto* inner_io = strand.target<asio::strand<asio::io_context::executor_type>>())
        workers = inner_io->get_inner_executor();
    impl.queue = queue;
    impl.send_ended = std::move(ended);
    auto drain = [weak = std::weak_ptr<Impl>(impl_)] {
        if (auto self = weak.lock()) self->pump();
    };
    impl.meter->on_wire_free(drain);
    queue->set_consumer(OutboundConsumer{std::move(strand), std::move(workers), std::move(drain)});
}

void WebSocket::send_text(SharedTextPtr text) {
    if (impl_->sending_stopped) return;
    impl_->own.push_back({false, std::move(text)});
    impl_->pump();
}

void WebSocket::send_ping() {
    if (impl_->sending_stopped) return;
    impl_->own.push_back({true, nullptr});
    impl_->pump();
}

std::chrono::steady_clock::time_point WebSocket::write_waiting_since() const { return impl_->waiting_since; }

asio::awaitable<void> WebSocket::close(std::uint16_t code, std::string_view reason, Duration timeout) {
    auto impl = impl_;
    impl->sending_stopped = true;
    impl->own.clear();
    impl->arm(timeout);
    // The frame under way goes out whole first, within the same time.
    while (impl->writing) {
        impl->idle.expires_at(Impl::Clock::time_point::max());
        error_code ec;
        co_await impl->idle.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (impl->meter->refused()) {
        // The library's read waits on a frame it will never get, so the
        // Close is written here; nothing else is writing then.
        std::string frame{'\x88', static_cast<char>(2 + std::min<std::size_t>(reason.size(), 123)),
                          static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
        frame.append(reason.substr(0, 123));
        error_code ec;
        co_await asio::async_write(*impl->stream, asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) {
            co_await impl->stream->finish();
            co_await impl->meter->discard_input();
        }
        impl->disarm();
        impl->stream->close();
        co_return;
    }
    error_code ec;
    co_await impl->ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), beast::string_view(reason.data(), reason.size())),
                                  asio::redirect_error(asio::use_awaitable, ec));
    impl->disarm();
    impl->stream->close();
}

void WebSocket::abort() {
    // The write under way fails and lets its frame go; nothing follows it.
    impl_->sending_stopped = true;
    impl_->own.clear();
    impl_->stream->close();
}

}  // namespace tw
