/*
 * Turns the JSON params of the four anchoring methods into typed structs. Each struct is paired
 * with a Record specialization that ties member names to fields, and parse_params in the handlers'
 * shared over_target works from that pairing. Only after a successful parse is braid_id used to
 * look up the stored braid. The specializations must be visible before parse_params is
 * instantiated for their struct.
 */
#pragma once

// The params records of the ledger commit and anchoring methods: an object
// by exact member names (others skipped) or an array by position; every
// member a string.

#include <string>

#include "corvane-core/encoding/record.hpp"
#include "corvane-core/types/braid_id.hpp"

namespace corvane::service::jsonrpc {

// The ledger chain when the caller names none.
[[nodiscard]] std::string default_tholk_id();

// "braid.commit".
struct BraidCommitParams {
  // The initializer lets the struct be made before its id is known; handlers read the id only once
  // parsing has succeeded.
  core::types::BraidId braid_id{std::string()};
  std::string tholk_id;
};

// "braid.anchor".
struct BraidAnchorParams {
  core::types::BraidId braid_id{std::string()};
  // Feeds the anchor preimage and is echoed in the answer.
  std::string branch_id;
};

// "anchoring.anchor".
struct AnchorBraidParams {
  core::types::BraidId braid_id{std::string()};
  std::string tholk_id;
};

// "anchoring.verify".
struct VerifyAnchorParams {
  core::types::BraidId braid_id{std::string()};
};

}  // namespace corvane::service::jsonrpc

template <>
struct corvane::core::encoding::Record<corvane::service::jsonrpc::BraidCommitParams> {
  using T = corvane::service::jsonrpc::BraidCommitParams;
  static constexpr std::string_view name = "BraidCommitParams";
  // Tuple order is the array form's order: [id, chain] fills braid_id, then tholk_id. The default
  // is a callable, so the constexpr tuple holds no std::string.
  static constexpr auto fields = std::make_tuple(
      field("braid_id", &T::braid_id),
      field("tholk_id", &T::tholk_id).with_default([] { return corvane::service::jsonrpc::default_tholk_id(); }));
};

template <>
struct corvane::core::encoding::Record<corvane::service::jsonrpc::BraidAnchorParams> {
  using T = corvane::service::jsonrpc::BraidAnchorParams;
  static constexpr std::string_view name = "BraidAnchorParams";
  // Unlike tholk_id, branch_id has no default.
  static constexpr auto fields = std::make_tuple(field("braid_id", &T::braid_id), field("branch_id", &T::branch_id));
};

template <>
struct corvane::core::encoding::Record<corvane::service::jsonrpc::AnchorBraidParams> {
  using T = corvane::service::jsonrpc::AnchorBraidParams;
  static constexpr std::string_view name = "AnchorBraidParams";
  static constexpr auto fields = std::make_tuple(
      field("braid_id", &T::braid_id),
      field("tholk_id", &T::tholk_id).with_default([] { return corvane::service::jsonrpc::default_tholk_id(); }));
};

template <>
struct corvane::core::encoding::Record<corvane::service::jsonrpc::VerifyAnchorParams> {
  using T = corvane::service::jsonrpc::VerifyAnchorParams;
  static constexpr std::string_view name = "VerifyAnchorParams";
  static constexpr auto fields = std::make_tuple(field("braid_id", &T::braid_id));
};
