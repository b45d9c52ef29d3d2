#include "relay/network.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace tw::relay {

void send_datagrams(int fd, mmsghdr* messages, std::size_t count) {
    for (std::size_t sent = 0; sent < count;) {
        const int n = ::sendmmsg(fd, messages + sent, static_cast<unsigned>(count - sent), MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            break;
        } else {
            ++sent;
        }
    }
}

NetworkThreads::NetworkThreads(unsigned count) {
    for (unsigned i = 0; i < std::max(count, 1u); ++i) {
        // One thread runs each context, which its scheduler can count on.
        contexts_.push_back(std::make_unique<Context>());
        guards_.push_back(boost::asio::make_work_guard(*contexts_.back()));
    }
}

NetworkThreads::~NetworkThreads() { stop(); }

Result<void> NetworkThreads::start() {
    try {
        for (auto& context : contexts_) threads_.emplace_back([&context] { context->run(); });
    } catch (const std::system_error& e) {
        stop();
        return fail(std::string("A network thread could not start: ") + e.what());
    }
    return {};
}

void NetworkThreads::stop() {
    for (auto& context : contexts_) context->stop();
    join_and_drop();
}

void NetworkThreads::finish() {
    for (auto& guard : guards_) guard.reset();
    join_and_drop();
}

// A dropped handler may hold the last reference to something with sockets
// on another context: every context is shut down before any is destroyed.
void NetworkThreads::join_and_drop() {
    for (auto& thread : threads_) thread.join();
    threads_.clear();
    for (auto& context : contexts_) context->shutdown();
}

}  // namespace tw::relay
