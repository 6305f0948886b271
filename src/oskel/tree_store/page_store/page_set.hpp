#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "oskel/tree_store/page_store/page_number.hpp"

namespace oskel::tree_store::page_store {

//! A hash set of page numbers in one flat array (open addressing, linear
//! probing, deletion by backward shift), keyed by the packed form. Inserting
//! and erasing allocate nothing once the table has grown to the working size,
//! which keeps the write transaction's allocate/free path off the heap.
//!
//! Not synchronised: the owner locks it.
class PageSet {
 public:
  PageSet() = default;

  //! Answers false when the page was already there.
  bool insert(PageNumber page);
  //! Answers whether the page was there.
  bool erase(PageNumber page);
  [[nodiscard]] bool contains(PageNumber page) const;
  //! Empties the set and gives back a table grown far beyond the working size.
  void clear();
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] std::size_t size() const { return size_; }

  //! Visits every page, in no particular order.
  template <typename F>
  void for_each(F&& f) const {
    if (size_ == 0) return;
    for (const std::uint64_t key : slots_) {
      if (key != EMPTY) f(PageNumber::from_u64(key));
    }
  }

 private:
  // Packed page numbers keep bits 40-58 zero, so all ones is never a page.
  static constexpr std::uint64_t EMPTY = ~std::uint64_t{0};
  static constexpr std::size_t MIN_SLOTS = 64;

  [[nodiscard]] std::size_t home(std::uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  void rehash(std::size_t slots);

  std::vector<std::uint64_t> slots_;  // empty until the first insert; power-of-two size
  std::size_t size_ = 0;
  unsigned shift_ = 64;
};

}  // namespace oskel::tree_store::page_store
