#pragma once

// The typed RPC's frame: a 4-byte big-endian payload length, then exactly
// that many bytes holding one envelope. Payloads of up to 8 MiB are allowed
// in either direction, exactly 8 MiB included; a larger length field is a
// framing error whatever follows it.

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "corvane-core/encoding/api.hpp"

namespace corvane::service::rpc {

inline constexpr std::size_t kFrameHeaderSize = 4;
inline constexpr std::uint32_t kMaxFramePayload = 8u * 1024 * 1024;  // 8,388,608 bytes

[[nodiscard]] inline std::uint32_t read_frame_length(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

inline void write_frame_length(std::uint8_t* p, std::uint32_t n) noexcept {
  p[0] = static_cast<std::uint8_t>(n >> 24);
  p[1] = static_cast<std::uint8_t>(n >> 16);
  p[2] = static_cast<std::uint8_t>(n >> 8);
  p[3] = static_cast<std::uint8_t>(n);
}

// Appends one frame holding `v`, whose payload takes `n` bytes
// (compact_size); false (and nothing appended) when `n` exceeds the limit.
template <class T>
[[nodiscard]] bool append_frame(std::vector<std::uint8_t>& out, const T& v, std::size_t n) {
  if (n > kMaxFramePayload) return false;
  const std::size_t start = out.size();
  out.resize(start + kFrameHeaderSize);
  write_frame_length(out.data() + start, static_cast<std::uint32_t>(n));
  core::encoding::compact::Writer w(out);
  core::encoding::Codec<T>::encode(w, v);
  return true;
}

// The same, measuring the payload first.
template <class T>
[[nodiscard]] bool append_frame(std::vector<std::uint8_t>& out, const T& v) {
  return append_frame(out, v, core::encoding::compact_size(v));
}

// Incoming bytes of one connection, cut into frames. Memory grows only as
// bytes arrive: a length field never reserves anything.
class FrameBuffer {
 public:
  enum class State { NeedMore, Frame, TooLarge };

  // Room for at least `n` more bytes at the end; the caller writes into
  // the span answered and then commits what it wrote.
  [[nodiscard]] std::span<std::uint8_t> prepare(std::size_t n);
  void commit(std::size_t n) noexcept { end_ += n; }

  // Looks at the buffered bytes: a whole frame (its payload in payload()),
  // too little yet, or a length field above the limit.
  [[nodiscard]] State next();
  [[nodiscard]] std::span<const std::uint8_t> payload() const noexcept { return current_; }
  // Drops the frame that next() found.
  void consume() noexcept;

  [[nodiscard]] std::size_t buffered() const noexcept { return end_ - begin_; }
  // The buffered bytes, header and payload, of the frame being read.
  [[nodiscard]] std::span<const std::uint8_t> unread() const noexcept {
    return {data_.data() + begin_, end_ - begin_};
  }
  // Drops the first `n` buffered bytes (at most buffered()): part of a frame
  // that is not taken. Not while a frame found by next() is in use.
  void drop(std::size_t n) noexcept { begin_ += n; }
  // The bytes the buffer holds, read or not.
  [[nodiscard]] std::size_t capacity() const noexcept { return data_.capacity(); }
  // What prepare(n) would add to the buffer's capacity.
  [[nodiscard]] std::size_t growth_for(std::size_t n) const noexcept;

  // The whole size (header included) of the frame whose header is buffered
  // and whose payload is not yet all there; none otherwise.
  [[nodiscard]] std::optional<std::size_t> incomplete_frame_size() const noexcept;

  // Makes room for `n` bytes in all, unread bytes included, at once: a frame
  // of known size is read without the buffer growing step by step.
  void reserve(std::size_t n);

  // Gives back a buffer that grew past `keep` bytes, keeping the unread
  // bytes in a new one. Not while a frame found by next() is in use.
  void shrink(std::size_t keep);

  // Frees the buffer's memory when it holds no unread bytes.
  void release_if_empty() {
    if (buffered() == 0) {
      data_ = std::vector<std::uint8_t>();
      begin_ = end_ = 0;
    }
  }

 private:
  std::vector<std::uint8_t> data_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::span<const std::uint8_t> current_;
};

}  // namespace corvane::service::rpc
