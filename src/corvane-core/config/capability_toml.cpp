/*
 * Reads a capability in two steps: the name is matched against a table to get an index, then the
 * payload is read according to the kind that index stands for.
 */
#include "corvane-core/config/capability_toml.hpp"

#include <array>

namespace corvane::core::config::toml_read {

namespace {

// In variant order; the last one carries a name.
constexpr std::array<std::string_view, 6> kCapabilityNames = {"signing",   "anchoring", "session_events",
                                                               "discovery", "compute",   "custom"};

}  // namespace

Read<identity::Capability> TomlCodec<identity::Capability>::read(const toml::node& v, KeyPath& at) {
  using Kind = identity::Capability::Kind;
  auto choice = read_variant(v, kCapabilityNames, at);
  if (!choice) return tl::unexpected(std::move(choice.error()));
  // The index is cast straight to the kind, so the table and the enumeration must keep the same
  // order.
  const auto kind = static_cast<Kind>(choice->index);
  if (kind == Kind::Custom) {
    auto name = read_text_variant(v, *choice, at);
    if (!name) return tl::unexpected(std::move(name.error()));
    return identity::Capability::custom(std::move(*name));
  }
  // The payload is checked before the plain kind is returned, so a fault in it is reported.
  if (auto ok = read_unit_variant(*choice, at); !ok) return tl::unexpected(std::move(ok.error()));
  return identity::Capability(kind);
}

}  // namespace corvane::core::config::toml_read
