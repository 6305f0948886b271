#include "corvane-core/agents/agent_type.hpp"

#include <fmt/format.h>

#include "corvane-core/encoding/content_source.hpp"

namespace corvane::core::encoding {

using agents::AgentType;
using agents::AgentTypeBin;
using agents::AgentTypeJson;

namespace {

constexpr std::string_view kEnumName = "AgentTypeJson";

// Reads kind V's fields from what the tag left: the other members, or the
// elements after the tag. Elements beyond the fields are refused once the
// fields themselves have read.
template <class V>
Decoded<AgentTypeJson> read_fields(JsonSource& outer, const Content& rest) {
  constexpr std::size_t kFields = RecordCodec<V>::kFields;
  const Content::Seq* seq = rest.seq();
  const bool surplus = seq != nullptr && seq->size() > kFields;
  const Content fields = surplus ? Content{Content::Seq(seq->begin(), seq->begin() + kFields)} : Content{};
  auto v = read_tagged_fields<V>(outer, surplus ? fields : rest);
  if (!v) return tl::unexpected(v.error());
  if (surplus) {
    return outer.fail(messages::invalid_length(
        seq->size(), fmt::format("{} element{} in sequence", kFields, kFields == 1 ? "" : "s")));
  }
  return AgentTypeJson{std::move(*v)};
}

template <class V>
Decoded<AgentTypeBin> decode_kind(compact::Reader& r) {
  auto v = RecordCodec<V>::decode(r);
  if (!v) return tl::unexpected(v.error());
  return AgentTypeBin{std::move(*v)};
}

}  // namespace

void Codec<AgentTypeJson>::write_text(JsonTextWriter& w, const AgentTypeJson& v) {
  w.raw('{');
  w.key(AgentTypeJson::kTagKey);
  w.string(AgentType::kNames[v.value.index()]);
  std::visit([&](const auto& f) { RecordCodec<std::decay_t<decltype(f)>>::write_members(w, f, false); }, v.value);
  w.raw('}');
}

nlohmann::json Codec<AgentTypeJson>::to_value(const AgentTypeJson& v) {
  nlohmann::json o = std::visit([](const auto& f) { return RecordCodec<std::decay_t<decltype(f)>>::to_value(f); },
                                v.value);
  o[std::string(AgentTypeJson::kTagKey)] = std::string(AgentType::kNames[v.value.index()]);
  return o;
}

Decoded<AgentTypeJson> Codec<AgentTypeJson>::read(JsonSource& src) {
  auto tagged = read_internally_tagged(src, AgentTypeJson::kTagKey, kEnumName, AgentType::kNames);
  if (!tagged) return tl::unexpected(tagged.error());
  switch (tagged->index) {
    case 0: return read_fields<AgentType::Person>(src, tagged->rest);
    case 1: return read_fields<AgentType::Organization>(src, tagged->rest);
    case 2: return read_fields<AgentType::SoftwareAgent>(src, tagged->rest);
    default: return read_fields<AgentType::Device>(src, tagged->rest);
  }
}

std::size_t Codec<AgentTypeBin>::size(const AgentTypeBin& v) {
  return compact::varint_size(v.value.index()) +
         std::visit([](const auto& f) { return RecordCodec<std::decay_t<decltype(f)>>::size(f); }, v.value);
}

void Codec<AgentTypeBin>::encode(compact::Writer& w, const AgentTypeBin& v) {
  w.varint(v.value.index());
  std::visit([&](const auto& f) { RecordCodec<std::decay_t<decltype(f)>>::encode(w, f); }, v.value);
}

Decoded<AgentTypeBin> Codec<AgentTypeBin>::decode(compact::Reader& r) {
  auto index = r.variant_index(static_cast<std::uint32_t>(AgentType::kNames.size()));
  if (!index) return tl::unexpected(index.error());
  switch (*index) {
    case 0: return decode_kind<AgentType::Person>(r);
    case 1: return decode_kind<AgentType::Organization>(r);
    case 2: return decode_kind<AgentType::SoftwareAgent>(r);
    default: return decode_kind<AgentType::Device>(r);
  }
}

}  // namespace corvane::core::encoding
