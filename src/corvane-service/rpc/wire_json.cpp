#include "corvane-service/rpc/wire_json.hpp"

#include <nlohmann/json.hpp>

namespace corvane::service::rpc {

namespace compact = core::encoding::compact;

// Iterative over an explicit stack: a deeply nested value must not exhaust
// the thread's stack.
std::size_t wire_json_size(const nlohmann::json& root) {
  std::size_t n = 0;
  std::vector<const nlohmann::json*> stack{&root};
  while (!stack.empty()) {
    const nlohmann::json& v = *stack.back();
    stack.pop_back();
    switch (v.type()) {
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::discarded: break;
      case nlohmann::json::value_t::boolean: n += 1; break;
      case nlohmann::json::value_t::number_unsigned: n += compact::varint_size(v.get<std::uint64_t>()); break;
      case nlohmann::json::value_t::number_integer: {
        const auto i = v.get<std::int64_t>();
        n += i >= 0 ? compact::varint_size(static_cast<std::uint64_t>(i)) : compact::varint_size(compact::zigzag(i));
        break;
      }
      case nlohmann::json::value_t::number_float: n += 8; break;
      case nlohmann::json::value_t::string: n += compact::text_size(v.get_ref<const std::string&>()); break;
      case nlohmann::json::value_t::binary: n += compact::varint_size(v.get_binary().size()) + v.get_binary().size(); break;
      case nlohmann::json::value_t::array:
        n += compact::varint_size(v.size());
        for (auto it = v.rbegin(); it != v.rend(); ++it) stack.push_back(&*it);
        break;
      case nlohmann::json::value_t::object:
        n += compact::varint_size(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) {
          n += compact::text_size(it.key());
          stack.push_back(&it.value());
        }
        break;
    }
  }
  return n;
}

void wire_json_encode(compact::Writer& w, const nlohmann::json& root) {
  // Objects are key-sorted maps; a member's name is written just before its
  // value, so names wait on the stack beside their values.
  struct Item {
    const nlohmann::json* value;
    const std::string* name;
  };
  std::vector<Item> stack{{&root, nullptr}};
  while (!stack.empty()) {
    const Item item = stack.back();
    stack.pop_back();
    if (item.name) w.text(*item.name);
    const nlohmann::json& v = *item.value;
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
        w.varint(v.size());
        for (auto it = v.rbegin(); it != v.rend(); ++it) stack.push_back({&*it, nullptr});
        break;
      case nlohmann::json::value_t::object: {
        w.varint(v.size());
        std::vector<Item> members;
        members.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) members.push_back({&it.value(), &it.key()});
        for (auto it = members.rbegin(); it != members.rend(); ++it) stack.push_back(*it);
        break;
      }
    }
  }
}

}  // namespace corvane::service::rpc
