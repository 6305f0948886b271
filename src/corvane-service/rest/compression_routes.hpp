#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-core/activities/activity_type.hpp"
#include "corvane-core/encoding/record.hpp"
#include "corvane-service/http/router.hpp"

namespace corvane::service::app {
struct AppState;
}

namespace corvane::service::rest {

// One vertex of a posted session. In the array form all eight values must
// be there ("activity_type" may be null).
struct VertexInput {
  std::string id;
  std::string data_hash;  // taken unchanged
  std::string mime_type;
  std::uint64_t size = 0;
  std::vector<std::string> parents;  // not checked against the session
  std::string agent;                 // taken unchanged
  std::optional<std::string> activity_type;
  bool committed = false;
};

// Body of POST "/compress". "outcome" is "committed", "rollback" or "noop"
// (exactly); any other text means in progress. "hint" is read and not
// used: every session is compressed with the hint Auto. In the array form
// all five values must be there.
struct CompressSessionRequest {
  std::string session_id;
  std::vector<VertexInput> vertices;
  std::string outcome;
  std::optional<std::string> hint;
  std::optional<double> compute_units;  // 0.0 when absent or null
};

// One braid in short.
struct BraidSummary {
  std::string id;
  std::string hash;
  std::uint64_t size = 0;
};

struct CompressSessionResponse {
  std::string result_type;  // "none", "single" or "multiple"
  std::optional<std::string> discard_reason;
  std::vector<BraidSummary> braids;
  std::optional<BraidSummary> summary;
};

// The error of a POST "/compress" that stopped after it stored some of its
// braids (a later one failed to be stored): the error word and message of
// the failure, as every error answer carries them, and the identifiers of
// the braids stored before it, in storing order, so that the client knows
// what is already stored. A failure before the first braid is stored is
// answered as any error, with nothing stored.
struct CompressStoppedError {
  std::string error;
  std::string message;
  std::vector<std::string> stored_braid_ids;
};

// The activity type named by the text, letter case ignored; any other text
// is a custom type carrying the text unchanged.
[[nodiscard]] core::activities::ActivityType parse_activity_type(std::string_view text);

// POST "/compress", relative to the REST prefix: compresses the posted
// session and stores every braid of the result in order (201), or answers
// the discard reason (200). 503 "busy" means nothing was stored. A vertex
// whose data hash or agent is longer than an identifier may be
// (factory::kIdentifierMax) is refused, 400, before anything is built.
[[nodiscard]] http::Router compression_routes(std::shared_ptr<const app::AppState> state);

}  // namespace corvane::service::rest

template <>
struct corvane::core::encoding::Record<corvane::service::rest::VertexInput> {
  using T = corvane::service::rest::VertexInput;
  static constexpr std::string_view name = "VertexInput";
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("data_hash", &T::data_hash), field("mime_type", &T::mime_type),
      field("size", &T::size), field("parents", &T::parents), field("agent", &T::agent),
      field("activity_type", &T::activity_type), field("committed", &T::committed));
};

template <>
struct corvane::core::encoding::Record<corvane::service::rest::CompressSessionRequest> {
  using T = corvane::service::rest::CompressSessionRequest;
  static constexpr std::string_view name = "CompressSessionRequest";
  static constexpr auto fields =
      std::make_tuple(field("session_id", &T::session_id), field("vertices", &T::vertices),
                      field("outcome", &T::outcome), field("hint", &T::hint), field("compute_units", &T::compute_units));
};

template <>
struct corvane::core::encoding::Record<corvane::service::rest::BraidSummary> {
  using T = corvane::service::rest::BraidSummary;
  static constexpr std::string_view name = "BraidSummary";
  static constexpr auto fields = std::make_tuple(field("id", &T::id), field("hash", &T::hash), field("size", &T::size));
};

template <>
struct corvane::core::encoding::Record<corvane::service::rest::CompressSessionResponse> {
  using T = corvane::service::rest::CompressSessionResponse;
  static constexpr std::string_view name = "CompressSessionResponse";
  static constexpr auto fields =
      std::make_tuple(field("result_type", &T::result_type), field("discard_reason", &T::discard_reason),
                      field("braids", &T::braids), field("summary", &T::summary));
};

template <>
struct corvane::core::encoding::Record<corvane::service::rest::CompressStoppedError> {
  using T = corvane::service::rest::CompressStoppedError;
  static constexpr std::string_view name = "CompressStoppedError";
  static constexpr auto fields = std::make_tuple(field("error", &T::error), field("message", &T::message),
                                                 field("stored_braid_ids", &T::stored_braid_ids));
};
