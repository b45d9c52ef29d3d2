#pragma once
// The transports an accepted connection's bytes travel over: plain TCP, or
// TLS that holds no TLS state until the client's first record (its
// ClientHello) has arrived whole, so that a client that sends part of it and
// stalls costs a socket, not a TLS session and its buffers.

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "edge/http_stream.hpp"

namespace tw::http_detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A TLS transport's steps before it carries bytes.
class TlsTransport : public ByteStream::Transport {
public:
    // Waits, without reading, until the first record is in the socket's
    // receive buffer; false when the connection ended or was cancelled.
    virtual asio::awaitable<bool> await_client_hello() = 0;
    // The server side of the handshake; the transport carries bytes once it
    // succeeded, with its protocol in `alpn()`.
    virtual asio::awaitable<boost::system::error_code> handshake() = 0;
};

std::unique_ptr<ByteStream::Transport> make_tcp_transport(tcp::socket socket);
// `context` must outlive the transport.
std::unique_ptr<TlsTransport> make_tls_transport(tcp::socket socket, asio::ssl::context& context);

}  // namespace tw::http_detail
