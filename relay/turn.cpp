#include "relay/turn.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "relay/turn_impl.hpp"
#include "relay/turn_shard.hpp"

namespace tw::relay {
namespace {

// A listener's receive buffer: every client of its thread sends into it, so
// it must hold their bursts while the thread relays (the kernel may grant
// less).
constexpr int kListenerBuffer = 4 << 20;

error_code last_error() { return {errno, boost::system::system_category()}; }

// One more socket of the listeners' group on `at`, with a receive buffer for
// bursts.
Result<void> join_udp_listener(udp::socket& socket, const udp::endpoint& at) {
    error_code ec;
    socket.open(udp::v4(), ec);
    const int on = 1;
    if (!ec && ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) ec = last_error();
    if (!ec) socket.set_option(asio::socket_base::receive_buffer_size(kListenerBuffer), ec);
    if (!ec) socket.bind(at, ec);
    if (ec) {
        error_code ignored;
        socket.close(ignored);
        return fail(ec.message());
    }
    return {};
}

}  // namespace

Result<void> TurnServer::Impl::start() {
    error_code ec;
    const auto at = udp_.local_endpoint(ec);
    if (ec) return fail(ec.message());
    for (unsigned i = 0; i < threads_.size(); ++i) {
        udp::socket* listener = &udp_;
        if (i > 0) {
            listeners_.push_back(std::make_unique<udp::socket>(threads_.io(i)));
            if (auto joined = join_udp_listener(*listeners_.back(), at); !joined) return joined;
            listener = listeners_.back().get();
        }
        shards_.push_back(std::make_unique<Shard>(*this, i, threads_.io(i), *listener, threads_.size()));
    }
    for (auto& shard : shards_) shard->start();
    accept_tcp();
    if (tls_.is_open()) accept_tls();
    return {};
}

void TurnServer::Impl::release_all() {
    for (auto& shard : shards_) shard->release_all();
}

TurnServer::TurnServer(NetworkThreads& threads, TurnSettings settings, udp::socket& udp_listener,
                       tcp::acceptor& tcp_listener, tcp::acceptor& tls_listener, asio::ssl::context& tls_context)
    : impl_(std::make_shared<Impl>(threads, std::move(settings), udp_listener, tcp_listener, tls_listener,
                                   tls_context)) {}

// The relay stops its network threads before it lets the server go.
TurnServer::~TurnServer() { impl_->release_all(); }

Result<void> TurnServer::start() { return impl_->start(); }

Allocator& TurnServer::allocator() { return impl_->allocator(); }

TokenBucket& TurnServer::total_limiter() { return impl_->total(); }

Result<void> open_udp_listener(udp::socket& socket, const udp::endpoint& at) {
    // The other threads' listeners join this one on the same port, which any
    // socket that allows it could do as well: the port must be free of
    // every other socket first, whatever it allows.
    udp::socket probe(socket.get_executor());
    error_code ec;
    probe.open(udp::v4(), ec);
    if (!ec) probe.bind(at, ec);
    if (ec) return fail(ec.message());
    probe.close(ec);
    return join_udp_listener(socket, at);
}

}  // namespace tw::relay
