#pragma once

// The params records of the braid methods, declared on the record
// framework: an object by exact member names (others skipped, the reserved
// credential members included) or an array by position.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvane-core/activities/activity.hpp"
#include "corvane-core/braid/cross_gate_attribution.hpp"
#include "corvane-core/encoding/record.hpp"
#include "corvane-core/privacy/privacy_metadata.hpp"
#include "corvane-core/types/braid_id.hpp"
#include "corvane-core/braid/braid_metadata.hpp"
#include "corvane-core/types/content_hash.hpp"
#include "corvane-core/witness/witness.hpp"
#include "corvane-store/query_filter.hpp"
#include "corvane-store/query_order.hpp"

namespace corvane::service::jsonrpc {

// "braid.create". Only the first three members are required; in the array
// form all fourteen positions must be there (null for not given).
struct CreateBraidParams {
  core::types::ContentHash data_hash;
  std::string mime_type;
  std::uint64_t size = 0;
  std::optional<core::types::BraidMetadata> metadata;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> source_session;
  std::optional<std::string> source_merkle_root;
  std::optional<core::privacy::PrivacyMetadata> privacy;
  std::optional<core::braid::CrossGateAttribution> cross_gate;
  std::optional<std::string> source_gate;
  std::optional<core::activities::Activity> was_generated_by;
  std::optional<core::witness::Witness> witness;
};

// What into_metadata makes of the record.
struct CreateBraidParts {
  std::string mime_type;
  core::types::ContentHash data_hash;
  std::uint64_t size = 0;
  core::types::BraidMetadata metadata;
};

// Folds the loose members into the metadata: every field the "metadata"
// member carries wins; the loose members fill only what it leaves empty.
// "source_gate", "was_generated_by" and "witness" play no part.
[[nodiscard]] CreateBraidParts into_metadata(CreateBraidParams&& params);

// The least the braid made of `params` holds once read back from its
// record (core::braid::decoded_floor): the metadata into_metadata folds, the
// activity and witness given, the content hash (and the identifier made of
// it), the MIME type and the source gate. Known before anything of the
// braid is made.
[[nodiscard]] std::size_t braid_floor(const CreateBraidParams& params);

// Why the braid made of `params` is refused for a text of its index keys
// (factory/copy_limits.hpp): its content hash, or a tag of those
// into_metadata keeps; none when they fit. Its agent is the service's.
[[nodiscard]] std::optional<std::string> index_keys_refusal(const CreateBraidParams& params);

// "braid.get" and "braid.delete".
struct GetBraidParams {
  core::types::BraidId id{std::string()};
};

// "braid.get_by_hash".
struct GetByHashParams {
  core::types::ContentHash hash;
};

// "braid.query": the filter is required and not null; the order defaults
// to newest first.
struct QueryBraidsParams {
  store::QueryFilter filter;
  std::optional<store::QueryOrder> order;
};

}  // namespace corvane::service::jsonrpc

template <>
struct corvane::core::encoding::Record<corvane::service::jsonrpc::CreateBraidParams> {
  using T = corvane::service::jsonrpc::CreateBraidParams;
  static constexpr std::string_view name = "CreateBraidParams";
  static constexpr auto fields = std::make_tuple(
      field("data_hash", &T::data_hash), field("mime_type", &T::mime_type), field("size", &T::size),
      field("metadata", &T::metadata), field("name", &T::name), field("description", &T::description),
      field("tags", &T::tags), field("source_session", &T::source_session),
      field("source_merkle_root", &T::source_merkle_root), field("privacy", &T::privacy),
      field("cross_gate", &T::cross_gate), field("source_gate", &T::source_gate),
      field("was_generated_by", &T::was_generated_by), field("witness", &T::witness));
};

template <>
struct corvane::core::encoding::Record<corvane::service::jsonrpc::GetBraidParams> {
  using T = corvane::service::jsonrpc::GetBraidParams;
  static constexpr std::string_view name = "GetBraidParams";
  static constexpr auto fields = std::make_tuple(field("id", &T::id));
};

template <>
struct corvane::core::encoding::Record<corvane::service::jsonrpc::GetByHashParams> {
  using T = corvane::service::jsonrpc::GetByHashParams;
  static constexpr std::string_view name = "GetByHashParams";
  static constexpr auto fields = std::make_tuple(field("hash", &T::hash));
};

template <>
struct corvane::core::encoding::Record<corvane::service::jsonrpc::QueryBraidsParams> {
  using T = corvane::service::jsonrpc::QueryBraidsParams;
  static constexpr std::string_view name = "QueryBraidsParams";
  static constexpr auto fields =
      std::make_tuple(field("filter", &T::filter), field("order", &T::order).with_default());
};
