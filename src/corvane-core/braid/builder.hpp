#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "corvane-core/braid/braid.hpp"
#include "corvane-core/braid/cross_gate_attribution.hpp"
#include "corvane-core/error/corvane_error.hpp"
#include "corvane-core/privacy/privacy_metadata.hpp"

namespace corvane::core::braid {

// Makes a Braid. Setters consume the builder and hand it back, so calls
// chain on the temporary from Braid::builder() (or on std::move(builder));
// none checks what it is given. `size`, `generated_at_time` and
// `invalidated_at_time` are assigned directly.
//
// build() checks, in this order, that data_hash, mime_type, size and
// was_attributed_to were given ("validation error: data_hash is required",
// …), then derives the identifier from the content hash, stamps the current
// time unless a generation time was given, and fills in the default context
// (read from the environment at this build) and the unsigned witness when
// none was given.
//
//   auto braid = Braid::builder().data_hash(hash).mime_type("text/plain")
//                    .attributed_to(agent).with_size(12).build();
class BraidBuilder {
 public:
  BraidBuilder() = default;

  // Content size in bytes; required at build.
  std::optional<std::uint64_t> size;
  // The generation time; the build time when unset.
  std::optional<types::Timestamp> generated_at_time;
  // When set, the braid no longer holds from this time.
  std::optional<types::Timestamp> invalidated_at_time;

  [[nodiscard]] BraidBuilder data_hash(types::ContentHash hash) &&;
  [[nodiscard]] BraidBuilder data_hash(std::string hash) &&;  // taken unchecked
  [[nodiscard]] BraidBuilder mime_type(std::string mime) &&;
  [[nodiscard]] BraidBuilder mime_type(std::string_view mime) &&;
  [[nodiscard]] BraidBuilder mime_type(const char* mime) && { return std::move(*this).mime_type(std::string_view(mime)); }
  [[nodiscard]] BraidBuilder attributed_to(agents::Did agent) &&;
  [[nodiscard]] BraidBuilder generated_by(activities::Activity activity) &&;
  // Appends one source; sources keep call order.
  [[nodiscard]] BraidBuilder derived_from(entities::EntityReference source) &&;
  // Appends one alternate rendering.
  [[nodiscard]] BraidBuilder alternate_of(entities::EntityReference alternate) &&;
  // Replaces the whole metadata, including a cross-gate attribution set
  // before.
  [[nodiscard]] BraidBuilder metadata(types::BraidMetadata metadata) &&;
  // Sets the cross-gate attribution inside the metadata held now.
  [[nodiscard]] BraidBuilder cross_gate(CrossGateAttribution attribution) &&;
  // Replaces the metadata's privacy at build, whatever the call order.
  [[nodiscard]] BraidBuilder privacy(privacy::PrivacyMetadata privacy) &&;
  // Replaces the whole family attributes, including a source gate set
  // before.
  [[nodiscard]] BraidBuilder tsmk(types::TessmarkAttributes tsmk) &&;
  // Sets the source gate inside the family attributes held now.
  [[nodiscard]] BraidBuilder source_gate(types::SharedText gate) &&;
  [[nodiscard]] BraidBuilder witness(::corvane::core::witness::Witness witness) &&;
  [[nodiscard]] BraidBuilder context(BraidContext context) &&;
  [[nodiscard]] BraidBuilder braid_type(BraidType type) &&;

  // Convenience for the assignable members, for chaining.
  [[nodiscard]] BraidBuilder with_size(std::uint64_t bytes) && {
    size = bytes;
    return std::move(*this);
  }
  [[nodiscard]] BraidBuilder with_generated_at_time(types::Timestamp t) && {
    generated_at_time = t;
    return std::move(*this);
  }

  // Builds over the process environment.
  [[nodiscard]] tl::expected<Braid, error::CorvaneError> build() &&;
  // Builds reading the default context's IRIs through `env` (only when no
  // context was given).
  [[nodiscard]] tl::expected<Braid, error::CorvaneError> build(const EnvLookup& env) &&;

 private:
  std::optional<types::ContentHash> data_hash_;
  std::optional<std::string> mime_type_;
  std::optional<agents::Did> was_attributed_to_;
  std::optional<activities::Activity> was_generated_by_;
  std::vector<entities::EntityReference> was_derived_from_;
  std::vector<entities::EntityReference> alternate_of_;
  types::BraidMetadata metadata_;
  std::optional<privacy::PrivacyMetadata> privacy_;
  types::TessmarkAttributes tsmk_;
  std::optional<::corvane::core::witness::Witness> witness_;
  std::optional<BraidContext> context_;
  BraidType braid_type_;
};

}  // namespace corvane::core::braid
