#include "corvane-service/rpc/wire_json.hpp"

#include <nlohmann/json.hpp>

#include "corvane-core/encoding/json_drop.hpp"
#include "corvane-core/encoding/json_walk.hpp"

namespace corvane::service::rpc {

namespace compact = core::encoding::compact;

namespace {

// What a value of its own writes: a scalar's bytes, a container's count
// (its elements follow it).
template <class Sink>
void own_part(Sink& w, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: break;
    case nlohmann::json::value_t::boolean: w.boolean(v.get<bool>()); break;
    case nlohmann::json::value_t::number_unsigned: w.varint(v.get<std::uint64_t>()); break;
    case nlohmann::json::value_t::number_integer: {
      const auto i = v.get<std::int64_t>();
      if (i >= 0) {
        w.varint(static_cast<std::uint64_t>(i));
      } else {
        w.signed_varint(i);
      }
      break;
    }
    case nlohmann::json::value_t::number_float: w.f64(v.get<double>()); break;
    case nlohmann::json::value_t::string: w.text(v.get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::binary: {
      const auto& b = v.get_binary();
      w.varint(b.size());
      for (auto byte : b) w.u8(byte);
      break;
    }
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object: w.varint(v.size()); break;
  }
}

// Counts what a compact::Writer would write.
struct Counter {
  std::size_t n = 0;
  void boolean(bool) { n += 1; }
  void varint(std::uint64_t v) { n += compact::varint_size(v); }
  void signed_varint(std::int64_t v) { n += compact::varint_size(compact::zigzag(v)); }
  void f64(double) { n += 8; }
  void text(std::string_view t) { n += compact::text_size(t); }
  void u8(std::uint8_t) { n += 1; }
};

}  // namespace

WireJson& WireJson::operator=(const WireJson& other) {
  if (this == &other) return *this;
  WireJson copy(other);
  return *this = std::move(copy);
}

WireJson& WireJson::operator=(WireJson&& other) noexcept {
  if (this == &other) return *this;
  core::encoding::drop_json(value);
  value = std::move(other.value);
  return *this;
}

WireJson::~WireJson() { core::encoding::drop_json(value); }

// Walked a level at a time (core::encoding::walk_json): neither a deeply
// nested value nor a wide one costs more than an entry per level.
std::size_t wire_json_size(const nlohmann::json& root) {
  Counter c;
  core::encoding::walk_json(
      root, [&](const nlohmann::json& v) { own_part(c, v); }, [&](const std::string& name) { c.text(name); });
  return c.n;
}

// Objects are key-sorted maps; a member's name is written just before its
// value.
void wire_json_encode(compact::Writer& w, const nlohmann::json& root) {
  core::encoding::walk_json(
      root, [&](const nlohmann::json& v) { own_part(w, v); }, [&](const std::string& name) { w.text(name); });
}

}  // namespace corvane::service::rpc
