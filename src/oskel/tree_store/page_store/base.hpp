#pragma once

// The two page handles through which the layers above read and write pages.

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "oskel/tree_store/page_store/cached_file.hpp"
#include "oskel/tree_store/page_store/page_number.hpp"

namespace oskel::tree_store::page_store {

//! Read-only handle on a page's bytes, in one of two forms:
//!  - a share of a buffer (a cached copy or a pending write): the bytes stay
//!    valid and unchanged for as long as the handle lives, even after the
//!    page is evicted or freed;
//!  - an address in the file mapping, for a read transaction: the handle
//!    owns nothing and carries its transaction's lease instead. The bytes are
//!    the committed page's while the lease runs, and every use checks that it
//!    does: a handle used after its transaction ended stops the process.
class PageImpl {
 public:
  PageImpl(PageNumber page_number, PageBuffer mem)
      : page_number_(page_number), data_(mem->data()), size_(mem->size()), owner_(std::move(mem)) {}
  PageImpl(PageNumber page_number, const std::uint8_t* mapped, std::size_t size, LeaseRef lease)
      : page_number_(page_number), data_(mapped), size_(size), lease_(lease) {}

  [[nodiscard]] std::span<const std::uint8_t> memory() const {
    if (lease_.slot != nullptr) lease_.check();
    return {data_, size_};
  }
  [[nodiscard]] PageNumber get_page_number() const { return page_number_; }
  //! Whether the bytes are read straight from the file mapping.
  [[nodiscard]] bool mapped() const { return lease_.slot != nullptr; }
  [[nodiscard]] std::string debug() const { return "PageImpl: page_number=" + page_number_.debug(); }

 private:
  PageNumber page_number_;
  const std::uint8_t* data_;
  std::size_t size_;
  PageBuffer owner_;  // null for a mapped page
  LeaseRef lease_;    // set for a mapped page only
};

//! Writable handle over a buffer lent by the write buffer; dropping it gives
//! the buffer back, and the bytes reach the file at the next flush.
class PageMut {
 public:
  PageMut(PageNumber page_number, WritablePage mem) : page_number_(page_number), mem_(std::move(mem)) {}

  [[nodiscard]] std::span<const std::uint8_t> memory() const { return mem_.mem(); }
  //! The handle must be the only holder of its buffer.
  [[nodiscard]] std::span<std::uint8_t> memory_mut() { return mem_.mem_mut(); }
  [[nodiscard]] PageNumber get_page_number() const { return page_number_; }
  //! Whether `memory_mut` may be called: no reader shares the buffer.
  [[nodiscard]] bool is_unique() const { return mem_.is_unique(); }

 private:
  PageNumber page_number_;
  WritablePage mem_;
};

}  // namespace oskel::tree_store::page_store
