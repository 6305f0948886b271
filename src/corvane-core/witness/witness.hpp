#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "corvane-core/agents/did.hpp"
#include "corvane-core/encoding/record.hpp"
#include "corvane-core/types/timestamp.hpp"

namespace corvane::core::witness {

// The reader defaults of `kind` and `encoding`. They are not the values of
// the placeholder witness, which writers always write out in full.
[[nodiscard]] std::string default_witness_kind();      // "signature"
[[nodiscard]] std::string default_witness_encoding();  // "hex"

// Evidence that somebody vouched for a braid: who, when, what kind of
// evidence, the evidence in the stated text encoding, and optionally the
// algorithm, tier and context. `kind`, `encoding`, `algorithm` and `tier` are
// free text; the constructors below write the values named there.
//
// JSON: a missing field other than `agent` takes its reader default, in the
// object and the array form alike (so a one-element array is a witness).
struct Witness {
  agents::Did agent;
  std::string kind = default_witness_kind();
  std::string evidence;
  types::Timestamp witnessed_at;
  std::string encoding = default_witness_encoding();
  std::optional<std::string> algorithm;
  std::optional<std::string> tier;
  std::optional<std::string> context;

  // The placeholder of a braid nobody signed: empty agent, kind "marker",
  // empty evidence, encoding "none", tier "open", stamped now.
  [[nodiscard]] static Witness unsigned_placeholder();
  // An Ed25519 signature (any number of bytes, unchecked) as standard padded
  // Base64, stamped now, at tier "local", "halden" or "gateway"; the gateway
  // witness also carries the context it was given in.
  [[nodiscard]] static Witness from_ed25519(const agents::Did& agent, std::span<const std::uint8_t> signature);
  [[nodiscard]] static Witness from_halden_ed25519(const agents::Did& agent,
                                                   std::span<const std::uint8_t> signature);
  [[nodiscard]] static Witness from_gateway_ed25519(const agents::Did& agent, std::span<const std::uint8_t> signature,
                                                    std::string_view context);

  friend bool operator==(const Witness&, const Witness&) = default;
};

std::ostream& operator<<(std::ostream& os, const Witness& w);

}  // namespace corvane::core::witness

template <>
struct corvane::core::encoding::Record<corvane::core::witness::Witness> {
  using T = corvane::core::witness::Witness;
  static constexpr std::string_view name = "Witness";
  static constexpr auto fields = std::make_tuple(
      field("agent", &T::agent), field("kind", &T::kind).with_default(&corvane::core::witness::default_witness_kind),
      field("evidence", &T::evidence).with_default(), field("witnessed_at", &T::witnessed_at).with_default(),
      field("encoding", &T::encoding).with_default(&corvane::core::witness::default_witness_encoding),
      field("algorithm", &T::algorithm).with_default(), field("tier", &T::tier).with_default(),
      field("context", &T::context).with_default());
};
