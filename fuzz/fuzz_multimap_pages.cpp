// Opens arbitrary bytes as the pages of a multimap table's outer tree (the
// first page its root, the rest reachable through it or through the value
// subtree records in its leaves) and as one stored collection. Every read
// and every read-only walk must answer a value or a StorageError; nothing may
// read outside a page, crash or loop.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "oskel/multimap_table.hpp"
#include "oskel/tree_store/btree.hpp"
#include "oskel/tree_store/multimap_format.hpp"
#include "oskel/tree_store/multimap_tree_walks.hpp"
#include "tree_input_pages.hpp"

namespace {

using namespace oskel::tree_store;
using tree_fuzz::MAX_ITEMS;
using tree_fuzz::touch;
using tree_fuzz::width;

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

  const tree_fuzz::InputPages pages(input);
  const auto& mem = pages.mem();
  const BtreeHeader root = pages.root();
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
