#pragma once

// Matching, sorting and paging shared by the braid stores.

#include <optional>
#include <span>
#include <vector>

#include "corvane-core/braid/braid.hpp"
#include "corvane-core/entities/entity_reference.hpp"
#include "corvane-store/query_filter.hpp"
#include "corvane-store/query_order.hpp"

namespace corvane::store {

// How a store compares the filter's MIME type: the in-memory store takes it
// as a byte-wise prefix ("text/" matches "text/plain"), the persistent store
// as an exact value.
enum class MimeRule { Prefix, Exact };

// Whether every present criterion of the filter holds for the braid
// (limit and offset play no part).
[[nodiscard]] bool matches(const core::braid::Braid& braid, const QueryFilter& filter,
                           MimeRule mime_rule = MimeRule::Prefix);

// The unsigned key an order sorts on.
[[nodiscard]] std::uint64_t sort_key(const core::braid::Braid& braid, QueryOrder order);

// Whether sort key `a` comes before sort key `b` in the order.
[[nodiscard]] bool key_before(std::uint64_t a, std::uint64_t b, QueryOrder order);

// Sorts stably by the order: equal keys keep their input order.
void sort(std::vector<core::braid::Braid>& braids, QueryOrder order);

// The [begin, end) range of the page within `total` sorted matches, and
// whether matches remain after it. `default_limit` applies when the filter
// has no limit (none: unlimited).
struct Page {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool has_more = false;
};
[[nodiscard]] Page page_of(std::size_t total, const QueryFilter& filter,
                           std::optional<std::uint64_t> default_limit = std::nullopt);

// How many leading sorted matches the page of the filter reaches: offset +
// limit (saturating), or all of them when no limit applies. A query keeps
// only that many candidates while it scans.
[[nodiscard]] std::uint64_t page_reach(const QueryFilter& filter,
                                       std::optional<std::uint64_t> default_limit = std::nullopt);

// The content hash a derived-from reference names, if any: a hash
// reference's hash, a ledger entry's hash, an external reference's hash when
// it has one, an inline entity's hash; a braid identifier names none.
[[nodiscard]] std::optional<core::types::ContentHash> referenced_hash(const core::entities::EntityReference& ref);

}  // namespace corvane::store
