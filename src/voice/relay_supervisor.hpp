#pragma once
// The task that owns the running relay, and the loop that carries SFU
// requests to it one at a time over its standard input and output.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/error.hpp"
#include "platform/child_process.hpp"
#include "server/tables.hpp"

namespace tw {

// A request line, newline included, is at most this long; a reply line too.
inline constexpr std::size_t kMaxSfuRequestLine = 240000;
inline constexpr std::size_t kMaxSfuReplyLine = 250000;
// How long one request may take, writing and reading included, before the
// relay counts as stuck.
inline constexpr std::chrono::steady_clock::duration kSfuExchangeDeadline = std::chrono::seconds(6);

// Lines from the relay's standard output. Bytes read past one line are kept
// for the next.
class RelayLineReader {
public:
    explicit RelayLineReader(boost::asio::posix::stream_descriptor pipe) : pipe_(std::move(pipe)) {}

    struct Line {
        enum class Kind { line, closed, failed };
        Kind kind;
        // The line without its newline, or the read error's text.
        std::string text;
    };
    // `closed` when the output ended before any byte of a line, or when the
    // line with its newline would be longer than `limit`.
    boost::asio::awaitable<Line> read_line(std::size_t limit);

private:
    boost::asio::posix::stream_descriptor pipe_;
    std::string buffer_;
};

// The request loop's end of the SFU queue with the shared availability flag.
struct SfuReceiver {
    std::shared_ptr<BoundedQueue<SfuRequest>> queue;
    std::shared_ptr<std::atomic<bool>> available;
};

struct NewSfuChannel {
    SfuChannel channel;
    SfuReceiver receiver;
};
NewSfuChannel new_sfu_channel(bool initial);

// Sends the queued requests in order, one in flight, until the queue's
// senders are gone, the flag is cleared or the relay fails an exchange;
// then clears the flag, closes the queue and lets go of both pipes.
boost::asio::awaitable<void> sfu_request_loop(SfuReceiver receiver, boost::asio::posix::stream_descriptor input,
                                              RelayLineReader output,
                                              std::chrono::steady_clock::duration deadline = kSfuExchangeDeadline);

// Owns the relay until it ends (or, with the SFU, until the request loop
// gives up on it); then marks the relay unavailable, says so once and kills
// what is left of it. Must run on a strand.
boost::asio::awaitable<void> relay_supervisor(ChildProcess child, std::optional<SfuReceiver> receiver,
                                              boost::asio::posix::stream_descriptor input, RelayLineReader output,
                                              std::shared_ptr<RelayHandle> handle);

}  // namespace tw
