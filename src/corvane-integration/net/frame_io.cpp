/*
 * Writes and reads payloads over a TCP socket, each behind a 4-byte length. Both directions apply
 * the same size limit, and socket errors come back as values instead of exceptions.
 */
#include "corvane-integration/net/frame_io.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "corvane-integration/net/tcp_connect.hpp"

namespace corvane::integration::net {

namespace asio = boost::asio;

asio::awaitable<tl::expected<void, boost::system::error_code>> write_frame(asio::ip::tcp::socket& socket,
                                                                           std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxFrame) co_return tl::unexpected(make_error(NetError::FrameTooLarge));
  // Cannot truncate after the limit check. The high byte goes first: 258 bytes give the head 0, 0,
  // 1, 2.
  const auto n = static_cast<std::uint32_t>(payload.size());
  const std::array<std::uint8_t, 4> head{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                         static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  // The buffers only point at head and payload, so the caller's payload must stay alive until the
  // write completes.
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(payload.data(), payload.size())};
  boost::system::error_code ec;
  co_await asio::async_write(socket, buffers, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return tl::unexpected(ec);
  co_return tl::expected<void, boost::system::error_code>{};
}

asio::awaitable<tl::expected<std::vector<std::uint8_t>, boost::system::error_code>> read_frame(
    asio::ip::tcp::socket& socket) {
  std::array<std::uint8_t, 4> head{};
  boost::system::error_code ec;
  co_await asio::async_read(socket, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return tl::unexpected(ec);
  // Each byte is widened before its shift, as a promoted int could turn negative at 24 bits.
  const std::size_t n = (std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) | (std::size_t{head[2]} << 8) |
                        std::size_t{head[3]};
  // The head is already consumed here, so after this error the socket no longer stands at a frame
  // boundary.
  if (n > kMaxFrame) co_return tl::unexpected(make_error(NetError::FrameTooLarge));
  // The buffer grows as the bytes arrive: a length alone takes no memory.
  constexpr std::size_t kChunk = 64 * 1024;
  std::vector<std::uint8_t> payload;
  // A length of 0 skips the loop and gives an empty payload.
  while (payload.size() < n) {
    const std::size_t have = payload.size();
    // 150000 bytes arrive as 65536, 65536 and 18928. Resizing may move the storage, so data() is
    // taken afterwards.
    payload.resize(have + std::min(kChunk, n - have));
    co_await asio::async_read(socket, asio::buffer(payload.data() + have, payload.size() - have),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return tl::unexpected(ec);
  }
  co_return payload;
}

}  // namespace corvane::integration::net
