#pragma once

// What the tree page fuzz targets share: layouts chosen by a byte, a sink
// that reads every byte it is given, and the input cut into pages of one
// in-memory store, the first page being the root of the tree to read.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "oskel/tree_store/btree.hpp"
#include "oskel/tree_store/page_store/in_memory_backend.hpp"
#include "oskel/tree_store/page_store/page_manager.hpp"

namespace tree_fuzz {

using oskel::tree_store::Bytes;
using oskel::tree_store::page_store::PageNumber;
using oskel::tree_store::page_store::PageTrackerPolicy;
using oskel::tree_store::page_store::TransactionalMemory;

inline constexpr std::size_t PAGE = 512;
inline constexpr std::size_t MAX_PAGES = 6;
inline constexpr std::size_t MAX_ITEMS = 4096;

inline void require(bool ok) {
  if (!ok) std::abort();
}

//! A fixed width (0, 8 or 3) or variable, chosen by the low two bits.
inline std::optional<std::size_t> width(std::uint8_t code) {
  switch (code % 4) {
    case 0:
      return std::nullopt;
    case 1:
      return 0;
    case 2:
      return 8;
    default:
      return 3;
  }
}

//! Reads every byte, so a read outside a page shows.
inline void touch(Bytes b) {
  volatile std::uint8_t sink = 0;
  for (std::uint8_t v : b) sink = sink ^ v;
  (void)sink;
}

//! The input written into up to MAX_PAGES fresh pages, freed again when this
//! goes. One store serves every input; a store latched by a read far outside
//! the file is replaced.
class InputPages {
 public:
  explicit InputPages(Bytes input) {
    static std::shared_ptr<TransactionalMemory> shared;
    if (!shared || !shared->check_io_errors()) {
      shared.reset();
      auto created = TransactionalMemory::create(std::make_unique<oskel::tree_store::page_store::InMemoryBackend>(),
                                                 true, PAGE, std::nullopt, 1 << 20, 1 << 20, true);
      require(created.has_value());
      shared = std::shared_ptr<TransactionalMemory>(std::move(*created));
      require(shared->begin_writable().has_value());
    }
    mem_ = shared;
    // Reads of damaged page numbers may have cached any length at any offset.
    mem_->clear_read_cache();
    auto ignore = PageTrackerPolicy::ignore();
    for (std::size_t at = 0; at < input.size() && pages_.size() < MAX_PAGES; at += PAGE) {
      auto page = mem_->allocate(PAGE, ignore);
      require(page.has_value());
      const std::size_t len = std::min(PAGE, input.size() - at);
      std::memcpy(page->memory_mut().data(), input.data() + at, len);
      pages_.push_back(page->get_page_number());
    }
  }
  InputPages(const InputPages&) = delete;
  InputPages& operator=(const InputPages&) = delete;
  ~InputPages() {
    auto ignore = PageTrackerPolicy::ignore();
    mem_->clear_read_cache();
    for (const PageNumber p : pages_) mem_->free(p, ignore);
  }

  [[nodiscard]] const std::shared_ptr<TransactionalMemory>& mem() const { return mem_; }
  //! A one-page tree header over the first page.
  [[nodiscard]] oskel::tree_store::BtreeHeader root() const { return {pages_.front(), 0, 1}; }

 private:
  std::shared_ptr<TransactionalMemory> mem_;
  std::vector<PageNumber> pages_;
};

}  // namespace tree_fuzz
