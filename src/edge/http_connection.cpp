// One accepted connection: its deadlines, its kept body buffer, its wind-down,
// and the writes and closes both protocols share.

#include "edge/http_connection.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"

namespace tw::http_detail {

using boost::system::error_code;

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

}  // namespace tw::http_detail
