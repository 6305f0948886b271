#include "corvane-core/encoding/json_footprint.hpp"


#include <nlohmann/json.hpp>

#include "corvane-core/encoding/content_measure.hpp"
#include "corvane-core/encoding/heap_tally.hpp"
#include "corvane-core/encoding/json_heap_size.hpp"
#include "corvane-core/encoding/json_walk.hpp"
#include "corvane-core/encoding/text_source.hpp"

namespace corvane::core::encoding {

namespace {
using json = nlohmann::json;
}  // namespace

// Reads the value as TextSource::read_json() reads it, strings and keys as
// views and scalars skipped: an array's slot is made before its element is
// read into it, a member's node (with its key) before its value. Nesting is
// bounded by the reader's depth limit.
Decoded<void> measure_json(TextSource& src, HeapTally& heap) {
  auto kind = src.peek();
  if (!kind) return tl::unexpected(std::move(kind.error()));
  switch (*kind) {
    case JsonKind::String: {
      auto text = src.read_str("a string");
      if (!text) return tl::unexpected(std::move(text.error()));
      heap.add(json_heap::string(text->size()));
      return {};
    }
    case JsonKind::Array: {
      if (auto ok = src.begin_array(); !ok) return ok;
      heap.add(json_heap::kArray);
      GrowingList items(sizeof(json));
      while (true) {
        auto more = src.next_element();
        if (!more) return tl::unexpected(std::move(more.error()));
        if (!*more) return src.end_array();
        items.push(heap);
        if (auto ok = measure_json(src, heap); !ok) return ok;
      }
    }
    case JsonKind::Object: {
      if (auto ok = src.begin_object(); !ok) return ok;
      heap.add(json_heap::kObject);
      while (true) {
        auto key = src.next_key();
        if (!key) return tl::unexpected(std::move(key.error()));
        if (!*key) return {};
        heap.add(json_heap::member((*key)->size()));
        if (auto ok = measure_json(src, heap); !ok) return ok;
      }
    }
    default: return src.skip_value();
  }
}

namespace {

// What the tree holds (kFloor false), or the least a tree equal to it holds
// (kFloor true: arrays at their length; a binary value, which no text
// reads back as one, as nothing).
template <bool kFloor>
std::size_t tree_bytes(const json& value) {
  std::size_t total = 0;
  walk_json(
      value,
      [&](const json& v) {
        switch (v.type()) {
          case json::value_t::array: {
            const auto& items = v.get_ref<const json::array_t&>();
            total += json_heap::kArray + json_heap::elements(kFloor ? items.size() : items.capacity());
            break;
          }
          case json::value_t::object: total += json_heap::kObject; break;
          case json::value_t::string: total += json_heap::string(v.get_ref<const json::string_t&>().size()); break;
          case json::value_t::binary: total += kFloor ? 0 : json_heap::binary(v.get_binary().size()); break;
          default: break;
        }
      },
      [&](const std::string& key) { total += json_heap::member(key.size()); });
  return total;
}

}  // namespace

std::size_t json_footprint(const json& value) { return tree_bytes<false>(value); }

std::size_t json_floor(const json& value) { return tree_bytes<true>(value); }

std::size_t parsed_json_footprint(std::string_view text) {
  // With the reader that parses requests, so that the count follows it to
  // its first fault, and without copying the text.
  TextSource src(text, TextSource::Mode::Counting);
  HeapTally heap;
  auto parsed = measure_json(src, heap);
  if (parsed) parsed = src.finish();
  // A text that does not parse holds its error as well, the same as the
  // counting source's.
  if (!parsed) heap.add(error_footprint(parsed.error().message().size()));
  return heap.peak() + src.scratch_footprint() + src.passing_footprint();
}

}  // namespace corvane::core::encoding
