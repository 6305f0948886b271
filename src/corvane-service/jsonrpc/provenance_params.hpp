#pragma once

// The params records of the provenance methods: an object by exact member
// names (others skipped) or an array by position.

#include <cstdint>
#include <optional>

#include "corvane-core/encoding/record.hpp"
#include "corvane-core/entities/entity_reference.hpp"
#include "corvane-core/types/content_hash.hpp"

namespace corvane::service::jsonrpc {

// "provenance.graph": no depth (absent or null) walks to the engine's
// default depth.
struct ProvenanceParams {
  core::entities::EntityReference entity;
  std::optional<std::uint32_t> depth;
};

// "provenance.export_provo".
struct ExportProvoParams {
  core::types::ContentHash hash;
};

// "provenance.export_graph_provo": the depth is 10 when absent; null is
// refused.
struct ExportGraphProvoParams {
  static constexpr std::uint32_t kDefaultDepth = 10;
  core::entities::EntityReference entity;
  std::uint32_t depth = kDefaultDepth;
};

}  // namespace corvane::service::jsonrpc

template <>
struct corvane::core::encoding::Record<corvane::service::jsonrpc::ProvenanceParams> {
  using T = corvane::service::jsonrpc::ProvenanceParams;
  static constexpr std::string_view name = "ProvenanceParams";
  static constexpr auto fields = std::make_tuple(field("entity", &T::entity), field("depth", &T::depth).with_default());
};

template <>
struct corvane::core::encoding::Record<corvane::service::jsonrpc::ExportProvoParams> {
  using T = corvane::service::jsonrpc::ExportProvoParams;
  static constexpr std::string_view name = "ExportProvoParams";
  static constexpr auto fields = std::make_tuple(field("hash", &T::hash));
};

template <>
struct corvane::core::encoding::Record<corvane::service::jsonrpc::ExportGraphProvoParams> {
  using T = corvane::service::jsonrpc::ExportGraphProvoParams;
  static constexpr std::string_view name = "ExportGraphProvoParams";
  static constexpr auto fields = std::make_tuple(
      field("entity", &T::entity), field("depth", &T::depth).with_default([] { return T::kDefaultDepth; }));
};
