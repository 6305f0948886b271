#include "corvane-core/encoding/json_drop.hpp"

#include <iterator>
#include <new>

#include <boost/container/small_vector.hpp>
#include <nlohmann/json.hpp>

namespace corvane::core::encoding {

namespace {

// Whether `v` is a container with elements: dropped only once emptied.
bool holds_elements(const nlohmann::json& v) noexcept { return (v.is_array() || v.is_object()) && !v.empty(); }

}  // namespace

void drop_json(nlohmann::json& value) noexcept {
  // The containers from `value` down to the one being emptied, each the
  // last element of the one before: removing the last element of an array
  // or of an object moves none of the others, so each entry stays good. A
  // tree up to 32 levels deep allocates nothing for it.
  boost::container::small_vector<nlohmann::json*, 32> path;
  if (holds_elements(value)) path.push_back(&value);
  while (!path.empty()) {
    nlohmann::json& top = *path.back();
    if (top.empty()) {
      path.pop_back();
      continue;
    }
    nlohmann::json& last = top.is_array() ? top.get_ref<nlohmann::json::array_t&>().back()
                                          : std::prev(top.get_ref<nlohmann::json::object_t&>().end())->second;
    if (holds_elements(last)) {
      try {
        path.push_back(&last);
        continue;
      } catch (const std::bad_alloc&) {
        // No room for one more level: that element goes the library's way.
      }
    }
    // A scalar, or a container emptied already: dropping it lists nothing.
    if (top.is_array()) {
      top.get_ref<nlohmann::json::array_t&>().pop_back();
    } else {
      auto& members = top.get_ref<nlohmann::json::object_t&>();
      members.erase(std::prev(members.end()));
    }
  }
  value = nullptr;
}

}  // namespace corvane::core::encoding
