#pragma once

// The params record of "compression.create_meta_braid": an object by exact
// member names (others skipped) or an array of the two values. The session
// of "compression.compress_session" is the compression engine's own record.

#include <vector>

#include "corvane-core/braid/summary_type.hpp"
#include "corvane-core/encoding/record.hpp"
#include "corvane-core/types/braid_id.hpp"

namespace corvane::service::jsonrpc {

// The member texts are taken unchanged, neither looked up nor checked.
struct MetaBraidParams {
  std::vector<core::types::BraidId> braid_ids;
  core::braid::SummaryType summary_type;
};

}  // namespace corvane::service::jsonrpc

template <>
struct corvane::core::encoding::Record<corvane::service::jsonrpc::MetaBraidParams> {
  using T = corvane::service::jsonrpc::MetaBraidParams;
  static constexpr std::string_view name = "MetaBraidParams";
  static constexpr auto fields =
      std::make_tuple(field("braid_ids", &T::braid_ids), field("summary_type", &T::summary_type));
};
