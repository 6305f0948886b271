/*
 * Decides which braids a query answers, in what order, and which slice of them. matches tests a
 * braid, sort_key and key_before rank it, and page_of cuts the range once the total is known.
 * page_reach bounds beforehand how many candidates a scan must hold, so it has to choose limit and
 * offset as page_of does.
 */
#include "corvane-store/filter.hpp"

#include <algorithm>
#include <limits>

namespace corvane::store {

using core::braid::Braid;

namespace {

bool optional_text_equals(const std::optional<core::types::SharedText>& have, const std::string& want) {
  // An absent text never matches, even when the filter asks for an empty one.
  return have.has_value() && have->str() == want;
}

}  // namespace

bool matches(const Braid& b, const QueryFilter& f, MimeRule mime_rule) {
  if (f.data_hash && b.data_hash != *f.data_hash) return false;
  if (f.attributed_to && b.was_attributed_to != *f.attributed_to) return false;
  if (f.braid_type && !b.braid_type.same_variant(*f.braid_type)) return false;
  // Both time bounds are inclusive: a braid generated exactly at either one matches.
  if (f.created_after && b.generated_at_time < *f.created_after) return false;
  if (f.created_before && b.generated_at_time > *f.created_before) return false;
  if (f.mime_type) {
    const std::string_view mime = b.mime_type.view();
    const bool ok = mime_rule == MimeRule::Prefix ? mime.starts_with(*f.mime_type) : mime == *f.mime_type;
    if (!ok) return false;
  }
  if (f.tag) {
    const auto& tags = b.metadata.tags;
    if (std::none_of(tags.begin(), tags.end(), [&](const auto& t) { return t.str() == *f.tag; })) return false;
  }
  if (f.source_ambrel && !optional_text_equals(b.tsmk.source_ambrel, *f.source_ambrel)) return false;
  if (f.niche && !optional_text_equals(b.tsmk.niche, *f.niche)) return false;
  if (f.source_gate && !optional_text_equals(b.tsmk.source_gate, *f.source_gate)) return false;
  return true;
}

std::uint64_t sort_key(const Braid& b, QueryOrder order) {
  switch (order) {
    case QueryOrder::NewestFirst:
    case QueryOrder::OldestFirst:
      return b.generated_at_time.nanos;
    case QueryOrder::LargestFirst:
    case QueryOrder::SmallestFirst:
      return b.size;
  }
  // Reached only by a value outside the enumerators; all keys are then equal, so sort keeps the
  // input order.
  return 0;
}

bool key_before(std::uint64_t a, std::uint64_t b, QueryOrder order) {
  const bool descending = order == QueryOrder::NewestFirst || order == QueryOrder::LargestFirst;
  // Strict both ways, as std::stable_sort requires: of two equal keys neither comes first.
  return descending ? a > b : a < b;
}

void sort(std::vector<Braid>& braids, QueryOrder order) {
  std::stable_sort(braids.begin(), braids.end(), [order](const Braid& a, const Braid& b) {
    return key_before(sort_key(a, order), sort_key(b, order), order);
  });
}

Page page_of(std::size_t total, const QueryFilter& filter, std::optional<std::uint64_t> default_limit) {
  const std::uint64_t offset = filter.offset.value_or(0);
  const std::optional<std::uint64_t> limit = filter.limit ? filter.limit : default_limit;
  Page p;
  // Clamped before narrowing to size_t; an offset at or past the end gives an empty page.
  p.begin = offset >= total ? total : static_cast<std::size_t>(offset);
  const std::size_t remaining = total - p.begin;
  // The limit is compared with what remains, so begin + limit cannot overflow: with total 10 and
  // offset 8, limit 5 ends at 10, while limit 1 ends at 9 and sets has_more.
  p.end = p.begin + (limit && *limit < remaining ? static_cast<std::size_t>(*limit) : remaining);
  p.has_more = p.end < total;
  return p;
}

std::uint64_t page_reach(const QueryFilter& filter, std::optional<std::uint64_t> default_limit) {
  constexpr std::uint64_t all = std::numeric_limits<std::uint64_t>::max();
  const std::optional<std::uint64_t> limit = filter.limit ? filter.limit : default_limit;
  if (!limit) return all;
  const std::uint64_t offset = filter.offset.value_or(0);
  // Tested by subtraction because the sum itself could wrap to a small reach and drop matches the
  // page needs.
  return *limit > all - offset ? all : offset + *limit;
}

std::optional<core::types::ContentHash> referenced_hash(const core::entities::EntityReference& ref) {
  using R = core::entities::EntityReference;
  if (const auto* h = ref.get_if<R::ByHash>()) return h->data_hash;
  if (const auto* d = ref.get_if<R::ByDunmereEntry>()) return d->entry_hash;
  if (const auto* e = ref.get_if<R::External>()) return e->hash;
  if (const auto* i = ref.get_if<R::Inline>()) return i->hash;
  return std::nullopt;
}

}  // namespace corvane::store
