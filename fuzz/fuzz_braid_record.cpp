// Feeds arbitrary bytes to the persistent store's record decoder, as a
// damaged or foreign database file would hold them. A record either fails
// with a Serialization error or decodes to a braid whose record decodes
// again to the same record. What the store reads of a record without
// decoding it ends without fault on any record, and for one that decodes
// it answers what the braid answers: a scan's probe, for a filter of each
// criterion alone (the braid's own value and another), of all of them at
// once, and of a derived-from hash, with the sort keys of every order; a
// change's reading, for the access terms as they concern the owner, a
// reader granted access and a stranger, and for the texts of the index
// rows.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "corvane-core/memory/allowance.hpp"
#include "corvane-store-oskel/record_codec.hpp"
#include "corvane-store-oskel/record_probe.hpp"
#include "corvane-store-oskel/record_terms.hpp"
#include "corvane-store/access_terms.hpp"
#include "corvane-store/filter.hpp"
#include "fuzz_records.hpp"

namespace {

using corvane::core::braid::Braid;
using corvane::fuzz::require;
using corvane::store::QueryFilter;
namespace so = corvane::store_oskel;

// One filter per criterion, each holding the braid's own value, then one
// of them all, then others' values (a text criterion the braid leaves out
// asks for a value no braid has, which it must fail all the same).
std::vector<QueryFilter> filters_of(const Braid& b) {
  using corvane::core::types::Timestamp;
  std::vector<QueryFilter> out;
  const auto add = [&](auto set) {
    QueryFilter f;
    set(f);
    out.push_back(std::move(f));
  };
  const auto own_text = [](const std::optional<corvane::core::types::SharedText>& t) {
    return t ? t->str() : std::string("fuzz-absent");
  };
  const std::uint64_t at = b.generated_at_time.nanos;
  QueryFilter every;
  every.data_hash = b.data_hash;
  every.attributed_to = b.was_attributed_to;
  every.braid_type = b.braid_type;
  every.created_after = b.generated_at_time;
  every.created_before = b.generated_at_time;
  every.mime_type = b.mime_type.str();
  if (!b.metadata.tags.empty()) every.tag = b.metadata.tags.back().str();
  every.source_ambrel = own_text(b.tsmk.source_ambrel);
  every.niche = own_text(b.tsmk.niche);
  every.source_gate = own_text(b.tsmk.source_gate);
  add([&](QueryFilter& f) { f.data_hash = every.data_hash; });
  add([&](QueryFilter& f) { f.attributed_to = every.attributed_to; });
  add([&](QueryFilter& f) { f.braid_type = every.braid_type; });
  add([&](QueryFilter& f) { f.created_after = every.created_after; });
  add([&](QueryFilter& f) { f.created_before = every.created_before; });
  add([&](QueryFilter& f) { f.mime_type = every.mime_type; });
  for (const auto& tag : {b.metadata.tags.empty() ? std::string() : b.metadata.tags.front().str(), std::string("t")}) {
    add([&](QueryFilter& f) { f.tag = tag; });
  }
  add([&](QueryFilter& f) { f.source_ambrel = every.source_ambrel; });
  add([&](QueryFilter& f) { f.niche = every.niche; });
  add([&](QueryFilter& f) { f.source_gate = every.source_gate; });
  out.push_back(every);
  add([](QueryFilter& f) { f.data_hash = corvane::core::types::ContentHash(std::string("sha256:other")); });
  add([](QueryFilter& f) { f.attributed_to = corvane::core::agents::Did("did:key:other"); });
  add([&](QueryFilter& f) {
    const corvane::core::braid::BraidType plain{};
    f.braid_type = b.braid_type.same_variant(plain) ? corvane::core::braid::BraidType{corvane::core::braid::BraidType::Agent{}} : plain;
  });
  if (at < std::numeric_limits<std::uint64_t>::max()) add([&](QueryFilter& f) { f.created_after = Timestamp(at + 1); });
  if (at > 0) add([&](QueryFilter& f) { f.created_before = Timestamp(at - 1); });
  add([](QueryFilter& f) { f.mime_type = "fuzz/other"; });
  add([](QueryFilter& f) {
    f.source_ambrel = "fuzz-other";
    f.niche = "fuzz-other";
    f.source_gate = "fuzz-other";
  });
  return out;
}

void probe_answers_what_the_braid_answers(std::string_view text, const Braid& b) {
  using corvane::store::QueryOrder;
  for (const auto& filter : filters_of(b)) {
    const auto probed = so::probe_record(text, so::RecordCriteria{.filter = &filter});
    require(probed.has_value());
    require(probed->matches == corvane::store::matches(b, filter, corvane::store::MimeRule::Exact));
    for (const auto order : {QueryOrder::NewestFirst, QueryOrder::OldestFirst, QueryOrder::LargestFirst,
                             QueryOrder::SmallestFirst}) {
      require(so::sort_key(*probed, order) == corvane::store::sort_key(b, order));
    }
  }
  std::vector<corvane::core::types::ContentHash> sources{corvane::core::types::ContentHash(std::string("sha256:other"))};
  for (const auto& ref : b.was_derived_from) {
    if (auto hash = corvane::store::referenced_hash(ref)) sources.push_back(*hash);
  }
  for (const auto& source : sources) {
    const auto probed = so::probe_record(text, so::RecordCriteria{.derived_from = &source});
    require(probed.has_value());
    const bool named = std::any_of(b.was_derived_from.begin(), b.was_derived_from.end(), [&](const auto& ref) {
      const auto hash = corvane::store::referenced_hash(ref);
      return hash && *hash == source;
    });
    require(probed->matches == named);
  }
}

void change_reads_what_the_braid_holds(std::string_view text, const Braid& b) {
  using corvane::core::agents::Did;
  std::vector<Did> readers{b.was_attributed_to, Did("did:key:stranger")};
  if (b.metadata.privacy && !b.metadata.privacy->granted_access.empty()) {
    readers.push_back(b.metadata.privacy->granted_access.back());
  }
  const auto nobody = so::probe_access_terms(text, nullptr);
  require(nobody.has_value() && *nobody == corvane::store::access_terms(b, nullptr));
  for (const auto& reader : readers) {
    const auto terms = so::probe_access_terms(text, &reader);
    require(terms.has_value() && *terms == corvane::store::access_terms(b, &reader));
  }
  using Texts = std::vector<std::pair<so::IndexText, std::string>>;
  Texts expected{{so::IndexText::DataHash, b.data_hash.str()},
                 {so::IndexText::Agent, b.was_attributed_to.str()},
                 {so::IndexText::Time, std::to_string(b.generated_at_time.nanos)}};
  for (const auto& tag : b.metadata.tags) expected.emplace_back(so::IndexText::Tag, tag.str());
  Texts visited;
  const auto walked = so::visit_index_texts(text, [&](so::IndexText which, const so::record_text::TextPieces& t) {
    // Read whole from a copy: its pieces, and its order against the whole.
    std::string whole;
    auto pieces = t;
    for (auto piece = pieces.next(); !piece.empty(); piece = pieces.next()) whole += piece;
    require(t.equals(whole));
    visited.emplace_back(which, std::move(whole));
    return true;
  });
  require(walked.has_value() && *walked);
  std::stable_sort(visited.begin(), visited.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  require(visited == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  QueryFilter other;
  other.data_hash = corvane::core::types::ContentHash(std::string("sha256:other"));
  (void)so::probe_record(text, so::RecordCriteria{.filter = &other});
  const corvane::core::agents::Did reader("did:key:reader");
  (void)so::probe_access_terms(text, &reader);
  (void)so::visit_index_texts(text, [](so::IndexText, const so::record_text::TextPieces&) { return true; });
  auto braid = so::deserialize_braid(std::span<const std::uint8_t>(data, size));
  if (!braid) {
    require(braid.error().kind == so::OskelError::Kind::Serialization);
    return 0;
  }
  probe_answers_what_the_braid_answers(text, *braid);
  change_reads_what_the_braid_holds(text, *braid);
  const auto record = so::serialize_braid(*braid, corvane::core::memory::unlimited());
  require(record.has_value());
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(record->data()), record->size());
  auto again = so::deserialize_braid(bytes);
  require(again.has_value() && so::serialize_braid(*again, corvane::core::memory::unlimited()) == record);
  return 0;
}
