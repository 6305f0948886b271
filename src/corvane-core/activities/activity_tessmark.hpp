#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "corvane-core/encoding/record.hpp"

namespace corvane::core::activities {

// An activity's family attributes: its resource accounting and its
// references into the family's sibling services. Every field is optional
// and nothing relates them to one another; the default has all absent.
struct ActivityTessmark {
  std::optional<double> compute_units;  // no fixed unit; a non-finite value is written as JSON null
  std::optional<std::uint64_t> storage_bytes;
  std::optional<std::uint64_t> network_bytes;
  std::optional<std::uint64_t> duration_ns;
  std::optional<std::string> session_ref;   // a session of the session-graph service
  std::optional<std::string> compute_task;  // a task of the compute service
  std::optional<std::string> ledger_entry;  // an entry of the ledger service
  std::optional<std::string> niche;

  friend bool operator==(const ActivityTessmark&, const ActivityTessmark&) = default;
};

// ActivityTessmark { compute_units: …, …, niche: … }
std::ostream& operator<<(std::ostream& os, const ActivityTessmark& t);

}  // namespace corvane::core::activities

// JSON readers also take each reference under the key of the service it
// comes from; writers use the field's own key. Under both keys at once the
// field is a duplicate.
template <>
struct corvane::core::encoding::Record<corvane::core::activities::ActivityTessmark> {
  using T = corvane::core::activities::ActivityTessmark;
  static constexpr std::string_view name = "ActivityTessmark";
  static constexpr bool default_all = true;
  static constexpr auto fields =
      std::make_tuple(field("compute_units", &T::compute_units), field("storage_bytes", &T::storage_bytes),
                      field("network_bytes", &T::network_bytes), field("duration_ns", &T::duration_ns),
                      field("session_ref", &T::session_ref).with_alias("morvish_session"),
                      field("compute_task", &T::compute_task).with_alias("cindral_task"),
                      field("ledger_entry", &T::ledger_entry).with_alias("dunmere_entry"),
                      field("niche", &T::niche));
};
