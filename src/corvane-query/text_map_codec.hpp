/*
 * Converts a text-keyed hash map to and from JSON and a compact binary form, leaving each value to
 * the value type's own codec. JSON text goes through a sorted view of the entries, so equal maps
 * give the same key order. The compact side skips sorting, and its size and encode functions must
 * stay in step. Reading stops at the first error and passes it on.
 */
#pragma once

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "corvane-core/encoding/codec.hpp"

namespace corvane::query {

// Field codec of a hash map with text keys. JSON: an object whose members
// come out in byte order of their keys; of a key read twice the last value
// is kept. Compact: the entry count, then each key and value in the map's
// own iteration order.
template <class V>
struct TextMapCodec {
  using Map = std::unordered_map<std::string, V>;
  using Inner = core::encoding::Codec<V>;

  // The pointers refer to the map's own entries, so they hold only while the map is alive and
  // unchanged. Byte order puts "Z" before "a" and "a10" before "a2".
  static std::vector<const typename Map::value_type*> sorted(const Map& m) {
    std::vector<const typename Map::value_type*> entries;
    entries.reserve(m.size());
    for (const auto& e : m) entries.push_back(&e);
    std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    return entries;
  }

  static void write_text(core::encoding::JsonTextWriter& w, const Map& m) {
    w.raw('{');
    bool first = true;
    for (const auto* e : sorted(m)) {
      if (!first) w.raw(',');
      first = false;
      w.key(e->first);
      Inner::write_text(w, e->second);
    }
    w.raw('}');
  }
  // No sort is needed here: the default nlohmann::json object keeps its keys ordered.
  static nlohmann::json to_value(const Map& m) {
    nlohmann::json o = nlohmann::json::object();
    for (const auto& [k, v] : m) o[k] = Inner::to_value(v);
    return o;
  }
  static core::encoding::Decoded<Map> read(core::encoding::JsonSource& src) {
    if (auto ok = src.begin_object(); !ok) return tl::unexpected(ok.error());
    Map out;
    while (true) {
      auto key = src.next_key();
      if (!key) return tl::unexpected(key.error());
      if (!*key) break;
      std::string k(**key);
      auto v = Inner::read(src);
      if (!v) return tl::unexpected(v.error());
      out.insert_or_assign(std::move(k), std::move(*v));
    }
    return out;
  }
  // Counts exactly what encode writes: the entry count, then each key and value. A change to one
  // needs the same change in the other.
  static std::size_t size(const Map& m) {
    std::size_t n = core::encoding::compact::varint_size(m.size());
    for (const auto& [k, v] : m) n += core::encoding::compact::text_size(k) + Inner::size(v);
    return n;
  }
  static void encode(core::encoding::compact::Writer& w, const Map& m) {
    w.varint(m.size());
    for (const auto& [k, v] : m) {
      w.text(k);
      Inner::encode(w, v);
    }
  }
  static core::encoding::Decoded<Map> decode(core::encoding::compact::Reader& r) {
    Map out;
    if (auto ok = decode_into(r, out); !ok) return tl::unexpected(std::move(ok.error()));
    return out;
  }
  static core::encoding::Decoded<void> decode_into(core::encoding::compact::Reader& r, Map& out) {
    auto count = r.count();
    if (!count) return tl::unexpected(std::move(count.error()));
    out.clear();
    // No room is reserved from the count, so the map grows only with entries actually read. If one
    // fails, out keeps those before it.
    for (std::uint64_t i = 0; i < *count; ++i) {
      auto k = r.text();
      if (!k) return tl::unexpected(std::move(k.error()));
      auto v = Inner::decode(r);
      if (!v) return tl::unexpected(std::move(v.error()));
      // A repeated key overwrites the earlier value, so the map can end up smaller than the count.
      out.insert_or_assign(std::move(*k), std::move(*v));
    }
    return {};
  }
};

}  // namespace corvane::query
