/*
 * Turns a run of writer calls into a JSON tree. Each value goes through next(), which finds its
 * slot, pays for it and returns a pointer for the caller to fill. The stack of open containers
 * decides where that slot is: the root when the stack is empty, otherwise a new element of the top
 * array or the top object's member under the key last given to member(). When next() returns null,
 * the begin calls push nothing, which matches end() popping nothing once stopped.
 */
#include "corvane-core/encoding/json_value_builder.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "corvane-core/encoding/json_footprint.hpp"
#include "corvane-core/encoding/json_heap_size.hpp"
#include "corvane-core/memory/allowance.hpp"

namespace corvane::core::encoding {

bool JsonValueBuilder::take(std::size_t bytes) {
  if (stopped_) return false;
  if (allowance_ == nullptr || allowance_->take(bytes)) return true;
  stopped_ = true;
  return false;
}

std::size_t JsonValueBuilder::footprint(const nlohmann::json& v) const {
  return allowance_ == nullptr ? 0 : json_footprint(v);
}

// An array's element storage doubles when it is full, and the new storage
// is taken before it is made.
nlohmann::json* JsonValueBuilder::next(std::size_t value_bytes) {
  if (stopped_) return nullptr;
  if (open_.empty()) return take(value_bytes) ? &root_ : nullptr;
  nlohmann::json& top = *open_.back();
  if (top.is_array()) {
    auto& items = top.get_ref<nlohmann::json::array_t&>();
    const std::size_t capacity = items.capacity();
    // With 4 elements in room for 4, grown is 8 and the take covers the difference between the two
    // storage sizes; with 3 in room for 4 the sizes cancel and only value_bytes is taken.
    const std::size_t grown = items.size() < capacity ? capacity : capacity == 0 ? 1 : 2 * capacity;
    if (!take(json_heap::elements(grown) - json_heap::elements(capacity) + value_bytes)) return nullptr;
    items.reserve(grown);
    return &items.emplace_back();
  }
  auto& members = top.get_ref<nlohmann::json::object_t&>();
  const auto at = members.lower_bound(key_);
  if (at != members.end() && at->first == key_) return take(value_bytes) ? &at->second : nullptr;
  if (!take(json_heap::member(key_.size()) + value_bytes)) return nullptr;
  // The position lower_bound() found serves as the hint, so the key is not searched for twice.
  return &members.emplace_hint(at, key_, nullptr)->second;
}

void JsonValueBuilder::null() {
  if (auto* slot = next(0)) *slot = nullptr;
}
void JsonValueBuilder::boolean(bool b) {
  if (auto* slot = next(0)) *slot = b;
}
void JsonValueBuilder::unsigned_int(std::uint64_t v) {
  if (auto* slot = next(0)) *slot = v;
}
void JsonValueBuilder::signed_int(std::int64_t v) {
  if (auto* slot = next(0)) *slot = v;
}

void JsonValueBuilder::floating(double v) {
  auto* slot = next(0);
  if (slot == nullptr) return;
  if (std::isfinite(v)) {
    *slot = v;
  } else {
    *slot = nullptr;
  }
}

void JsonValueBuilder::string(std::string_view s) {
  if (auto* slot = next(json_heap::string(s.size()))) *slot = std::string(s);
}
void JsonValueBuilder::value(const nlohmann::json& v) {
  if (auto* slot = next(footprint(v))) *slot = v;
}
void JsonValueBuilder::value(nlohmann::json&& v) {
  // The footprint is measured before the move, while v still holds its contents.
  if (auto* slot = next(footprint(v))) *slot = std::move(v);
}

// An open container stays where it is while it is open: only the innermost
// one grows.
void JsonValueBuilder::begin_object() {
  nlohmann::json* slot = next(json_heap::kObject);
  if (slot == nullptr) return;
  *slot = nlohmann::json::object();
  open_.push_back(slot);
}

void JsonValueBuilder::begin_array() {
  nlohmann::json* slot = next(json_heap::kArray);
  if (slot == nullptr) return;
  *slot = nlohmann::json::array();
  open_.push_back(slot);
}

}  // namespace corvane::core::encoding
