// Reads arbitrary bytes as records of the legacy freed tree: a key of any
// length other than 16 and a page list whose count its bytes cannot hold are
// refused as Corrupted; everything else reads back to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "oskel/tree_store/freed_tree_records.hpp"

using namespace oskel::tree_store;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto key = FreedTableKey::from_bytes(bytes);
  if (key) {
    const auto again = key->to_bytes();
    if (size != 16 || !std::equal(again.begin(), again.end(), data)) std::abort();
    if (FreedTableKey::compare(bytes, again) != 0) std::abort();
  } else if (size == 16 || key.error().kind() != oskel::StorageError::Kind::Corrupted) {
    std::abort();
  }

  auto list = FreedPageList::from_bytes(bytes);
  if (!list) {
    if (list.error().kind() != oskel::StorageError::Kind::Corrupted) std::abort();
    return 0;
  }
  // Rebuild the list page by page in a slot of the same size.
  std::vector<std::uint8_t> slot(size < 8 ? 8 : size, 0);
  FreedPageList::initialize(slot);
  PageListMut rebuilt(slot);
  for (std::size_t i = 0; i < list->len(); ++i) {
    if (!rebuilt.push_back(list->get(i))) std::abort();
  }
  auto again = FreedPageList::from_bytes(slot);
  if (!again || again->len() != list->len()) std::abort();
  for (std::size_t i = 0; i < list->len(); ++i) {
    if (again->get(i) != list->get(i)) std::abort();
  }
  return 0;
}
