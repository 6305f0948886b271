// Opens arbitrary bytes as the pages of a multimap table's outer tree (the
// first page its root, the rest reachable through it or through the value
// subtree records in its leaves) and as one stored collection. Every read
// and every read-only walk must answer a value or a StorageError; nothing may
// read outside a page, crash or loop.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "oskel/multimap_table.hpp"
#include "oskel/tree_store/btree.hpp"
#include "oskel/tree_store/multimap_format.hpp"
#include "oskel/tree_store/multimap_tree_walks.hpp"
#include "oskel/tree_store/page_store/in_memory_backend.hpp"
#include "oskel/tree_store/page_store/page_manager.hpp"

namespace {

using namespace oskel::tree_store;
using page_store::PageNumber;
using page_store::PageTrackerPolicy;
using page_store::TransactionalMemory;

constexpr std::size_t PAGE = 512;
constexpr std::size_t MAX_PAGES = 6;
constexpr std::size_t MAX_ITEMS = 4096;

void require(bool ok) {
  if (!ok) std::abort();
}

std::optional<std::size_t> width(std::uint8_t code) {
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

void touch(Bytes b) {
  volatile std::uint8_t sink = 0;
  for (std::uint8_t v : b) sink = sink ^ v;
  (void)sink;
}

void drain(tl::expected<oskel::detail::MultimapValueIter, oskel::StorageError> made) {
  if (!made) return;
  for (std::size_t n = 0; n < MAX_ITEMS; ++n) {
    auto item = made->next();
    if (!item) return;
    if (*item) touch((*item)->bytes());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::optional<std::size_t> key_width = width(data[0]);
  const std::optional<std::size_t> value_width = width(data[0] >> 2);
  const Bytes input(data + 1, size - 1);
  if (auto c = DynamicCollection::parse(input, value_width); c && c->type == DynamicCollectionType::Inline) {
    const LeafAccessor image = c->image_reader(value_width);
    for (std::size_t i = 0; i < c->count; ++i) touch(image.key_unchecked(i));
  }

  static std::shared_ptr<TransactionalMemory> mem;
  if (!mem || !mem->check_io_errors()) {
    mem.reset();
    auto created = TransactionalMemory::create(std::make_unique<page_store::InMemoryBackend>(), true, PAGE,
                                               std::nullopt, 1 << 20, 1 << 20, true);
    require(created.has_value());
    mem = std::shared_ptr<TransactionalMemory>(std::move(*created));
    require(mem->begin_writable().has_value());
  }
  mem->clear_read_cache();
  auto ignore = PageTrackerPolicy::ignore();
  std::vector<PageNumber> pages;
  for (std::size_t at = 0; at < input.size() && pages.size() < MAX_PAGES; at += PAGE) {
    auto page = mem->allocate(PAGE, ignore);
    require(page.has_value());
    const std::size_t len = std::min(PAGE, input.size() - at);
    std::memcpy(page->memory_mut().data(), input.data() + at, len);
    pages.push_back(page->get_page_number());
  }
  struct Release {
    std::vector<PageNumber>& pages;
    ~Release() {
      auto ignore = PageTrackerPolicy::ignore();
      mem->clear_read_cache();
      for (const PageNumber p : pages) mem->free(p, ignore);
    }
  } release{pages};

  const BtreeHeader root{pages.front(), 0, 1};
  const TreeLayout outer_layout{key_width, std::nullopt, compare_bytes};
  const TreeLayout value_layout{value_width, std::size_t{0}, compare_bytes};
  (void)visit_multimap_pages(root, *mem, key_width, value_width,
                             [](const PagePath& p) -> tl::expected<void, oskel::StorageError> {
                               touch(Bytes(reinterpret_cast<const std::uint8_t*>(p.pages().data()),
                                           p.pages().size_bytes()));
                               return {};
                             });
  (void)multimap_btree_stats(root, *mem, key_width, value_width);
  (void)verify_tree_and_subtree_checksums(root, key_width, value_width, *mem);
  auto outer = Btree::create(root, page_store::PageHint::None, nullptr, mem, outer_layout);
  if (!outer) return 0;
  const Bytes probe = input.first(std::min<std::size_t>(input.size(), key_width.value_or(8)));
  drain(oskel::detail::MultimapValueIter::create(*outer, probe, value_layout, mem, nullptr, page_store::PageHint::None));
  if (auto scan = outer->range(KeyRange::all())) {
    for (std::size_t n = 0; n < 16; ++n) {
      auto item = scan->next();
      if (!item || !*item) break;
      drain(oskel::detail::MultimapValueIter::create(*outer, (*item)->key_bytes(), value_layout, mem, nullptr,
                                                     page_store::PageHint::None));
    }
  }
  return 0;
}
