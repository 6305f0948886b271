#pragma once

// Length-delimited frames: a 4-byte big-endian payload length, then the
// payload, at most kMaxFrame bytes. Used by the registry client; the typed
// RPC listener speaks the same framing.

#include <cstdint>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <tl/expected.hpp>

namespace corvane::integration::net {

inline constexpr std::size_t kMaxFrame = 8 * 1024 * 1024;

// A frame over kMaxFrame is refused before anything is sent.
boost::asio::awaitable<tl::expected<void, boost::system::error_code>> write_frame(
    boost::asio::ip::tcp::socket& socket, std::span<const std::uint8_t> payload);

// One frame's payload. A length over kMaxFrame fails (FrameTooLarge) before
// any memory is taken for it, and memory is taken only as its bytes arrive;
// the end of the stream before a whole frame is the stream's end-of-file
// error.
boost::asio::awaitable<tl::expected<std::vector<std::uint8_t>, boost::system::error_code>> read_frame(
    boost::asio::ip::tcp::socket& socket);

}  // namespace corvane::integration::net
