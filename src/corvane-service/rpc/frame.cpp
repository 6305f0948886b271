/*
 * Cuts a connection's byte stream into frames inside one vector, whose unread bytes lie between
 * begin_ and end_. Input goes through prepare and commit; next then finds a frame and consume
 * steps past it. The payload is a view into the vector, so it must be finished with before the
 * bytes are moved or reallocated.
 */
#include "corvane-service/rpc/frame.hpp"

#include <algorithm>

namespace corvane::service::rpc {

std::span<std::uint8_t> FrameBuffer::prepare(std::size_t n) {
  if (begin_ == end_) begin_ = end_ = 0;
  if (data_.size() - end_ < n) {
    // Move the unread bytes to the front before growing.
    if (begin_ > 0) {
      std::memmove(data_.data(), data_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (data_.size() - end_ < n) {
      // Grown as growth_for() says: to what is asked, or twice its capacity.
      if (end_ + n > data_.capacity()) data_.reserve(std::max(end_ + n, 2 * data_.capacity()));
      data_.resize(end_ + n);
    }
  }
  // The span can be longer than n, so commit takes the count actually written.
  return {data_.data() + end_, data_.size() - end_};
}

std::size_t FrameBuffer::growth_for(std::size_t n) const noexcept {
  const std::size_t end = begin_ == end_ ? 0 : end_;
  if (data_.size() - end >= n) return 0;
  // Counts unread bytes only, since prepare moves them to the front first. With capacity and size
  // 100, 60 unread from the start and n 50, 110 are needed and the growth is 100.
  const std::size_t needed = buffered() + n;
  return needed <= data_.capacity() ? 0 : std::max(needed, 2 * data_.capacity()) - data_.capacity();
}

FrameBuffer::State FrameBuffer::next() {
  if (buffered() < kFrameHeaderSize) return State::NeedMore;
  const std::uint32_t len = read_frame_length(data_.data() + begin_);
  // Tested before the payload's arrival, so an oversized length is refused on its header alone.
  if (len > kMaxFramePayload) return State::TooLarge;
  if (buffered() - kFrameHeaderSize < len) return State::NeedMore;
  current_ = {data_.data() + begin_ + kFrameHeaderSize, len};
  return State::Frame;
}

std::optional<std::size_t> FrameBuffer::incomplete_frame_size() const noexcept {
  if (buffered() < kFrameHeaderSize) return std::nullopt;
  const std::uint32_t len = read_frame_length(data_.data() + begin_);
  if (len > kMaxFramePayload || buffered() - kFrameHeaderSize >= len) return std::nullopt;
  return kFrameHeaderSize + std::size_t{len};
}

void FrameBuffer::reserve(std::size_t n) {
  if (begin_ > 0) {
    std::memmove(data_.data(), data_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  data_.reserve(n);
}

void FrameBuffer::shrink(std::size_t keep) {
  if (data_.capacity() <= keep) return;
  std::vector<std::uint8_t> unread(data_.begin() + static_cast<std::ptrdiff_t>(begin_),
                                   data_.begin() + static_cast<std::ptrdiff_t>(end_));
  // Moving in the new vector releases the old allocation; clearing or resizing would keep its
  // capacity.
  data_ = std::move(unread);
  begin_ = 0;
  end_ = data_.size();
}

void FrameBuffer::consume() noexcept {
  // Relies on current_ from next; without a found frame this would still skip a header's 4 bytes.
  begin_ += kFrameHeaderSize + current_.size();
  current_ = {};
}

}  // namespace corvane::service::rpc
