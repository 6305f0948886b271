#include "corvane-core/encoding/codec.hpp"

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

std::size_t Codec<nlohmann::json>::size(const nlohmann::json& v) { return compact::text_size(json_text(v)); }
void Codec<nlohmann::json>::encode(compact::Writer& w, const nlohmann::json& v) { w.text(json_text(v)); }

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
    auto text = r.text();
    if (!text) return tl::unexpected(text.error());
    TextSource src(*text);
    auto v = Codec<nlohmann::json>::read(src);
    if (!v) return tl::unexpected(v.error());
    if (auto ok = src.finish(); !ok) return tl::unexpected(ok.error());
    out.insert_or_assign(std::move(*k), std::move(*v));
  }
  return out;
}

}  // namespace corvane::core::encoding
