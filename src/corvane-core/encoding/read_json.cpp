// How each source reads a free-form JSON value (JsonSource::read_json): the
// text and the neutral buffer build the value where it stands, the default
// goes through capture().

#include <nlohmann/json.hpp>

#include "corvane-core/encoding/codec.hpp"
#include "corvane-core/encoding/content_source.hpp"
#include "corvane-core/encoding/text_source.hpp"

namespace corvane::core::encoding {

void release_json(nlohmann::json& value) noexcept {
  if (value.is_array()) {
    auto& items = value.get_ref<nlohmann::json::array_t&>();
    for (auto& item : items) release_json(item);
    items.clear();
  } else if (value.is_object()) {
    auto& members = value.get_ref<nlohmann::json::object_t&>();
    for (auto& member : members) release_json(member.second);
    members.clear();
  }
  value = nullptr;
}

Decoded<void> JsonSource::read_json(nlohmann::json& out) {
  auto c = capture();
  if (!c) return tl::unexpected(std::move(c.error()));
  out = content_to_value(*c);
  return {};
}

// The same calls, in the same order, as capture() (parse_content) makes,
// so that a text fails with the same fault at the same place; each part is
// made in the tree itself: an array's element, or an object's member, is
// put in place before it is read into.
Decoded<void> TextSource::read_json(nlohmann::json& out) {
  auto kind = peek();
  if (!kind) return tl::unexpected(kind.error());
  switch (*kind) {
    case JsonKind::Null: {
      if (auto ok = take_null(); !ok) return tl::unexpected(ok.error());
      out = nullptr;
      return {};
    }
    case JsonKind::Bool: {
      auto b = read_bool();
      if (!b) return tl::unexpected(b.error());
      out = *b;
      return {};
    }
    case JsonKind::Number: {
      auto n = parse_number();
      if (!n) return tl::unexpected(n.error());
      if (n->kind == Number::Unsigned) {
        out = n->u;
      } else if (n->kind == Number::Signed) {
        out = n->i;
      } else {
        out = n->f;
      }
      return {};
    }
    case JsonKind::String: {
      auto s = read_str("a string");
      if (!s) return tl::unexpected(s.error());
      out = std::string(*s);
      return {};
    }
    case JsonKind::Array: {
      if (auto ok = begin_array(); !ok) return ok;
      out = nlohmann::json::array();
      auto& items = out.get_ref<nlohmann::json::array_t&>();
      while (true) {
        auto more = next_element();
        if (!more) return tl::unexpected(more.error());
        if (!*more) break;
        // Nothing but the element read touches the list meanwhile.
        if (auto ok = read_json(items.emplace_back()); !ok) return ok;
      }
      return end_array();
    }
    case JsonKind::Object: {
      if (auto ok = begin_object(); !ok) return ok;
      out = nlohmann::json::object();
      auto& members = out.get_ref<nlohmann::json::object_t&>();
      while (true) {
        auto key = next_key();
        if (!key) return tl::unexpected(key.error());
        if (!*key) return {};
        auto [at, added] = members.try_emplace(std::string(**key));
        // A key given again: the earlier value goes before the later one
        // is read.
        if (!added) release_json(at->second);
        if (auto ok = read_json(at->second); !ok) return ok;
      }
    }
  }
  return {};
}

Decoded<void> ContentSource::read_json(nlohmann::json& out) {
  auto c = take();
  if (!c) return tl::unexpected(c.error());
  out = content_to_value(**c);
  return {};
}

}  // namespace corvane::core::encoding
