/*
 * Codecs for free-form JSON values: alone, behind a shared block, and as maps with text keys. In
 * the compact shape such a value travels as its JSON text after a length, so sizing and encoding
 * both count that text first. Reading a lone value back from that shape is refused, while the map
 * codec that parses each value's text accepts it. The measuring functions follow the same steps as
 * the matching readers and report each allocation to a tally, so a change to a reader's order or
 * storage needs the same change in its measure.
 */
#include "corvane-core/encoding/codec.hpp"

#include "corvane-core/encoding/json_text_size.hpp"

#include <nlohmann/json.hpp>

#include "corvane-core/encoding/api.hpp"
#include "corvane-core/encoding/json_footprint.hpp"
#include "corvane-core/encoding/json_heap_size.hpp"
#include "corvane-core/encoding/text_source.hpp"

namespace corvane::core::encoding {

// Picks the overload for the alternative held and calls itself for nested lists and maps, so the
// call depth follows the nesting of the content.
nlohmann::json content_to_value(const Content& c) {
  struct Convert {
    nlohmann::json operator()(std::monostate) const { return nullptr; }
    nlohmann::json operator()(bool b) const { return b; }
    nlohmann::json operator()(std::uint64_t u) const { return u; }
    nlohmann::json operator()(std::int64_t i) const { return i; }
    nlohmann::json operator()(double d) const { return d; }
    nlohmann::json operator()(const std::string& s) const { return s; }
    nlohmann::json operator()(const Content::Seq& seq) const {
      nlohmann::json a = nlohmann::json::array();
      // Working on the underlying array lets its storage be reserved once for the known number of
      // elements.
      auto& items = a.get_ref<nlohmann::json::array_t&>();
      items.reserve(seq.size());
      for (const auto& e : seq) items.push_back(content_to_value(e));
      return a;
    }
    nlohmann::json operator()(const Content::Map& map) const {
      nlohmann::json o = nlohmann::json::object();
      // A repeated key finds the member already made and assigns over it: a=1 then a=2 leaves a=2.
      for (const auto& [k, v] : map) o[k] = content_to_value(v);
      return o;
    }
  };
  return std::visit(Convert{}, c.value);
}


Decoded<nlohmann::json> Codec<nlohmann::json>::read(JsonSource& src) {
  nlohmann::json out;
  if (auto ok = src.read_json(out); !ok) {
    // What was read up to the fault goes before the error is handed back.
    release_json(out);
    return tl::unexpected(std::move(ok.error()));
  }
  return out;
}

Decoded<nlohmann::json> Codec<nlohmann::json>::decode(compact::Reader&) {
  return fail(std::string(compact::kSelfDescribing));
}

// Fails just as decode() does, so a caller that counts first gets the refusal before anything is
// built.
Decoded<void> Codec<nlohmann::json>::measure(compact::Reader&, HeapTally&) {
  return fail(std::string(compact::kSelfDescribing));
}

Decoded<void> Codec<nlohmann::json>::measure_text(TextSource& src, HeapTally& heap) { return measure_json(src, heap); }

// The whole text must be one value: "1 2" reads 1, then fails when the source is finished.
Decoded<nlohmann::json> parse_json(std::string_view text) { return from_json_text<nlohmann::json>(text); }

// The size pass counts the text without writing it; the encoding counts it
// again for its length and writes it once, straight into the message.
std::size_t Codec<nlohmann::json>::size(const nlohmann::json& v) {
  // The value true has 4 bytes of text and a one-byte length, so 5 in all.
  const std::size_t n = json_text_size(v);
  return compact::varint_size(n) + n;
}
void Codec<nlohmann::json>::encode(compact::Writer& w, const nlohmann::json& v) {
  // The length goes out before the text, so the count must equal the bytes the writer then
  // appends. If they differed, a reader would take the next field from the wrong place.
  w.text_written_by(json_text_size(v), [&](compact::Bytes& out) { JsonBytesWriter(out).value(v); });
}

Decoded<SharedJson> Codec<SharedJson>::read(JsonSource& src) {
  auto v = Codec<nlohmann::json>::read(src);
  if (!v) return tl::unexpected(std::move(v.error()));
  // Wrapped only after a successful read, so a fault never makes a shared block.
  return SharedJson(std::move(*v));
}
std::size_t Codec<SharedJson>::size(const SharedJson& v) { return Codec<nlohmann::json>::size(v.value()); }
void Codec<SharedJson>::encode(compact::Writer& w, const SharedJson& v) { Codec<nlohmann::json>::encode(w, v.value()); }
Decoded<SharedJson> Codec<SharedJson>::decode(compact::Reader&) { return fail(std::string(compact::kSelfDescribing)); }
Decoded<void> Codec<SharedJson>::measure(compact::Reader&, HeapTally&) {
  return fail(std::string(compact::kSelfDescribing));
}
// The value as it is read, then its block, which takes it over.
Decoded<void> Codec<SharedJson>::measure_text(TextSource& src, HeapTally& heap) {
  if (auto ok = measure_json(src, heap); !ok) return ok;
  // Added after the tree because both are held together once the value is whole.
  heap.add(json_heap::kShared);
  return {};
}

void Codec<JsonMap>::write(JsonTextWriter& w, const JsonMap& m) { Codec<JsonMap::Base>::write(w, m); }
void Codec<JsonMap>::write(JsonValueBuilder& b, const JsonMap& m) { Codec<JsonMap::Base>::write(b, m); }

Decoded<JsonMap> Codec<JsonMap>::read(JsonSource& src) {
  auto m = Codec<JsonMap::Base>::read(src);
  if (!m) return tl::unexpected(std::move(m.error()));
  return JsonMap(std::move(*m));
}

std::size_t Codec<JsonMap>::size(const JsonMap& m) { return Codec<JsonMap::Base>::size(m); }

void Codec<JsonMap>::encode(compact::Writer& w, const JsonMap& m) { Codec<JsonMap::Base>::encode(w, m); }

// Each value goes through the refusing codec, so a map with entries fails at its first value,
// while a count of zero gives an empty map.
Decoded<JsonMap> Codec<JsonMap>::decode(compact::Reader& r) {
  auto m = Codec<JsonMap::Base>::decode(r);
  if (!m) return tl::unexpected(std::move(m.error()));
  return JsonMap(std::move(*m));
}

Decoded<void> Codec<JsonMap>::measure(compact::Reader& r, HeapTally& heap) {
  return Codec<JsonMap::Base>::measure(r, heap);
}

Decoded<void> Codec<JsonMap>::measure_text(TextSource& src, HeapTally& heap) {
  return Codec<JsonMap::Base>::measure_text(src, heap);
}

Decoded<JsonTextMapCodec::Map> JsonTextMapCodec::read(JsonSource& src) {
  auto m = Codec<Map::Base>::read(src);
  if (!m) return tl::unexpected(std::move(m.error()));
  return Map(std::move(*m));
}

// Must add up the same pieces encode() writes, since append_compact reserves its buffer from this
// figure.
std::size_t JsonTextMapCodec::size(const Map& m) {
  std::size_t n = compact::varint_size(m.size());
  for (const auto& [k, v] : m) n += compact::text_size(k) + Codec<nlohmann::json>::size(v.value());
  return n;
}

void JsonTextMapCodec::encode(compact::Writer& w, const Map& m) {
  w.varint(m.size());
  for (const auto& [k, v] : m) {
    w.text(k);
    Codec<nlohmann::json>::encode(w, v.value());
  }
}

Decoded<JsonTextMapCodec::Map> JsonTextMapCodec::decode(compact::Reader& r) {
  auto count = r.count();
  if (!count) return tl::unexpected(count.error());
  Map out;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto k = r.text();
    if (!k) return tl::unexpected(k.error());
    // The key is taken as a string because the map keeps it; the value's text is only needed while
    // it is parsed.
    auto text = r.text_view();
    if (!text) return tl::unexpected(text.error());
    TextSource src(*text);
    auto v = Codec<nlohmann::json>::read(src);
    if (!v) return tl::unexpected(v.error());
    // Each text must hold exactly one value; anything but white space after it fails the whole
    // map, not just this entry.
    if (auto ok = src.finish(); !ok) return tl::unexpected(ok.error());
    // A key that comes twice keeps its later value.
    Codec<Map::Base>::put(out, std::move(*k), SharedJson(std::move(*v)));
  }
  return out;
}

// As decode() reads: the key, then the value's text parsed (a source of
// its own, whose scratch is held while the value is built and put in the
// map, and goes after that), its shared block, then the entry's node. A text that does not parse is counted up to
// its fault, as far as the parser builds.
Decoded<void> JsonTextMapCodec::measure(compact::Reader& r, HeapTally& heap) {
  auto count = r.count();
  if (!count) return tl::unexpected(count.error());
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto k = r.text_view();
    if (!k) return tl::unexpected(k.error());
    heap.add(memory::heap::assigned_text(k->size()));
    auto text = r.text_view();
    if (!text) return tl::unexpected(text.error());
    TextSource src(*text, TextSource::Mode::Counting);
    // Opened before parsing so that the stretch covers the tree, the shared block and the node,
    // all made while this entry's source is alive.
    const std::size_t before = heap.open_stretch();
    (void)measure_json(src, heap);
    // Added even when the parse failed, which can only raise the count.
    heap.add(json_heap::kShared);
    heap.add(memory::heap::kTreeNode<Map::value_type>);
    // The scratch is known only after the text has been read, so it is added to the stretch on
    // closing. The source ends with each turn of the loop, so its scratch is not carried into the
    // next entry.
    heap.close_stretch(before, src.scratch_footprint() + src.passing_footprint());
  }
  return {};
}

// In JSON text the values stand directly in the object and are read from the caller's source, so
// no scratch is added here; decoded_text_footprint adds it once at the end.
Decoded<void> JsonTextMapCodec::measure_text(TextSource& src, HeapTally& heap) {
  return Codec<Map::Base>::measure_text(src, heap);
}

}  // namespace corvane::core::encoding
