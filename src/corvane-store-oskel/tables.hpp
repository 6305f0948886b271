#pragma once

// The store's tables inside the database file, and the bytes of their keys.
// This is a file format: every build must read what another wrote.
//
//   "braids"      table     identifier text           -> the braid's compact JSON
//   "by_hash"     multimap  data_hash text            -> identifier texts (ascending)
//   "by_agent"    table     agent ":" identifier      -> identifier text
//   "by_time"     table     time ":" identifier       -> identifier text
//   "by_tag"      table     tag ":" identifier        -> identifier text (one per distinct tag)
//   "activities"  table     created empty, never written
//
// Every key and value is a byte string ("&[u8]"), compared bytewise. Texts are
// their UTF-8 bytes with no length, terminator or quoting; ":" is one byte.
// The time is plain decimal nanoseconds, not zero-filled. Index keys are only
// ever built, never split back (an agent DID holds colons itself). Only
// "braids" and "by_hash" are read; the other three are kept in step for
// readers outside the service.

#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "corvane-core/braid/braid.hpp"
#include "corvane-store-oskel/record_text.hpp"
#include "oskel/multimap_table.hpp"
#include "oskel/table.hpp"

namespace corvane::store_oskel {

using Bytes = std::span<const std::uint8_t>;

inline constexpr oskel::TableDefinition<Bytes, Bytes> kBraids{"braids"};
inline constexpr oskel::MultimapTableDefinition<Bytes, Bytes> kByHash{"by_hash"};
inline constexpr oskel::TableDefinition<Bytes, Bytes> kByAgent{"by_agent"};
inline constexpr oskel::TableDefinition<Bytes, Bytes> kByTime{"by_time"};
inline constexpr oskel::TableDefinition<Bytes, Bytes> kByTag{"by_tag"};
inline constexpr oskel::TableDefinition<Bytes, Bytes> kActivities{"activities"};

[[nodiscard]] inline Bytes bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// `prefix` ":" identifier.
[[nodiscard]] inline std::string index_key(std::string_view prefix, std::string_view id) {
  std::string key;
  key.reserve(prefix.size() + 1 + id.size());
  key.append(prefix).push_back(':');
  key.append(id);
  return key;
}

[[nodiscard]] inline std::string agent_key(const core::braid::Braid& b) {
  return index_key(b.was_attributed_to.str(), b.id.str());
}
[[nodiscard]] inline std::string time_key(const core::braid::Braid& b) {
  return index_key(std::to_string(b.generated_at_time.nanos), b.id.str());
}
[[nodiscard]] inline std::string tag_key(std::string_view tag, const core::braid::Braid& b) {
  return index_key(tag, b.id.str());
}

// The order of the key `text` ":" `id` against a stored key, as the engine
// orders keys, with `text` read in pieces from a record: the row of a
// removed braid is found with no copy of its key, however long its text.
[[nodiscard]] inline std::strong_ordering index_key_order(const record_text::TextPieces& text, std::string_view id,
                                                          Bytes stored) {
  return text.order({reinterpret_cast<const char*>(stored.data()), stored.size()}, {":", id});
}

}  // namespace corvane::store_oskel
