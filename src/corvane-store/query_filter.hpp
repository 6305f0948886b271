#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "corvane-core/agents/did.hpp"
#include "corvane-core/braid/braid_type.hpp"
#include "corvane-core/encoding/record.hpp"
#include "corvane-core/types/content_hash.hpp"
#include "corvane-core/types/timestamp.hpp"

namespace corvane::store {

// Search criteria of a query. Every present criterion must hold; an absent
// one imposes nothing, so the default filter matches every braid. `limit`
// and `offset` only shape the page of a query.
struct QueryFilter {
  std::optional<core::types::ContentHash> data_hash;
  std::optional<core::agents::Did> attributed_to;
  std::optional<core::braid::BraidType> braid_type;  // the kind only is compared
  std::optional<core::types::Timestamp> created_after;   // inclusive
  std::optional<core::types::Timestamp> created_before;  // inclusive
  std::optional<std::string> mime_type;
  std::optional<std::string> tag;
  std::optional<std::string> source_ambrel;
  std::optional<std::string> niche;
  std::optional<std::string> source_gate;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;

  [[nodiscard]] QueryFilter with_agent(core::agents::Did agent) && {
    attributed_to = std::move(agent);
    return std::move(*this);
  }
  [[nodiscard]] QueryFilter with_type(core::braid::BraidType type) && {
    braid_type = std::move(type);
    return std::move(*this);
  }
  [[nodiscard]] QueryFilter with_mime_type(std::string mime) && {
    mime_type = std::move(mime);
    return std::move(*this);
  }

  friend bool operator==(const QueryFilter&, const QueryFilter&) = default;
};

// Diagnostic text for logs: the type name and the twelve fields by name.
[[nodiscard]] std::string debug_text(const QueryFilter& f);

}  // namespace corvane::store

template <>
struct corvane::core::encoding::Record<corvane::store::QueryFilter> {
  using T = corvane::store::QueryFilter;
  static constexpr std::string_view name = "QueryFilter";
  static constexpr auto fields = std::make_tuple(
      field("data_hash", &T::data_hash), field("attributed_to", &T::attributed_to),
      field("braid_type", &T::braid_type), field("created_after", &T::created_after),
      field("created_before", &T::created_before), field("mime_type", &T::mime_type), field("tag", &T::tag),
      field("source_ambrel", &T::source_ambrel), field("niche", &T::niche), field("source_gate", &T::source_gate),
      field("limit", &T::limit), field("offset", &T::offset));
};
