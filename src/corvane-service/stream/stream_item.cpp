/*
 * Converts a StreamItem to and from one line of JSON, with the variant's index as the link between
 * a C++ alternative and its "type" name. Writing looks the name up by index and appends that
 * alternative's members; reading finds the name first, then decodes the remaining members as the
 * alternative at the same index.
 */
#include "corvane-service/stream/stream_item.hpp"

#include <array>

#include "corvane-core/encoding/api.hpp"
#include "corvane-core/encoding/enum.hpp"
#include "corvane-core/encoding/text_source.hpp"

namespace corvane::service::stream {

namespace enc = core::encoding;

namespace {

// Must keep the order of StreamItem's variant: index 2 is "End" here, in the variant and in the
// switch of parse_ndjson_line().
constexpr std::array<std::string_view, 4> kNames = {"Data", "Progress", "End", "Error"};
using Variant = decltype(StreamItem::value);

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

template <std::size_t I>
enc::Decoded<StreamItem> read_variant(enc::JsonSource& src, const enc::Content& rest) {
  using V = std::variant_alternative_t<I, Variant>;
  auto v = enc::read_tagged_fields<V>(src, rest);
  if (!v) return tl::unexpected(std::move(v.error()));
  return StreamItem{Variant(std::in_place_index<I>, std::move(*v))};
}

}  // namespace

std::string StreamItem::to_ndjson_line() const {
  std::string out;
  enc::JsonTextWriter w(out);
  w.raw('{');
  w.key("type");
  w.string(kNames[value.index()]);
  std::visit([&](const auto& v) { enc::RecordCodec<std::remove_cvref_t<decltype(v)>>::write_members(w, v, false); },
             value);
  w.raw('}');
  return out;
}

enc::Decoded<StreamItem> parse_ndjson_line(std::string_view line) {
  while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
  while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
  enc::TextSource src(line);
  auto tagged = enc::read_internally_tagged(src, "type", "StreamItem", kNames);
  if (!tagged) return tl::unexpected(std::move(tagged.error()));
  if (auto ok = src.finish(); !ok) return tl::unexpected(std::move(ok.error()));
  switch (tagged->index) {
    case 0: return read_variant<0>(src, tagged->rest);
    case 1: return read_variant<1>(src, tagged->rest);
    case 2: return read_variant<2>(src, tagged->rest);
    // Stands for index 3, "Error", the last of the four names offered above.
    default: return read_variant<3>(src, tagged->rest);
  }
}

}  // namespace corvane::service::stream
