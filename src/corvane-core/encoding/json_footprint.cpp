#include "corvane-core/encoding/json_footprint.hpp"


#include <boost/container/small_vector.hpp>
#include <nlohmann/json.hpp>

#include "corvane-core/encoding/json_heap_size.hpp"
#include "corvane-core/encoding/text_source.hpp"

namespace corvane::core::encoding {

namespace {

using json = nlohmann::json;

// Counts what parsing the value at the cursor builds into `total`, reading
// it as the reader reads it (strings and keys as views, the rest skipped);
// false at a fault, where the reader stops too. Nesting is bounded by the
// reader's depth limit. `element`: whether the value fills a slot of an
// array's storage, which a growing array may hold twice over.
bool count_value(TextSource& src, bool element, std::size_t& total) {
  if (element) total += json_heap::elements(2);
  auto kind = src.peek();
  if (!kind) return false;
  switch (*kind) {
    case JsonKind::String: {
      auto text = src.read_str("a string");
      if (!text) return false;
      total += json_heap::string(text->size());
      return true;
    }
    case JsonKind::Array: {
      if (!src.begin_array()) return false;
      total += json_heap::kArray;
      while (true) {
        auto more = src.next_element();
        if (!more) return false;
        if (!*more) return src.end_array().has_value();
        if (!count_value(src, true, total)) return false;
      }
    }
    case JsonKind::Object: {
      if (!src.begin_object()) return false;
      total += json_heap::kObject;
      while (true) {
        auto key = src.next_key();
        if (!key) return false;
        if (!*key) return true;
        total += json_heap::member((*key)->size());
        if (!count_value(src, false, total)) return false;
      }
    }
    default: return src.skip_value().has_value();
  }
}

}  // namespace

std::size_t json_footprint(const json& value) {
  std::size_t total = 0;
  // Most answers are small: their walk allocates nothing.
  boost::container::small_vector<const json*, 64> todo{&value};
  while (!todo.empty()) {
    const json* v = todo.back();
    todo.pop_back();
    switch (v->type()) {
      case json::value_t::array: {
        const auto& items = v->get_ref<const json::array_t&>();
        total += json_heap::kArray + json_heap::elements(items.capacity());
        for (const auto& item : items) todo.push_back(&item);
        break;
      }
      case json::value_t::object: {
        const auto& members = v->get_ref<const json::object_t&>();
        total += json_heap::kObject;
        for (const auto& [key, item] : members) {
          total += json_heap::member(key.size());
          todo.push_back(&item);
        }
        break;
      }
      case json::value_t::string: total += json_heap::string(v->get_ref<const json::string_t&>().size()); break;
      case json::value_t::binary: total += json_heap::binary(v->get_binary().size()); break;
      default: break;
    }
  }
  return total;
}

std::size_t parsed_json_footprint(std::string_view text) {
  // With the reader that parses requests, so that the count follows it to
  // its first fault, and without copying the text.
  TextSource src(text);
  std::size_t total = 0;
  (void)count_value(src, false, total);
  return total;
}

}  // namespace corvane::core::encoding
