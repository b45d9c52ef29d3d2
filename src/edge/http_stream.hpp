#pragma once
// One byte stream type for plain TCP and TLS connections alike. The protocol
// code (HTTP/1.1, HTTP/2, WebSocket) is written and compiled once against
// this type instead of once per transport; the transports sit behind a small
// virtual interface.

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

namespace tw {

// Up to 16 buffers of a write, in order; a longer sequence is written in
// several calls.
struct ConstBufferList {
    std::array<boost::asio::const_buffer, 16> items{};
    std::size_t count = 0;
    const boost::asio::const_buffer* begin() const { return items.data(); }
    const boost::asio::const_buffer* end() const { return items.data() + count; }
};

class ByteStream {
public:
    using executor_type = boost::asio::any_io_executor;
    using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

    class Transport {
    public:
        virtual ~Transport() = default;
        virtual executor_type get_executor() = 0;
        virtual void read_some(boost::asio::mutable_buffer buffer, IoHandler handler) = 0;
        virtual void write_some(ConstBufferList buffers, IoHandler handler) = 0;
        // Writes what the socket takes at once, without waiting, and says
        // how much that was; would_block when it takes nothing. Only while
        // no other write is under way. A transport that cannot write
        // without waiting (TLS) takes nothing.
        virtual std::size_t write_now(std::span<const boost::asio::const_buffer> buffers,
                                      boost::system::error_code& ec) {
            (void)buffers;
            ec = boost::asio::error::would_block;
            return 0;
        }
        // Reads what is at hand without waiting and says how much that was;
        // would_block when nothing is. Only while no other read is under
        // way. Over TLS that is records already received whole, decrypted
        // without touching the socket; a transport that cannot read without
        // waiting takes nothing. Its failures are left for the next read to
        // report.
        virtual std::size_t read_now(boost::asio::mutable_buffer buffer, boost::system::error_code& ec) {
            (void)buffer;
            ec = boost::asio::error::would_block;
            return 0;
        }
        // Ends the sending side in order: TLS close_notify, then FIN. Does
        // not wait for the peer; never throws.
        virtual boost::asio::awaitable<void> finish() = 0;
        // Fails every pending operation at once; the stream stays open.
        virtual void cancel() = 0;
        // Closes at once.
        virtual void close() = 0;
        // The ALPN protocol the TLS handshake chose; empty otherwise.
        virtual std::string_view alpn() const = 0;
    };

    explicit ByteStream(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}

    executor_type get_executor() { return transport_->get_executor(); }

    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        boost::asio::mutable_buffer first;
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            first = *it;
            if (first.size() != 0) break;
        }
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [](auto handler, Transport* transport, boost::asio::mutable_buffer buffer) {
                transport->read_some(buffer, std::move(handler));
            },
            token, transport_.get(), first);
    }

    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        ConstBufferList list;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers) && list.count < list.items.size(); ++it) {
            boost::asio::const_buffer b(*it);
            if (b.size() != 0) list.items[list.count++] = b;
        }
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [](auto handler, Transport* transport, ConstBufferList list) {
                transport->write_some(list, std::move(handler));
            },
            token, transport_.get(), list);
    }

    std::size_t write_now(std::span<const boost::asio::const_buffer> buffers, boost::system::error_code& ec) {
        return transport_->write_now(buffers, ec);
    }

    std::size_t read_now(boost::asio::mutable_buffer buffer, boost::system::error_code& ec) {
        return transport_->read_now(buffer, ec);
    }

    boost::asio::awaitable<void> finish() { return transport_->finish(); }

    void cancel() { transport_->cancel(); }
    void close() { transport_->close(); }
    std::string_view alpn() const { return transport_->alpn(); }

private:
    std::unique_ptr<Transport> transport_;
};

}  // namespace tw
