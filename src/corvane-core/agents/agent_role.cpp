#include "corvane-core/agents/agent_role.hpp"

#include "corvane-core/agents/debug_quote.hpp"

namespace corvane::core::agents {

std::string AgentRole::display() const {
  return is_custom() ? custom_name_ : std::string(variant_name());
}

std::string AgentRole::debug() const {
  return is_custom() ? "Custom(" + debug_quote(custom_name_) + ")" : std::string(variant_name());
}

std::ostream& operator<<(std::ostream& os, const AgentRole& role) { return os << role.display(); }

}  // namespace corvane::core::agents

namespace corvane::core::encoding {

using agents::AgentRole;

void Codec<AgentRole>::write_text(JsonTextWriter& w, const AgentRole& v) {
  if (v.is_custom()) {
    write_variant_text(w, v.variant_name(), [&] { w.string(v.custom_name()); });
  } else {
    w.string(v.variant_name());
  }
}

nlohmann::json Codec<AgentRole>::to_value(const AgentRole& v) {
  if (v.is_custom()) return variant_value(v.variant_name(), v.custom_name());
  return std::string(v.variant_name());
}

Decoded<AgentRole> Codec<AgentRole>::read(JsonSource& src) {
  auto v = read_variant_head(src, "AgentRole", AgentRole::kNames);
  if (!v) return tl::unexpected(v.error());
  const auto kind = static_cast<AgentRole::Kind>(v->index);
  if (kind != AgentRole::Kind::Custom) {
    if (auto ok = read_unit_payload(src, v->head); !ok) return tl::unexpected(ok.error());
    return AgentRole(kind);
  }
  if (auto ok = expect_payload(src, v->head, false); !ok) return tl::unexpected(ok.error());
  auto name = Codec<std::string>::read(src);
  if (!name) return tl::unexpected(name.error());
  if (auto ok = src.end_enum(v->head); !ok) return tl::unexpected(ok.error());
  return AgentRole::custom(std::move(*name));
}

std::size_t Codec<AgentRole>::size(const AgentRole& v) {
  const std::size_t index = compact::varint_size(static_cast<std::uint64_t>(v.kind()));
  return v.is_custom() ? index + compact::text_size(v.custom_name()) : index;
}

void Codec<AgentRole>::encode(compact::Writer& w, const AgentRole& v) {
  w.varint(static_cast<std::uint64_t>(v.kind()));
  if (v.is_custom()) w.text(v.custom_name());
}

Decoded<AgentRole> Codec<AgentRole>::decode(compact::Reader& r) {
  auto index = r.variant_index(static_cast<std::uint32_t>(AgentRole::kNames.size()));
  if (!index) return tl::unexpected(index.error());
  const auto kind = static_cast<AgentRole::Kind>(*index);
  if (kind != AgentRole::Kind::Custom) return AgentRole(kind);
  auto name = r.text();
  if (!name) return tl::unexpected(name.error());
  return AgentRole::custom(std::move(*name));
}

}  // namespace corvane::core::encoding
