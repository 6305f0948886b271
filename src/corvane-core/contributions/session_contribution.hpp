#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvane-core/contributions/contribution_record.hpp"
#include "corvane-core/encoding/json_value.hpp"
#include "corvane-core/encoding/record.hpp"
#include "corvane-core/types/timestamp.hpp"

namespace corvane::core::contributions {

// A whole recorded session of work with its contributions. Like
// ContributionRecord it is only read from a parsed JSON value; its fields
// are not compared with those of its contributions.
struct SessionContribution {
  std::string session_id;
  std::string source_ambrel;  // the service the session ran on
  std::optional<std::string> niche;
  std::vector<ContributionRecord> contributions;
  std::optional<types::Timestamp> session_start;
  std::optional<types::Timestamp> session_end;
  std::optional<std::string> ledger_entry;  // also read under "dunmere_entry"
  encoding::JsonMap domain;

  friend bool operator==(const SessionContribution&, const SessionContribution&) = default;
};

}  // namespace corvane::core::contributions

template <>
struct corvane::core::encoding::Record<corvane::core::contributions::SessionContribution> {
  using S = corvane::core::contributions::SessionContribution;
  static constexpr std::string_view name = "SessionContribution";
  static constexpr auto fields = std::make_tuple(
      field("session_id", &S::session_id), field("source_ambrel", &S::source_ambrel), field("niche", &S::niche),
      field("contributions", &S::contributions), field("session_start", &S::session_start),
      field("session_end", &S::session_end), field("ledger_entry", &S::ledger_entry).with_alias("dunmere_entry"),
      field("domain", &S::domain).with_default());
};
