#pragma once

// The records of the REST braid routes: the list query, the create body and
// the two answers. Answers are written straight to text in declaration order.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvane-core/braid/braid.hpp"
#include "corvane-core/encoding/record.hpp"

namespace corvane::service::rest {

// Query string of GET /api/v1/braids; other keys are ignored, a key given
// twice or a limit/offset that is not plain digits is refused.
struct ListBraidsQuery {
  std::optional<std::string> agent;
  std::optional<std::string> tag;
  std::optional<std::string> mime_type;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
  std::optional<std::string> order;  // "oldest", "largest", "smallest"; else newest first
};

// Body of POST /api/v1/braids; an array of four to six elements is read by
// position.
struct CreateProvenanceBraidRequest {
  std::string data_hash;
  std::string mime_type;
  std::uint64_t size = 0;
  std::string was_attributed_to;
  std::vector<std::string> was_derived_from;
  std::vector<std::string> tags;
};

struct ListBraidsResponse {
  std::vector<core::braid::Braid> braids;
  std::uint64_t total = 0;
  bool has_more = false;
};

struct CreateBraidResponse {
  std::string id;
  std::string hash;
};

}  // namespace corvane::service::rest

template <>
struct corvane::core::encoding::Record<corvane::service::rest::ListBraidsQuery> {
  using T = corvane::service::rest::ListBraidsQuery;
  static constexpr std::string_view name = "ListBraidsQuery";
  static constexpr auto fields =
      std::make_tuple(field("agent", &T::agent), field("tag", &T::tag), field("mime_type", &T::mime_type),
                      field("limit", &T::limit), field("offset", &T::offset), field("order", &T::order));
};

template <>
struct corvane::core::encoding::Record<corvane::service::rest::CreateProvenanceBraidRequest> {
  using T = corvane::service::rest::CreateProvenanceBraidRequest;
  static constexpr std::string_view name = "CreateProvenanceBraidRequest";
  static constexpr auto fields = std::make_tuple(
      field("data_hash", &T::data_hash), field("mime_type", &T::mime_type), field("size", &T::size),
      field("was_attributed_to", &T::was_attributed_to), field("was_derived_from", &T::was_derived_from).with_default(),
      field("tags", &T::tags).with_default());
};

template <>
struct corvane::core::encoding::Record<corvane::service::rest::ListBraidsResponse> {
  using T = corvane::service::rest::ListBraidsResponse;
  static constexpr std::string_view name = "ListBraidsResponse";
  static constexpr auto fields =
      std::make_tuple(field("braids", &T::braids), field("total", &T::total), field("has_more", &T::has_more));
};

template <>
struct corvane::core::encoding::Record<corvane::service::rest::CreateBraidResponse> {
  using T = corvane::service::rest::CreateBraidResponse;
  static constexpr std::string_view name = "CreateBraidResponse";
  static constexpr auto fields = std::make_tuple(field("id", &T::id), field("hash", &T::hash));
};
