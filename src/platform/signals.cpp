#include "platform/signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tw {

namespace {

// The handler only writes the signal number into this pipe; the waiting
// task reads it.
int g_pipe[2] = {-1, -1};

void on_termination_signal(int signal_number) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal_number);
    [[maybe_unused]] ssize_t written = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

void restore_default_actions() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

void ignore_broken_pipe_signal() { ::signal(SIGPIPE, SIG_IGN); }

Result<TerminationSignals> TerminationSignals::install() {
    static std::once_flag once;
    static int pipe_error = 0;
    std::call_once(once, [] {
        if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) pipe_error = errno;
    });
    if (pipe_error != 0) return fail(system_error_text(pipe_error));
    // Forget signals caught by an earlier installation.
    unsigned char stale[64];
    while (::read(g_pipe[0], stale, sizeof stale) > 0) {
    }
    struct sigaction action {};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    // The kernel puts the default action back as it delivers the signal, so
    // a second one of the same kind is never caught.
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    if (::sigaction(SIGINT, &action, nullptr) != 0 || ::sigaction(SIGTERM, &action, nullptr) != 0) {
        const int err = errno;
        restore_default_actions();
        return fail(system_error_text(err));
    }
    return TerminationSignals();
}

boost::asio::awaitable<int> TerminationSignals::wait() const {
    const int fd = ::dup(g_pipe[0]);
    if (fd < 0) throw std::system_error(errno, std::generic_category());
    boost::asio::posix::stream_descriptor pipe(co_await boost::asio::this_coro::executor, fd);
    unsigned char byte = 0;
    co_await pipe.async_read_some(boost::asio::buffer(&byte, 1), boost::asio::use_awaitable);
    restore_default_actions();
    co_return byte;
}

}  // namespace tw
