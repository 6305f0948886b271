#include "corvane-core/encoding/codec.hpp"

#include <nlohmann/json.hpp>

#include "corvane-core/encoding/api.hpp"
#include "corvane-core/encoding/json_footprint.hpp"
#include "corvane-core/encoding/text_source.hpp"

namespace corvane::core::encoding {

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
      for (const auto& e : seq) a.push_back(content_to_value(e));
      return a;
    }
    nlohmann::json operator()(const Content::Map& map) const {
      nlohmann::json o = nlohmann::json::object();
      for (const auto& [k, v] : map) o[k] = content_to_value(v);
      return o;
    }
  };
  return std::visit(Convert{}, c.value);
}

namespace {
std::string json_text(const nlohmann::json& v) {
  std::string out;
  JsonTextWriter w(out);
  w.value(v);
  return out;
}
}  // namespace

Decoded<nlohmann::json> Codec<nlohmann::json>::read(JsonSource& src) {
  auto c = src.capture();
  if (!c) return tl::unexpected(c.error());
  return content_to_value(*c);
}

Decoded<nlohmann::json> Codec<nlohmann::json>::decode(compact::Reader&) {
  return fail(std::string(compact::kSelfDescribing));
}

Decoded<std::size_t> Codec<nlohmann::json>::measure(compact::Reader&) {
  return fail(std::string(compact::kSelfDescribing));
}

Decoded<nlohmann::json> parse_json(std::string_view text) { return from_json_text<nlohmann::json>(text); }

std::size_t Codec<nlohmann::json>::size(const nlohmann::json& v) { return compact::text_size(json_text(v)); }
void Codec<nlohmann::json>::encode(compact::Writer& w, const nlohmann::json& v) { w.text(json_text(v)); }

void Codec<JsonMap>::write(JsonTextWriter& w, const JsonMap& m) { Codec<JsonMap::Base>::write(w, m); }
void Codec<JsonMap>::write(JsonValueBuilder& b, const JsonMap& m) { Codec<JsonMap::Base>::write(b, m); }

Decoded<JsonMap> Codec<JsonMap>::read(JsonSource& src) {
  auto m = Codec<JsonMap::Base>::read(src);
  if (!m) return tl::unexpected(std::move(m.error()));
  return JsonMap(std::move(*m));
}

std::size_t Codec<JsonMap>::size(const JsonMap& m) { return Codec<JsonMap::Base>::size(m); }

void Codec<JsonMap>::encode(compact::Writer& w, const JsonMap& m) { Codec<JsonMap::Base>::encode(w, m); }

Decoded<JsonMap> Codec<JsonMap>::decode(compact::Reader& r) {
  auto m = Codec<JsonMap::Base>::decode(r);
  if (!m) return tl::unexpected(std::move(m.error()));
  return JsonMap(std::move(*m));
}

Decoded<std::size_t> Codec<JsonMap>::measure(compact::Reader& r) { return Codec<JsonMap::Base>::measure(r); }

Decoded<JsonTextMapCodec::Map> JsonTextMapCodec::read(JsonSource& src) {
  auto m = Codec<Map::Base>::read(src);
  if (!m) return tl::unexpected(std::move(m.error()));
  return Map(std::move(*m));
}

std::size_t JsonTextMapCodec::size(const Map& m) {
  std::size_t n = compact::varint_size(m.size());
  for (const auto& [k, v] : m) n += compact::text_size(k) + compact::text_size(json_text(v));
  return n;
}

void JsonTextMapCodec::encode(compact::Writer& w, const Map& m) {
  w.varint(m.size());
  for (const auto& [k, v] : m) {
    w.text(k);
    w.text(json_text(v));
  }
}

Decoded<JsonTextMapCodec::Map> JsonTextMapCodec::decode(compact::Reader& r) {
  auto count = r.count();
  if (!count) return tl::unexpected(count.error());
  Map out;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto k = r.text();
    if (!k) return tl::unexpected(k.error());
    auto text = r.text_view();
    if (!text) return tl::unexpected(text.error());
    TextSource src(*text);
    auto v = Codec<nlohmann::json>::read(src);
    if (!v) return tl::unexpected(v.error());
    if (auto ok = src.finish(); !ok) return tl::unexpected(ok.error());
    out.insert_or_assign(std::move(*k), std::move(*v));
  }
  return out;
}

Decoded<std::size_t> JsonTextMapCodec::measure(compact::Reader& r) {
  auto count = r.count();
  if (!count) return tl::unexpected(count.error());
  std::size_t total = 0;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto k = r.text_view();
    if (!k) return tl::unexpected(k.error());
    auto text = r.text_view();
    if (!text) return tl::unexpected(text.error());
    total += memory::heap::kTreeNode<Map::value_type> + memory::heap::assigned_text(k->size()) + parsed_json_footprint(*text);
  }
  return total;
}

}  // namespace corvane::core::encoding
