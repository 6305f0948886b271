#include <cstddef>
#include <memory>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "corvane-core/encoding/json_drop.hpp"
#include "corvane-core/encoding/json_value.hpp"

namespace corvane::core::encoding {

namespace {

// The allocator of a shared value's block: the value is made and the block
// freed as the standard allocator does, and the last holder's drop takes the
// value apart element by element (drop_json), without the JSON library's
// list of them. The block is the one make_shared makes.
template <class T>
struct DroppingAllocator {
  using value_type = T;
  DroppingAllocator() noexcept = default;
  template <class U>
  DroppingAllocator(const DroppingAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
  template <class U>
  void destroy(U* p) noexcept {
    if constexpr (std::is_same_v<U, nlohmann::json>) drop_json(*p);
    p->~U();
  }
  template <class U>
  friend bool operator==(const DroppingAllocator&, const DroppingAllocator<U>&) noexcept {
    return true;
  }
};

}  // namespace

SharedJson::SharedJson(nlohmann::json v)
    : value_(std::allocate_shared<nlohmann::json>(DroppingAllocator<nlohmann::json>(), std::move(v))) {}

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
