#include "corvane-core/encoding/json_value_builder.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

namespace corvane::core::encoding {

nlohmann::json& JsonValueBuilder::next() {
  if (open_.empty()) return root_;
  nlohmann::json& top = *open_.back();
  if (top.is_array()) {
    top.push_back(nullptr);
    return top.back();
  }
  return top[key_];
}

void JsonValueBuilder::null() { next() = nullptr; }
void JsonValueBuilder::boolean(bool b) { next() = b; }
void JsonValueBuilder::unsigned_int(std::uint64_t v) { next() = v; }
void JsonValueBuilder::signed_int(std::int64_t v) { next() = v; }

void JsonValueBuilder::floating(double v) {
  if (std::isfinite(v)) {
    next() = v;
  } else {
    next() = nullptr;
  }
}

void JsonValueBuilder::string(std::string_view s) { next() = std::string(s); }
void JsonValueBuilder::value(const nlohmann::json& v) { next() = v; }
void JsonValueBuilder::value(nlohmann::json&& v) { next() = std::move(v); }

// An open container stays where it is while it is open: only the innermost
// one grows.
void JsonValueBuilder::begin_object() {
  nlohmann::json& slot = next();
  slot = nlohmann::json::object();
  open_.push_back(&slot);
}

void JsonValueBuilder::begin_array() {
  nlohmann::json& slot = next();
  slot = nlohmann::json::array();
  open_.push_back(&slot);
}

}  // namespace corvane::core::encoding
