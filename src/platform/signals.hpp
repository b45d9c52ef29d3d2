#pragma once
// The signals the server reacts to. SIGINT (Ctrl-C) and SIGTERM (what a
// service manager sends) both ask for a graceful shutdown; only the first
// one is caught, so a second one ends the process at once. SIGPIPE is
// ignored: a peer that went away is an ordinary write error.

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace tw {

void ignore_broken_pipe_signal();

class TerminationSignals {
public:
    // Catches SIGINT and SIGTERM from now on. Fails with the system's error
    // when the handlers cannot be installed.
    static Result<TerminationSignals> install();

    // Completes with the number of the first SIGINT or SIGTERM. When it
    // arrives both signals get their default action back.
    boost::asio::awaitable<int> wait() const;

private:
    TerminationSignals() = default;
};

}  // namespace tw
