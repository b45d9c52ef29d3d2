#pragma once
// The relay's network threads: each runs an io_context of its own, so that
// what lives on one (an allocation with its client's connection, an SFU
// peer) is handled by that thread alone and its packets stay in order, while
// the threads together use the processors.

#include <sys/socket.h>

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/error.hpp"

namespace tw::relay {

// Sends `count` prepared datagrams on `fd`, as many per system call as the
// kernel takes. A datagram the kernel refuses is dropped, as a single send's
// would be, and the rest still go; with the socket's buffer full, all that
// are left are dropped.
void send_datagrams(int fd, mmsghdr* messages, std::size_t count);

class NetworkThreads {
public:
    explicit NetworkThreads(unsigned count);
    // Stops the threads if they still run.
    ~NetworkThreads();
    NetworkThreads(const NetworkThreads&) = delete;
    NetworkThreads& operator=(const NetworkThreads&) = delete;

    unsigned size() const { return static_cast<unsigned>(contexts_.size()); }
    boost::asio::io_context& io(unsigned index) { return *contexts_[index]; }
    // The thread for the next long-lived thing to place, in turn.
    unsigned next() { return next_++ % size(); }

    // Fails when a thread cannot be started; those already started are stopped.
    Result<void> start();
    // Stops every context at once, joins the threads and drops every
    // pending handler with what it holds. Sockets and timers of the
    // contexts may still be closed and destroyed afterwards.
    void stop();
    // Lets every context run out of work (closed sockets' and cancelled
    // timers' handlers still run), then does the same.
    void finish();

private:
    using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    // asio drops a context's pending handlers only from its shutdown, which
    // io_context keeps to itself.
    struct Context : boost::asio::io_context {
        Context() : boost::asio::io_context(1) {}
        using boost::asio::io_context::shutdown;
    };

    void join_and_drop();

    std::vector<std::unique_ptr<Context>> contexts_;
    std::vector<Guard> guards_;
    std::vector<std::thread> threads_;
    unsigned next_ = 0;
};

}  // namespace tw::relay
