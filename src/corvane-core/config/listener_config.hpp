/*
 * Holds the listener settings with their defaults and the table that ties each field to its key in
 * the file; values are kept as given, with no check between them.
 */
#pragma once

#include <cstdint>

#include "corvane-core/config/duration_secs.hpp"
#include "corvane-core/encoding/record.hpp"

namespace corvane::core::config {

// The [listener] section: which capability listeners are switched on, and
// their buffering and reconnection settings.
struct ListenerConfig {
  bool session_events = true;
  bool anchoring = true;
  bool compute = true;
  std::uint64_t buffer_size = 1000;
  std::uint64_t batch_size = 100;
  // Five seconds, as Duration counts whole seconds.
  Duration reconnect_delay{5};

  friend bool operator==(const ListenerConfig&, const ListenerConfig&) = default;
};

}  // namespace corvane::core::config

template <>
struct corvane::core::encoding::Record<corvane::core::config::ListenerConfig> {
  using L = corvane::core::config::ListenerConfig;
  static constexpr std::string_view name = "ListenerConfig";
  // A new setting needs an entry here as well as a member. The delay names the DurationSecs codec
  // because it is written as text, such as "5s".
  static constexpr auto fields =
      std::make_tuple(field("session_events", &L::session_events), field("anchoring", &L::anchoring),
                      field("compute", &L::compute), field("buffer_size", &L::buffer_size),
                      field("batch_size", &L::batch_size),
                      field<corvane::core::config::DurationSecs>("reconnect_delay", &L::reconnect_delay));
};
