#pragma once

// Guards over stored bytes handed out by the trees. A guard of a write
// transaction owns what keeps its bytes alive (a share of the page's buffer,
// or a private copy), so it stays readable after the tree handle, the
// iterator, the transaction and even the page itself are gone: buffers never
// change while shared. A guard of a read transaction may point straight into
// the file mapping instead; it must not outlive its transaction (the
// transaction and everything opened from it), and a use after that stops the
// process (see `page_store::PageImpl`).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "oskel/invariant.hpp"
#include "oskel/tree_store/page_store/base.hpp"
#include "oskel/tree_store/tree_layout.hpp"

namespace oskel::tree_store {

//! Read-only guard on one stored value (or key).
class AccessGuard {
 public:
  //! Bytes [range.first, range.second) of the page; an end before the start
  //! gives an empty value. The range must lie inside the page.
  static AccessGuard with_page(page_store::PageImpl page, std::pair<std::size_t, std::size_t> range) {
    const std::size_t len = range.second > range.first ? range.second - range.first : 0;
    OSKEL_ASSERT(range.first + len <= page.memory().size());
    return AccessGuard(std::move(page), range.first, len);
  }
  //! A further share of a page's buffer, for a page that may already be
  //! freed: the buffer outlives the page's place in the file.
  static AccessGuard with_arc_page(page_store::PageImpl page, std::pair<std::size_t, std::size_t> range) {
    return with_page(std::move(page), range);
  }
  static AccessGuard with_owned_bytes(std::vector<std::uint8_t> bytes) {
    AccessGuard g(std::nullopt, 0, bytes.size());
    g.owned_ = std::move(bytes);
    return g;
  }

  [[nodiscard]] Bytes bytes() const {
    if (page_) return page_->memory().subspan(offset_, length_);
    return Bytes(owned_.data(), owned_.size());
  }
  //! Decoded by the value type's `from_bytes`; valid while the guard lives.
  template <class V>
  [[nodiscard]] decltype(auto) value() const {
    return V::from_bytes(bytes());
  }

 private:
  AccessGuard(std::optional<page_store::PageImpl> page, std::size_t offset, std::size_t length)
      : page_(std::move(page)), offset_(offset), length_(length) {}

  std::optional<page_store::PageImpl> page_;
  std::vector<std::uint8_t> owned_;
  std::size_t offset_ = 0;
  std::size_t length_ = 0;
};

//! Run-time record of what a write tree has lent out. A write tree bumps
//! `generation` with every change; views of the tree taken before a change
//! refuse to be used after it, and nothing may read or change the tree while
//! a reserved value slot is open for writing.
struct TreeBorrows {
  std::uint64_t generation = 0;
  bool slot_open = false;
  bool extracting = false;  //!< an extraction owns the tree until it ends
};

//! Writable guard on a value slot in a page of the running write transaction.
//! While it lives the page is lent for writing, so its tree refuses every
//! other use; a guard made before the tree changed refuses to write.
class AccessGuardMut {
 public:
  AccessGuardMut(page_store::PageMut page, std::size_t offset, std::size_t length)
      : page_(std::move(page)), offset_(offset), length_(length) {}
  AccessGuardMut(AccessGuardMut&& other) noexcept
      : page_(std::move(other.page_)),
        offset_(other.offset_),
        length_(other.length_),
        borrows_(std::move(other.borrows_)),
        generation_(other.generation_) {}
  AccessGuardMut& operator=(AccessGuardMut&&) = delete;
  AccessGuardMut(const AccessGuardMut&) = delete;
  AccessGuardMut& operator=(const AccessGuardMut&) = delete;
  ~AccessGuardMut() {
    if (borrows_) borrows_->slot_open = false;
  }

  //! Ties the guard to its tree: the tree is closed to other use until the
  //! guard is gone.
  void attach(std::shared_ptr<TreeBorrows> borrows) {
    borrows_ = std::move(borrows);
    borrows_->slot_open = true;
    generation_ = borrows_->generation;
  }

  [[nodiscard]] std::span<std::uint8_t> as_mut() {
    if (borrows_) {
      OSKEL_ASSERT_MSG(borrows_->generation == generation_, "reserved value used after its tree changed");
    }
    OSKEL_ASSERT_MSG(page_.is_unique(), "reserved value's page is shared with a reader");
    return page_.memory_mut().subspan(offset_, length_);
  }
  [[nodiscard]] Bytes bytes() const { return page_.memory().subspan(offset_, length_); }
  [[nodiscard]] page_store::PageNumber page_number() const { return page_.get_page_number(); }
  [[nodiscard]] std::size_t offset() const { return offset_; }

 private:
  page_store::PageMut page_;
  std::size_t offset_;
  std::size_t length_;
  std::shared_ptr<TreeBorrows> borrows_;
  std::uint64_t generation_ = 0;
};

}  // namespace oskel::tree_store
