#include "corvane-core/braid/meta_braid_floor.hpp"

#include <string>

#include "corvane-core/entities/entity_reference.hpp"
#include "corvane-core/memory/heap_size.hpp"

namespace corvane::core::braid {

std::size_t meta_braid_floor(std::span<const types::BraidId> members) {
  namespace heap = memory::heap;
  const std::size_t n = members.size();
  std::size_t floor =
      heap::vector_storage(n, sizeof(types::BraidId)) + heap::vector_storage(n, sizeof(entities::EntityReference));
  // A decoded identifier is a shared text made afresh: its shared block
  // and the text copied at its length.
  for (const auto& m : members) floor += 2 * (heap::kSharedBlock<std::string> + heap::exact_text(m.view().size()));
  return floor;
}

}  // namespace corvane::core::braid
