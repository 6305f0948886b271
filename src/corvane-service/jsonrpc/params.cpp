#include "corvane-service/jsonrpc/params.hpp"

#include <algorithm>

namespace corvane::service::jsonrpc {

bool push_within(nlohmann::json& out, nlohmann::json element, core::memory::Allowance& memory) {
  auto& items = out.get_ref<nlohmann::json::array_t&>();
  std::size_t bytes = core::encoding::json_footprint(element);
  // The array's storage doubles when full: its growth is taken with the
  // element that makes it grow.
  if (items.size() == items.capacity()) {
    bytes += (std::max<std::size_t>(1, 2 * items.capacity()) - items.capacity()) * sizeof(nlohmann::json);
  }
  if (!memory.take(bytes)) return false;
  items.push_back(std::move(element));
  return true;
}

}  // namespace corvane::service::jsonrpc
