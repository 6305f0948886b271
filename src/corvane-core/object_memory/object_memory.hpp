#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include "corvane-core/agents/did.hpp"
#include "corvane-core/braid/braid.hpp"
#include "corvane-core/braid/builder.hpp"
#include "corvane-core/error/corvane_error.hpp"
#include "corvane-core/types/braid_id.hpp"

namespace corvane::core::object_memory {

// Something that happened to an object: its identifier, what happened and
// who caused it.
struct ObjectEvent {
  std::string event_id;
  std::string description;
  agents::Did agent;
};

// The history of named objects as chains of braids, in memory only. Each
// event becomes one braid attributed to its agent and derived from the
// braid of the object's previous event.
//
// Invariants:
//   1. No two braids of the memory share an identifier: an append whose
//      braid identifier is taken ("sha256:{object}:{event}" repeats for a
//      repeated event id, and also across objects, since "a:b" + "c" and
//      "a" + "b:c" join alike) is refused, so every timeline walk stays on
//      its own object and shows every event.
//   2. Every derived-from reference names a braid appended earlier, so
//      every walk ends.
//   3. Nothing is ever removed: braids, objects and heads only grow.
//
// Concurrency: no lock of its own. Appending needs exclusive access;
// readers need shared access, and what they return borrows from the memory
// until its next change.
class ObjectMemory {
 public:
  ObjectMemory() = default;

  // Records `event` for `object_id` and gives the new braid's identifier:
  // "urn:braid:sha256:{object_id}:{event_id}". A taken identifier is a
  // validation error and leaves the memory as it was.
  [[nodiscard]] tl::expected<types::BraidId, error::CorvaneError> append_object_event(std::string_view object_id,
                                                                                       const ObjectEvent& event);

  // The object's braids, oldest first; empty for an unknown object.
  [[nodiscard]] std::vector<const braid::Braid*> get_object_timeline(std::string_view object_id) const;
  [[nodiscard]] std::size_t event_count(std::string_view object_id) const;
  // Every object with at least one event, once each, in no defined order.
  [[nodiscard]] std::vector<std::string_view> tracked_objects() const;

  // The timeline as text:
  //   === Object Memory: {object} ===
  //   Events: {n}
  //
  //   [0] {description}
  //       agent: {did}
  //       braid: {id}
  //       (genesis)            or   derived from {k} parent(s)
  //
  // or "No history for object {object}" when it has no events.
  [[nodiscard]] std::string export_prov_timeline(std::string_view object_id) const;

 private:
  std::vector<braid::Braid> braids_;                        // in order of appending
  std::unordered_map<std::string, types::BraidId> heads_;   // object -> newest braid
  std::unordered_map<std::string, std::size_t> by_id_;      // braid id -> index in braids_
};

}  // namespace corvane::core::object_memory
