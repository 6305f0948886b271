#include <nlohmann/json.hpp>

#include "corvane-core/encoding/json_value.hpp"

namespace corvane::core::encoding {

SharedJson::SharedJson(nlohmann::json v) : value_(std::make_shared<const nlohmann::json>(std::move(v))) {}

const nlohmann::json& SharedJson::value() const noexcept {
  static const nlohmann::json null;
  return value_ ? *value_ : null;
}

bool operator==(const SharedJson& a, const SharedJson& b) { return a.value_ == b.value_ || a.value() == b.value(); }

JsonMap::JsonMap() noexcept = default;
JsonMap::JsonMap(Base members) noexcept : Base(std::move(members)) {}
JsonMap::JsonMap(const JsonMap& other) = default;
JsonMap::JsonMap(JsonMap&& other) noexcept = default;
JsonMap& JsonMap::operator=(const JsonMap& other) = default;
JsonMap& JsonMap::operator=(JsonMap&& other) noexcept = default;
JsonMap::~JsonMap() = default;

bool operator==(const JsonMap& a, const JsonMap& b) {
  return static_cast<const JsonMap::Base&>(a) == static_cast<const JsonMap::Base&>(b);
}

}  // namespace corvane::core::encoding
