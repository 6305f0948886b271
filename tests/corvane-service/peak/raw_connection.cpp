/*
 * Speaks to a server on the loopback interface through a blocking socket, moving bytes straight
 * between the kernel and memory the caller supplies. A reply is read in a loop that asks, after
 * each receive, whether the bytes so far reveal the full length, then receives until that length
 * is reached. The unread part of a reply stays in the socket, so a caller that takes only its
 * beginning must continue with the same buffer. Failures after construction come back as false,
 * with no distinction between a timeout, a closed peer and a full buffer.
 */
#include "raw_connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace corvane::service::peak {

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// The value of the Content-Length field of an HTTP head (whose lines end in
// "\r\n"), or none.
std::optional<std::size_t> content_length(std::string_view head) noexcept {
  // Starting with the line break ties the match to the start of a field, so "X-Content-Length:" is
  // passed over. It is in lower case because the head's characters are lowered before comparing.
  constexpr std::string_view kName = "\r\ncontent-length:";
  for (std::size_t at = 0; at + kName.size() <= head.size(); ++at) {
    std::size_t i = 0;
    while (i < kName.size() && lower(head[at + i]) == kName[i]) ++i;
    if (i != kName.size()) continue;
    std::size_t p = at + kName.size();
    while (p < head.size() && head[p] == ' ') ++p;
    std::size_t value = 0;
    bool digits = false;
    for (; p < head.size() && head[p] >= '0' && head[p] <= '9'; ++p) {
      value = value * 10 + static_cast<std::size_t>(head[p] - '0');
      digits = true;
    }
    return digits ? std::optional<std::size_t>(value) : std::nullopt;
  }
  return std::nullopt;
}

// The length of the whole answer once `bytes` hold enough to know it;
// `seen` bytes of them were looked at before.
std::optional<std::size_t> answer_length(Framing framing, std::string_view bytes, std::size_t seen) noexcept {
  switch (framing) {
    case Framing::Http: {
      // The blank line may straddle two receives, so the search backs up by its length: with 100
      // bytes seen, it resumes at 96.
      const auto end = bytes.find(kHeadEnd, seen < kHeadEnd.size() ? 0 : seen - kHeadEnd.size());
      if (end == std::string_view::npos) return std::nullopt;
      const std::size_t body_at = end + kHeadEnd.size();
      // Without a length field, the answer ends with its head.
      return body_at + content_length(bytes.substr(0, body_at)).value_or(0);
    }
    case Framing::Line: {
      // A single byte cannot straddle two receives, so the bytes already seen are skipped.
      const auto nl = bytes.find('\n', seen);
      if (nl == std::string_view::npos) return std::nullopt;
      return nl + 1;
    }
    case Framing::Frame: {
      if (bytes.size() < 4) return std::nullopt;
      // Read as unsigned, since a negative char would sign-extend and spoil the sum. Bytes 0, 0,
      // 1, 2 give 258, hence an answer of 262 bytes.
      const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
      const std::size_t n = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
      return 4 + n;
    }
  }
  return std::nullopt;
}

}  // namespace

AnswerBuffer::AnswerBuffer(std::size_t capacity) : capacity_(capacity) {
  void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw std::runtime_error("mmap");
  data_ = static_cast<char*>(p);
}

AnswerBuffer::~AnswerBuffer() { ::munmap(data_, capacity_); }

RawConnection::RawConnection(std::uint16_t port, int receive_buffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket");
  // Before the connection is made: the window it offers is sized by it.
  if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // When this expires, the blocked call returns -1 with an error other than EINTR, which ends the
  // loops below.
  const timeval minute{60, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &minute, sizeof minute);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &minute, sizeof minute);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The destructor does not run for a constructor that throws, so the socket is closed here.
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    throw std::runtime_error("connect");
  }
}

RawConnection::~RawConnection() { ::close(fd_); }

bool RawConnection::send_all(std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    // With this flag, a peer that has closed yields an error instead of a SIGPIPE, which would end
    // the process by default.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RawConnection::read_answer(Framing framing, AnswerBuffer& into, bool go_on) noexcept {
  if (!go_on) into.size_ = 0;
  // Measured from 0 because bytes left by read_beginning have not been parsed yet; they may
  // already be the whole answer, and then nothing is received.
  std::optional<std::size_t> length = answer_length(framing, into.answer(), 0);
  while (!length || into.size_ < *length) {
    // Checked before receiving: a receive into no room would return 0 and look like a closed
    // connection.
    if (into.size_ == into.capacity_) return false;
    const ssize_t n = ::recv(fd_, into.data_ + into.size_, into.capacity_ - into.size_, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    const std::size_t seen = into.size_;
    into.size_ += static_cast<std::size_t>(n);
    if (!length) length = answer_length(framing, into.answer(), seen);
  }
  // One request is in flight at a time: nothing follows its answer.
  return into.size_ == *length;
}

bool RawConnection::read_beginning(AnswerBuffer& into) noexcept {
  into.size_ = 0;
  for (;;) {
    const ssize_t n = ::recv(fd_, into.data_, into.capacity_, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    into.size_ = static_cast<std::size_t>(n);
    return true;
  }
}

HttpHead http_head(std::string_view answer) noexcept {
  HttpHead head;
  const auto end = answer.find(kHeadEnd);
  if (end == std::string_view::npos) return head;
  head.body_at = end + kHeadEnd.size();
  // "HTTP/1.1 200 OK"
  constexpr std::size_t kStatusAt = 9;
  for (std::size_t p = kStatusAt; p < answer.size() && p < kStatusAt + 3; ++p) {
    // A non-digit gives status 0 but keeps the body's position.
    if (answer[p] < '0' || answer[p] > '9') return HttpHead{head.body_at, 0};
    head.status = head.status * 10 + static_cast<unsigned>(answer[p] - '0');
  }
  return head;
}

}  // namespace corvane::service::peak
