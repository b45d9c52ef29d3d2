// HTTP/2 connections, driven by libnghttp2's session API over the one byte
// stream type. One task reads and feeds the session, one writes what the
// session produces, and each request's handler runs as a task of its own;
// all of them share the connection's strand, so the session is never
// touched from two threads.

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "edge/http_connection.hpp"
#include "edge/nghttp2_ptr.hpp"

namespace tw::http_detail {

namespace {

using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;

constexpr std::uint32_t kMaxConcurrentStreams = 128;
// Request bodies wait in memory until their handler reads them; flow
// control bounds that to the connection window. A stream's window holds a
// whole body of the largest limit (5 MiB; a batch of file chunks is just over
// 4 MiB), so a body flows without waiting a round trip for window updates,
// and the connection's holds several: the session grants more only once
// half of a window has been taken, so a sender gets one WINDOW_UPDATE per
// several MiB, not one per frame.
constexpr std::int32_t kStreamWindow = 8 << 20;
constexpr std::int32_t kConnectionWindow = 16 << 20;
constexpr std::size_t kReadChunk = 64 * 1024;
// After each read the reader takes what is already at hand, up to this
// much, before it waits again: every wait ends through the scheduler, often
// on another thread, and a body arrives as a great many small reads.
constexpr std::size_t kReadAtOnce = 256 * 1024;
constexpr std::size_t kWriteChunk = 64 * 1024;
// Unwanted body bytes still taken and dropped after a complete response,
// and for how long: a client that is still sending (curl among them) treats
// a reset of its stream as a failure and never shows the response, so a
// refusal such as 413 would reach it as no status at all.
constexpr std::uint64_t kTolerableRest = 16 << 20;
constexpr std::chrono::seconds kRestTimeout{30};

std::optional<std::uint64_t> declared_length(const HttpHeaders& headers) {
    auto text = headers.get("content-length");
    if (!text) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return value;
}

struct Stream {
    std::int32_t id = 0;
    HttpRequest request;
    std::size_t header_bytes = 0;
    bool head = false;
    // Received body bytes the handler has not taken yet. Until its read
    // begins they are not counted as consumed, so flow control bounds them;
    // while it runs they are the handler's own, gathered here as they
    // arrive and consumed at once, up to its limit.
    std::string body;
    bool reading = false;
    std::size_t read_limit = 0;
    // More than the read's limit arrived; the rest is dropped.
    bool too_large = false;
    bool body_ended = false;
    std::optional<std::uint64_t> declared_length;
    std::uint64_t received = 0;
    // The body is no longer wanted; later bytes are dropped on arrival.
    bool discard = false;
    bool closed = false;
    bool handler_running = false;
    asio::steady_timer* body_waiter = nullptr;
    asio::cancellation_signal cancel;
    std::string response_body;
    std::size_t response_offset = 0;
    // Bounds the wait for the rest of an unwanted body.
    std::unique_ptr<asio::steady_timer> rest_timer;
};

class Session;

class Http2Body final : public HttpBodySource {
public:
    Http2Body(std::shared_ptr<Session> session, std::shared_ptr<Stream> stream)
        : session_(std::move(session)), stream_(std::move(stream)) {}
    asio::awaitable<BodyRead> read(std::size_t limit, Clock::duration timeout) override;
    void give_back(std::string buffer) override;
    void close() { active_ = false; }

private:
    std::shared_ptr<Session> session_;
    std::shared_ptr<Stream> stream_;
    bool active_ = true;
    bool read_ = false;
};

class Session : public std::enable_shared_from_this<Session> {
public:
    explicit Session(std::shared_ptr<Connection> connection)
        : connection_(std::move(connection)), wake_(connection_->strand(), Clock::time_point::max()) {}

    bool start(std::string_view initial);
    asio::awaitable<void> reader();
    asio::awaitable<void> writer();
    void goaway();
    // The connection is gone: handlers still running are cancelled.
    void abandon_streams();

    void wake() {
        wake_pending_ = true;
        wake_.cancel();
    }
    // Wakes the writer only when the session has something to send or is
    // done: received frames mostly need no answer, and waking the writer
    // for each of them costs a hand-off between threads per frame.
    void wake_if_due() {
        if (nghttp2_session_want_write(session_) != 0 || nghttp2_session_want_read(session_) == 0) wake();
    }
    // Starts the idle timeout when the last stream has gone, stops it when
    // one opens.
    void watch_idleness();
    // A client that stops reading over HTTP/2 stops granting flow-control
    // window long before the socket fills: response bytes held back that
    // way must move within the write timeout too.
    void watch_response_progress();
    void consume(std::int32_t id, std::size_t n) {
        if (n != 0 && session_ != nullptr) nghttp2_session_consume(session_, id, n);
    }
    // Drops the body bytes nobody will take, handing back to flow control
    // those not yet counted as consumed.
    void drop_body(Stream& stream) {
        if (!stream.reading) consume(stream.id, stream.body.size());
        connection_->keep_body_buffer(std::exchange(stream.body, {}));
    }
    bool ended() const { return ended_; }
    Connection& connection() { return *connection_; }
    asio::strand<asio::any_io_executor>& strand() { return connection_->strand(); }

private:
    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t flags, void* user);
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int on_data_chunk_recv(nghttp2_session*, std::uint8_t flags, std::int32_t stream_id,
                                  const std::uint8_t* data, std::size_t len, void* user);
    static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user);
    static ssize_t read_response(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                                 std::uint32_t* data_flags, nghttp2_data_source* source, void* user);

    Stream* find(std::int32_t id) {
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second.get();
    }
    void wake_body_waiter(Stream& stream) {
        if (stream.body_waiter != nullptr) stream.body_waiter->cancel();
    }
    void start_handler(const std::shared_ptr<Stream>& stream);
    // The response is complete while the client still sends its body: the
    // rest is taken and dropped for a while, then the stream is reset.
    void take_rest(const std::shared_ptr<Stream>& stream);
    static void stop_rest(Stream& stream) {
        if (stream.rest_timer) stream.rest_timer->cancel();
    }
    static asio::awaitable<void> run_handler(std::shared_ptr<Session> self, std::shared_ptr<Stream> stream);
    void respond(Stream& stream, HttpResponse response);

    std::shared_ptr<Connection> connection_;
    // Owned by owned_session_, which goes first when the session object is
    // destroyed, while everything its callbacks touch is still there.
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
    asio::steady_timer wake_;
    bool wake_pending_ = false;
    bool ended_ = false;
    bool idle_ = false;
    std::uint64_t response_bytes_sent_ = 0;
    std::uint64_t progress_seen_ = 0;
    std::optional<Clock::time_point> response_deadline_;
    Nghttp2SessionPtr owned_session_;
};

bool Session::start(std::string_view initial) {
    nghttp2_session_callbacks* raw_callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&raw_callbacks) != 0) return false;
    Nghttp2CallbacksPtr callbacks(raw_callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(raw_callbacks, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(raw_callbacks, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(raw_callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(raw_callbacks, on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_frame_send_callback(raw_callbacks, on_frame_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(raw_callbacks, on_stream_close);
    nghttp2_option* raw_option = nullptr;
    if (nghttp2_option_new(&raw_option) != 0) return false;
    Nghttp2OptionPtr option(raw_option);
    // Body bytes count as consumed only once a handler has taken them.
    nghttp2_option_set_no_auto_window_update(raw_option, 1);
    nghttp2_session* raw_session = nullptr;
    if (nghttp2_session_server_new2(&raw_session, raw_callbacks, this, raw_option) != 0) return false;
    owned_session_.reset(raw_session);
    session_ = raw_session;
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kMaxHeaderBytes)},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
    };
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
    if (nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) != 0) return false;
    if (!initial.empty()) {
        auto n = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(initial.data()),
                                          initial.size());
        if (n < 0) return false;
    }
    watch_idleness();
    return true;
}

asio::awaitable<void> Session::reader() {
    auto self = shared_from_this();
    std::vector<std::uint8_t> buffer(kReadChunk);
    ByteStream& stream = *connection_->stream();
    while (!ended_) {
        error_code ec;
        std::size_t n =
            co_await stream.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        if (ec && connection_->timed_out()) {
            // Idle for too long: say goodbye in order; the writer sends the
            // GOAWAY and ends the connection.
            goaway();
            break;
        }
        if (ec || ended_) break;
        bool failed = nghttp2_session_mem_recv(session_, buffer.data(), n) < 0;
        for (std::size_t taken = n; !failed && !ended_ && taken < kReadAtOnce;) {
            const std::size_t more = stream.read_now(asio::buffer(buffer), ec);
            if (ec) break;
            failed = nghttp2_session_mem_recv(session_, buffer.data(), more) < 0;
            taken += more;
        }
        if (failed) break;
        wake_if_due();
    }
    ended_ = true;
    wake();
}

void Session::watch_response_progress() {
    const bool waiting = std::any_of(streams_.begin(), streams_.end(), [](const auto& entry) {
        return entry.second->response_offset < entry.second->response_body.size();
    });
    if (!waiting) {
        response_deadline_.reset();
        connection_->clear_write_deadline();
        return;
    }
    if (response_bytes_sent_ != progress_seen_ || !response_deadline_) {
        progress_seen_ = response_bytes_sent_;
        response_deadline_ = Clock::now() + connection_->limits().write_timeout;
    }
    connection_->set_write_deadline(*response_deadline_);
}

void Session::watch_idleness() {
    // Only a connection without a stream counts as idle; frames that open
    // none (PING, SETTINGS) do not keep it alive.
    if (streams_.empty()) {
        if (!idle_) connection_->set_deadline(Clock::now() + connection_->limits().idle_timeout);
        idle_ = true;
    } else if (idle_) {
        idle_ = false;
        connection_->clear_deadline();
    }
}

asio::awaitable<void> Session::writer() {
    auto self = shared_from_this();
    ByteStream& stream = *connection_->stream();
    std::string out;
    while (true) {
        while (out.size() < kWriteChunk) {
            const std::uint8_t* data = nullptr;
            ssize_t n = nghttp2_session_mem_send(session_, &data);
            if (n <= 0) break;
            out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
        if (!out.empty()) {
            const bool written = co_await write_all(*connection_, asio::buffer(out));
            out.clear();
            if (!written) break;
            continue;
        }
        if (ended_) break;
        if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) break;
        watch_response_progress();
        if (!wake_pending_) {
            error_code ec;
            wake_.expires_at(Clock::time_point::max());
            co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        wake_pending_ = false;
    }
    // The session is done or the connection broke: stop the reader too.
    ended_ = true;
    stream.cancel();
}

void Session::goaway() {
    if (session_ == nullptr || ended_) return;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    wake();
}

void Session::abandon_streams() {
    for (auto& [id, stream] : streams_) {
        stream->closed = true;
        stop_rest(*stream);
        if (stream->handler_running) stream->cancel.emit(asio::cancellation_type::terminal);
        wake_body_waiter(*stream);
    }
    streams_.clear();
}

int Session::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Session*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto stream = std::make_shared<Stream>();
    stream->id = frame->hd.stream_id;
    stream->request.version = HttpVersion::http2;
    self->streams_[stream->id] = std::move(stream);
    self->watch_idleness();
    return 0;
}

int Session::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto* self = static_cast<Session*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Stream* stream = self->find(frame->hd.stream_id);
    if (stream == nullptr) return 0;
    stream->header_bytes += namelen + valuelen + 32;
    if (stream->header_bytes > kMaxHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
        stream->request.method = v;
    } else if (n == ":path") {
        stream->request.target = v;
    } else if (!n.starts_with(':')) {
        stream->request.headers.add(n, v);
    }
    return 0;
}

int Session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Session*>(user);
    auto it = self->streams_.find(frame->hd.stream_id);
    if (it == self->streams_.end()) return 0;
    auto stream = it->second;
    const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        if (end_stream) stream->body_ended = true;
        self->start_handler(stream);
    } else if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) && end_stream) {
        stream->body_ended = true;
        self->wake_body_waiter(*stream);
    }
    return 0;
}

int Session::on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                                std::size_t len, void* user) {
    auto* self = static_cast<Session*>(user);
    Stream* stream = self->find(stream_id);
    if (stream != nullptr) stream->received += len;
    if (stream == nullptr || stream->discard) {
        self->consume(stream_id, len);
        return 0;
    }
    if (stream->reading) {
        // The handler's read is under way: the bytes are gathered here on
        // the connection's side and handed over once, when the body is
        // whole; it is woken before that only to refuse the body.
        self->consume(stream_id, len);
        if (stream->body.size() + len > stream->read_limit) {
            stream->too_large = true;
            stream->discard = true;
            self->drop_body(*stream);
            self->wake_body_waiter(*stream);
            return 0;
        }
    }
    stream->body.append(reinterpret_cast<const char*>(data), len);
    return 0;
}

int Session::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Session*>(user);
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0 ||
        nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id) != 0)
        return 0;
    // The response is complete while the client is still sending its body.
    // A declared rest of bounded length is let through and dropped; a long
    // or unknown one is stopped.
    auto it = self->streams_.find(frame->hd.stream_id);
    const auto declared = it != self->streams_.end() ? it->second->declared_length : std::nullopt;
    if (!declared || *declared < it->second->received || *declared - it->second->received > kTolerableRest) {
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    } else {
        self->take_rest(it->second);
    }
    return 0;
}

int Session::on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
    auto* self = static_cast<Session*>(user);
    auto it = self->streams_.find(stream_id);
    if (it == self->streams_.end()) return 0;
    auto stream = it->second;
    self->streams_.erase(it);
    stream->closed = true;
    stop_rest(*stream);
    // Bytes that arrived but were never read still count against the
    // connection window.
    if (!stream->reading && !stream->body.empty())
        nghttp2_session_consume_connection(self->session_, stream->body.size());
    stream->body.clear();
    if (stream->handler_running) stream->cancel.emit(asio::cancellation_type::terminal);
    self->wake_body_waiter(*stream);
    self->watch_idleness();
    return 0;
}

ssize_t Session::read_response(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                               std::uint32_t* data_flags, nghttp2_data_source* source, void* user) {
    auto* stream = static_cast<Stream*>(source->ptr);
    std::size_t n = std::min(length, stream->response_body.size() - stream->response_offset);
    std::memcpy(buf, stream->response_body.data() + stream->response_offset, n);
    stream->response_offset += n;
    static_cast<Session*>(user)->response_bytes_sent_ += n;
    if (stream->response_offset == stream->response_body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
}

void Session::start_handler(const std::shared_ptr<Stream>& stream) {
    stream->head = stream->request.method == "HEAD";
    stream->declared_length = declared_length(stream->request.headers);
    stream->handler_running = true;
    // The task's own last steps still use the stream's cancellation signal
    // after the handler has returned, so the completion, which is let go
    // only after those steps, keeps the stream alive.
    asio::co_spawn(strand(), run_handler(shared_from_this(), stream),
                   asio::bind_cancellation_slot(stream->cancel.slot(), [stream](std::exception_ptr) {}));
}

void Session::take_rest(const std::shared_ptr<Stream>& stream) {
    stream->rest_timer = std::make_unique<asio::steady_timer>(strand(), kRestTimeout);
    stream->rest_timer->async_wait([self = shared_from_this(), stream](error_code ec) {
        if (ec || stream->closed || self->ended_ || self->session_ == nullptr) return;
        nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
        self->wake();
    });
}

asio::awaitable<void> Session::run_handler(std::shared_ptr<Session> self, std::shared_ptr<Stream> stream) {
    // The request lives in this task, not in the stream: its body source
    // refers back to the stream and the session, and must go when the
    // handler is done, whatever the handler did with it.
    HttpRequest request = std::move(stream->request);
    request.peer = self->connection_->peer();
    auto body = std::make_shared<Http2Body>(self, stream);
    request.body = body;
    HttpResponse response = co_await call_handler(self->connection_->handler(), request);
    request.body.reset();
    body->close();
    stream->handler_running = false;
    // Bytes nobody will read are handed back to flow control.
    stream->discard = true;
    self->drop_body(*stream);
    if (stream->closed || self->ended_) co_return;
    self->respond(*stream, std::move(response));
    self->wake();
}

void Session::respond(Stream& stream, HttpResponse response) {
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(response.status));
    for (const auto& [name, value] : response.headers) {
        // Connection-specific fields have no place in HTTP/2.
        if (name == "content-length" || name == "transfer-encoding" || name == "connection" ||
            name == "keep-alive" || name == "upgrade" || name == "proxy-connection")
            continue;
        fields.emplace_back(name, value);
    }
    if (!response.headers.contains("date")) fields.emplace_back("date", http_date_now());
    const bool bodiless = has_no_body(response.status);
    if (!bodiless) fields.emplace_back("content-length", std::to_string(response.body.size()));
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (auto& [name, value] : fields) {
        nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                       name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    const bool with_body = !stream.head && !bodiless && !response.body.empty();
    if (with_body) {
        stream.response_body = std::move(response.body);
        provider.source.ptr = &stream;
        provider.read_callback = read_response;
    }
    nghttp2_submit_response(session_, stream.id, nva.data(), nva.size(), with_body ? &provider : nullptr);
}

asio::awaitable<BodyRead> Http2Body::read(std::size_t limit, Clock::duration timeout) {
    if (!active_ || read_) co_return BodyRead{};
    read_ = true;
    Stream& stream = *stream_;
    // However the read ends, even by its task being dropped, later bytes no
    // longer count as the handler's and nothing points at its timer. Bytes
    // gathered for a read that is gone were consumed already: they are
    // dropped, never counted twice.
    struct Reading {
        Stream& stream;
        ~Reading() {
            if (stream.reading) {
                stream.discard = true;
                stream.body.clear();
            }
            stream.reading = false;
            stream.body_waiter = nullptr;
        }
    };
    auto stop = [&](BodyStatus status) {
        stream.discard = true;
        session_->drop_body(stream);
        return BodyRead{status, {}};
    };
    if (stream.declared_length && *stream.declared_length > limit) co_return stop(BodyStatus::too_large);
    if (stream.body.size() > limit) co_return stop(BodyStatus::too_large);
    // What has arrived becomes the handler's; from here on bytes are
    // gathered as they arrive, into one buffer of the declared size.
    Reading reading{stream};
    session_->consume(stream.id, stream.body.size());
    session_->wake_if_due();
    stream.reading = true;
    stream.read_limit = limit;
    if (stream.declared_length && stream.body.capacity() < *stream.declared_length) {
        std::string gathered = session_->connection().body_buffer(*stream.declared_length);
        gathered.append(stream.body);
        stream.body = std::move(gathered);
    }
    const auto deadline = Clock::now() + timeout;
    asio::steady_timer waiter(session_->strand());
    while (true) {
        if (stream.too_large) co_return stop(BodyStatus::too_large);
        // A stream reset after its body ended has lost what it sent: the
        // request is abandoned, not answered with an empty body.
        if (stream.closed || session_->ended()) co_return stop(BodyStatus::failed);
        if (stream.body_ended) co_return BodyRead{BodyStatus::complete, std::exchange(stream.body, {})};
        if (Clock::now() >= deadline) co_return stop(BodyStatus::timed_out);
        waiter.expires_at(deadline);
        stream.body_waiter = &waiter;
        error_code ec;
        co_await waiter.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        stream.body_waiter = nullptr;
    }
}

void Http2Body::give_back(std::string buffer) {
    asio::dispatch(session_->strand(), [session = session_, buffer = std::move(buffer)]() mutable {
        session->connection().keep_body_buffer(std::move(buffer));
    });
}

}  // namespace

asio::awaitable<void> serve_http2(std::shared_ptr<Connection> connection, std::string initial) {
    auto session = std::make_shared<Session>(connection);
    if (session->start(initial)) {
        DrainAction drain_action(*connection, [session] { session->goaway(); });
        co_await (session->reader() && session->writer());
    }
    session->abandon_streams();
    co_await close_connection(*connection);
}

}  // namespace tw::http_detail
