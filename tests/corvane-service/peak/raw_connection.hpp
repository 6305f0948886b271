#pragma once

// A client connection over a plain loopback socket that allocates nothing
// while it sends a request and reads its answer: the request's bytes are
// made beforehand and the answer is read into a buffer made beforehand, so
// that what the process allocates meanwhile is the server's alone.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvane::service::peak {

// How an answer ends: an HTTP/1.1 message with a Content-Length (or none,
// for an answer without a body), a line feed, or a typed RPC frame (a 4-byte
// big-endian length, then the payload).
enum class Framing { Http, Line, Frame };

// Room for one answer, of a fixed capacity, mapped from the system apart
// from the heap: it is not part of what the process allocates, and its
// pages are only taken as the answer fills them.
class AnswerBuffer {
 public:
  explicit AnswerBuffer(std::size_t capacity);
  ~AnswerBuffer();
  AnswerBuffer(const AnswerBuffer&) = delete;
  AnswerBuffer& operator=(const AnswerBuffer&) = delete;

  // The whole answer last read (its framing included).
  [[nodiscard]] std::string_view answer() const noexcept { return {data_, size_}; }

 private:
  friend class RawConnection;
  char* data_;
  std::size_t capacity_;
  std::size_t size_ = 0;
};

class RawConnection {
 public:
  // Connects to 127.0.0.1:`port`; throws when it cannot. Sends and reads
  // give up after a minute without progress. A `receive_buffer` other than
  // 0 keeps this side's buffer that small, so that the server's write of a
  // large answer waits for this client to read it.
  explicit RawConnection(std::uint16_t port, int receive_buffer = 0);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Sends every byte; false when the connection failed.
  [[nodiscard]] bool send_all(std::string_view bytes) noexcept;

  // Reads one whole answer into `into`; false when the connection ended or
  // failed first, or when the answer does not fit. `go_on`: the answer's
  // beginning is in `into` already (read_beginning), and the rest is read.
  [[nodiscard]] bool read_answer(Framing framing, AnswerBuffer& into, bool go_on = false) noexcept;

  // Reads the first bytes of an answer into `into`, at least one: its
  // server has begun to write it. False when the connection ended first.
  [[nodiscard]] bool read_beginning(AnswerBuffer& into) noexcept;

 private:
  int fd_ = -1;
};

// The end of the answer's head ("\r\n\r\n" included) and its status, for an
// answer read with Framing::Http.
struct HttpHead {
  std::size_t body_at = 0;
  unsigned status = 0;
};
[[nodiscard]] HttpHead http_head(std::string_view answer) noexcept;

}  // namespace corvane::service::peak
