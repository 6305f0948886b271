/*
 * Collects a braid's parts through chained setters and assembles them in build(). Each setter
 * stores its argument, then moves the whole builder into the one it returns, so only the returned
 * builder carries the values on. build() first refuses missing required parts, then moves what was
 * collected into the braid, filling gaps with defaults.
 */
#include "corvane-core/braid/builder.hpp"

namespace corvane::core::braid {

BraidBuilder BraidBuilder::data_hash(types::ContentHash hash) && {
  data_hash_ = std::move(hash);
  return std::move(*this);
}

BraidBuilder BraidBuilder::data_hash(std::string hash) && {
  data_hash_ = types::ContentHash(std::move(hash));
  return std::move(*this);
}

BraidBuilder BraidBuilder::mime_type(std::string mime) && {
  mime_type_ = std::move(mime);
  return std::move(*this);
}

// Copies the viewed characters, so the caller's buffer need not outlive the call.
BraidBuilder BraidBuilder::mime_type(std::string_view mime) && {
  mime_type_ = std::string(mime);
  return std::move(*this);
}

BraidBuilder BraidBuilder::attributed_to(agents::Did agent) && {
  was_attributed_to_ = std::move(agent);
  return std::move(*this);
}

BraidBuilder BraidBuilder::generated_by(activities::Activity activity) && {
  was_generated_by_ = std::move(activity);
  return std::move(*this);
}

BraidBuilder BraidBuilder::derived_from(entities::EntityReference source) && {
  was_derived_from_.push_back(std::move(source));
  return std::move(*this);
}

BraidBuilder BraidBuilder::alternate_of(entities::EntityReference alternate) && {
  alternate_of_.push_back(std::move(alternate));
  return std::move(*this);
}

BraidBuilder BraidBuilder::metadata(types::BraidMetadata metadata) && {
  metadata_ = std::move(metadata);
  return std::move(*this);
}

// Writes straight into metadata_, so order matters: cross_gate(a).metadata(m) ends with m's
// attribution, metadata(m).cross_gate(a) with a.
BraidBuilder BraidBuilder::cross_gate(CrossGateAttribution attribution) && {
  metadata_.cross_gate = std::move(attribution);
  return std::move(*this);
}

// Held apart from metadata_ until build(), so a later metadata() call cannot overwrite it.
BraidBuilder BraidBuilder::privacy(privacy::PrivacyMetadata privacy) && {
  privacy_ = std::move(privacy);
  return std::move(*this);
}

BraidBuilder BraidBuilder::tsmk(types::TessmarkAttributes tsmk) && {
  tsmk_ = std::move(tsmk);
  return std::move(*this);
}

// Changes one field of tsmk_, so a tsmk() call must come before this one for the gate to last.
BraidBuilder BraidBuilder::source_gate(types::SharedText gate) && {
  tsmk_.source_gate = std::move(gate);
  return std::move(*this);
}

BraidBuilder BraidBuilder::witness(::corvane::core::witness::Witness witness) && {
  witness_ = std::move(witness);
  return std::move(*this);
}

BraidBuilder BraidBuilder::context(BraidContext context) && {
  context_ = std::move(context);
  return std::move(*this);
}

BraidBuilder BraidBuilder::braid_type(BraidType type) && {
  braid_type_ = std::move(type);
  return std::move(*this);
}

tl::expected<Braid, error::CorvaneError> BraidBuilder::build() && { return std::move(*this).build(process_environment()); }

// Stops at the first missing part: with neither hash nor size given, only the hash is reported. A
// size of 0 passes, since the check is for presence, not value.
tl::expected<Braid, error::CorvaneError> BraidBuilder::build(const EnvLookup& env) && {
  using error::CorvaneError;
  if (!data_hash_) return tl::unexpected(CorvaneError::validation("data_hash is required"));
  if (!mime_type_) return tl::unexpected(CorvaneError::validation("mime_type is required"));
  types::SharedText mime(std::move(*mime_type_));
  if (!size) return tl::unexpected(CorvaneError::validation("size is required"));
  if (!was_attributed_to_) return tl::unexpected(CorvaneError::validation("was_attributed_to is required"));

  Braid b;
  b.metadata = std::move(metadata_);
  // Must follow the metadata move above, which would otherwise overwrite it. Without a separate
  // privacy value, whatever the metadata carried stays.
  if (privacy_) b.metadata.privacy = std::move(privacy_);
  // Only the chosen branch runs, so env is not consulted when a context was given.
  b.context = context_ ? std::move(*context_) : BraidContext::from_environment(env);
  // Reads data_hash_, so it has to come before the hash is moved into the braid below.
  b.id = types::BraidId::from_hash(*data_hash_);
  b.generated_at_time = generated_at_time ? *generated_at_time : types::Timestamp(types::current_timestamp_nanos());
  b.witness = witness_ ? std::move(*witness_) : ::corvane::core::witness::Witness::unsigned_placeholder();
  b.braid_type = std::move(braid_type_);
  b.data_hash = std::move(*data_hash_);
  b.mime_type = std::move(mime);
  b.size = *size;
  b.was_attributed_to = std::move(*was_attributed_to_);
  b.was_generated_by = std::move(was_generated_by_);
  b.was_derived_from = std::move(was_derived_from_);
  b.alternate_of = std::move(alternate_of_);
  b.invalidated_at_time = invalidated_at_time;
  b.tsmk = std::move(tsmk_);
  return b;
}

}  // namespace corvane::core::braid
