// Opens arbitrary bytes as tree pages: first through the leaf and branch
// accessors and the checksum functions, then as the pages of a small stored
// tree read through lookups, the last entry and scans from both ends. Every
// outcome must be a value or a StorageError; nothing may read outside a page,
// crash or loop.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "oskel/tree_store/branch_accessor.hpp"
#include "oskel/tree_store/btree.hpp"
#include "oskel/tree_store/leaf_accessor.hpp"
#include "oskel/tree_store/page_checksum.hpp"
#include "tree_input_pages.hpp"

namespace {

using namespace oskel::tree_store;
using page_store::PageNumber;
using tree_fuzz::MAX_ITEMS;
using tree_fuzz::touch;
using tree_fuzz::width;

void read_accessors(Bytes page, const TreeLayout& layout) {
  if (page.size() < 4) return;
  const PageNumber where(0, 1, 0);
  (void)leaf_checksum(where, page, layout.key_width, layout.value_width);
  (void)branch_checksum(where, page, layout.key_width);
  const LeafAccessor leaf(page, layout.key_width, layout.value_width);
  const std::size_t n = leaf.num_pairs();
  for (std::size_t i = 0; i <= n && i < 64; ++i) {
    if (auto e = leaf.entry(i)) {
      touch(e->first);
      touch(e->second);
    }
    (void)leaf.offset_of_value(i);
  }
  (void)leaf.total_length();
  (void)leaf.position(page.first(std::min<std::size_t>(page.size(), 9)), layout.compare);
  const BranchAccessor branch(page, layout.key_width);
  for (std::size_t i = 0; i <= branch.num_keys() && i < 64; ++i) {
    if (auto k = branch.key(i)) touch(*k);
    (void)branch.child_page(i);
    (void)branch.child_checksum(i);
  }
  (void)branch.total_length();
  (void)branch.child_for_key(page.first(std::min<std::size_t>(page.size(), 9)), layout.compare);
}

void drain(tl::expected<BtreeRangeIter, oskel::StorageError> made, bool mix) {
  if (!made) return;
  std::size_t n = 0;
  while (n++ < MAX_ITEMS) {
    auto item = (mix && n % 3 == 0) ? made->next_back() : made->next();
    if (!item) return;
    if (*item) {
      touch((*item)->key_bytes());
      touch((*item)->value_bytes());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const TreeLayout layout{width(data[0]), width(data[0] >> 2), compare_bytes};
  const Bytes input(data + 1, size - 1);
  read_accessors(input, layout);

  // The input, cut into pages, becomes a tree whose root is the first.
  const tree_fuzz::InputPages pages(input);
  const auto& mem = pages.mem();
  auto tree = Btree::create(pages.root(), page_store::PageHint::None, nullptr, mem, layout);
  if (!tree) return 0;
  const Bytes probe = input.first(std::min<std::size_t>(input.size(), 8));
  if (auto g = tree->get(probe); g && *g) touch((*g)->bytes());
  if (auto last = tree->last(); last && *last) touch((*last)->second.bytes());
  drain(tree->range(KeyRange::all()), false);
  drain(tree->range(KeyRange::all()), true);
  drain(tree->range(KeyRange::from(probe)), true);
  drain(tree->range(KeyRange::up_to(probe, (data[0] & 0x80) != 0)), true);
  return 0;
}
