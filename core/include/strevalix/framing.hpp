// Control-stream framing: each message is a 2-byte little-endian body length
// followed by the body. Works over any Boost.Asio byte stream (a QUIC
// `quic::Stream`, a TCP or local socket, a test stream).
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "strevalix/error.hpp"

namespace strevalix {

// Largest body a frame can carry (the width of the length field).
inline constexpr std::size_t kMaxControlBody = 65'535;

namespace detail {
IoError framing_read_error(const boost::system::error_code& ec);
IoError framing_write_error(const boost::system::error_code& ec);
}  // namespace detail

// Reads one framed message and returns its body (exactly N bytes). A stream
// that ends before the length or the whole body, or a read failure, yields an
// I/O error ("stream finished early" / "read failed: ..."); bytes already read
// are discarded. No time limit of its own.
template <class AsyncReadStream>
boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read_msg(AsyncReadStream& stream) {
    std::array<std::uint8_t, 2> len_bytes{};
    boost::system::error_code ec;
    co_await boost::asio::async_read(stream, boost::asio::buffer(len_bytes),
                                     boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return fail(StrevalixError::io(detail::framing_read_error(ec)));
    const std::size_t n = std::size_t{len_bytes[0]} | (std::size_t{len_bytes[1]} << 8);
    std::vector<std::uint8_t> body(n, 0);
    if (n != 0) {
        co_await boost::asio::async_read(
            stream, boost::asio::buffer(body),
            boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        if (ec) co_return fail(StrevalixError::io(detail::framing_read_error(ec)));
    }
    co_return body;
}

// Writes one framed message (length and body as one contiguous write-all).
// A body longer than 65,535 bytes is refused with InvalidArg and nothing is
// written; a write failure yields an I/O error ("write failed: ...").
template <class AsyncWriteStream>
boost::asio::awaitable<Result<void>> write_msg(AsyncWriteStream& stream,
                                               std::span<const std::uint8_t> body) {
    if (body.size() > kMaxControlBody) {
        co_return fail(StrevalixError::invalid_arg("control message body longer than 65535 bytes"));
    }
    std::vector<std::uint8_t> frame(body.size() + 2);
    frame[0] = static_cast<std::uint8_t>(body.size() & 0xff);
    frame[1] = static_cast<std::uint8_t>(body.size() >> 8);
    std::copy(body.begin(), body.end(), frame.begin() + 2);
    boost::system::error_code ec;
    co_await boost::asio::async_write(stream, boost::asio::buffer(frame),
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return fail(StrevalixError::io(detail::framing_write_error(ec)));
    co_return Result<void>{};
}

}  // namespace strevalix
