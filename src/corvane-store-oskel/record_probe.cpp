/*
 * Tests one stored record against a query's criteria and picks up its size and time, walking the
 * JSON text once without building a braid. A probe starts with one bit per criterion, and the walk
 * hands each braid member to a handler that compares it, reads it or skips it, going down into
 * metadata and family attributes only when a criterion needs them. The record matches when all
 * bits still hold at the end and its time lies within the bounds. The ordering function then picks
 * the sort key from the probed result, so it has to run after a successful probe.
 */
#include "corvane-store-oskel/record_probe.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <optional>
#include <string>

#include "corvane-core/braid/braid.hpp"
#include "corvane-core/encoding/api.hpp"
#include "corvane-core/encoding/messages.hpp"
#include "corvane-store-oskel/record_fields.hpp"
#include "corvane-store-oskel/record_text.hpp"

namespace corvane::store_oskel {

namespace {

using core::braid::Braid;
using core::braid::BraidMetadata;
using core::braid::BraidType;
using core::braid::TessmarkAttributes;
using core::encoding::Decoded;
using core::encoding::JsonKind;
using core::encoding::TextSource;

using namespace record_fields;
using record_text::optional_text_equals;
using record_text::text_equals;
using record_text::walk_members;

// The variant number of the braid type at the cursor, by its tag: the
// "type" member of the object, or the first element of the array.
Decoded<std::size_t> type_kind(TextSource& src) {
  constexpr std::string_view kTag = core::encoding::Variant<BraidType>::tag;
  auto kind = src.peek();
  if (!kind) return tl::unexpected(std::move(kind.error()));
  std::optional<std::size_t> found;
  // Reads the tag's text and keeps its position in the name list. An unknown name gives the list's
  // size, which still counts as found, so a later tag cannot replace it and the check at the end
  // refuses it.
  auto name_of = [&]() -> Decoded<void> {
    auto name = src.read_str("a string");
    if (!name) return tl::unexpected(std::move(name.error()));
    const auto& names = BraidType::kNames;
    found = static_cast<std::size_t>(std::find(names.begin(), names.end(), *name) - names.begin());
    return {};
  };
  if (*kind == JsonKind::Object) {
    if (auto ok = src.begin_object(); !ok) return tl::unexpected(std::move(ok.error()));
    while (true) {
      auto key = src.next_key();
      if (!key) return tl::unexpected(std::move(key.error()));
      if (!*key) break;
      // Only the first tag is read. Other keys and repeated tags are skipped, which also moves the
      // cursor past their values.
      auto ok = **key == kTag && !found ? name_of() : src.skip_value();
      if (!ok) return tl::unexpected(std::move(ok.error()));
    }
  } else if (*kind == JsonKind::Array) {
    if (auto ok = src.begin_array(); !ok) return tl::unexpected(std::move(ok.error()));
    while (true) {
      auto more = src.next_element();
      if (!more) return tl::unexpected(std::move(more.error()));
      if (!*more) break;
      // The first element is the tag and the rest is payload to skip. An empty array leaves
      // nothing found and fails below.
      auto ok = !found ? name_of() : src.skip_value();
      if (!ok) return tl::unexpected(std::move(ok.error()));
    }
    if (auto ok = src.end_array(); !ok) return tl::unexpected(std::move(ok.error()));
  } else {
    return tl::unexpected(src.invalid_type("internally tagged enum BraidTypeJson"));
  }
  // Covers both a missing tag and an unknown one, whose position equals the number of names.
  if (!found || *found >= BraidType::kNames.size()) return src.fail("a braid type without a known tag");
  return *found;
}

// Whether the derived-from reference at the cursor names `hash`: as the
// reference reader does, the first alternative that reads decides. The
// four with named fields read from an object holding their fields once
// each, with the right kinds (unknown keys are skipped); what reads as
// none of them is the inline content, whose hash is its fourth element in
// the array form.
Decoded<bool> reference_names(TextSource& src, std::string_view hash) {
  auto kind = src.peek();
  if (!kind) return tl::unexpected(std::move(kind.error()));
  if (*kind == JsonKind::Array) {
    bool named = false;
    std::size_t position = 0;
    if (auto ok = src.begin_array(); !ok) return tl::unexpected(std::move(ok.error()));
    while (true) {
      auto more = src.next_element();
      if (!more) return tl::unexpected(std::move(more.error()));
      if (!*more) break;
      auto kind_here = src.peek();
      if (!kind_here) return tl::unexpected(std::move(kind_here.error()));
      // The increment stands left of the && so that it happens for every element, whatever its
      // kind. With the hash as fourth element, positions 0, 1 and 2 are skipped and position 3 is
      // compared, provided it is a string.
      if (position++ == kInlineHash && *kind_here == JsonKind::String) {
        auto equal = text_equals(src, hash);
        if (!equal) return tl::unexpected(std::move(equal.error()));
        named = *equal;
      } else if (auto ok = src.skip_value(); !ok) {
        return tl::unexpected(std::move(ok.error()));
      }
    }
    if (auto ok = src.end_array(); !ok) return tl::unexpected(std::move(ok.error()));
    return named;
  }
  if (*kind != JsonKind::Object) {
    // A bare value names no hash. It is skipped rather than refused, so the walk can go on to the
    // next reference.
    if (auto ok = src.skip_value(); !ok) return tl::unexpected(std::move(ok.error()));
    return false;
  }
  // The keys the alternatives read, in the order of this table.
  enum Key : std::uint8_t { BraidId, DataHash, MimeType, TholkId, EntryHash, Url, Hash, kKeys };
  // Must keep the order of the enumerators above, because a name's position here is used as its
  // key number.
  static constexpr std::array<std::string_view, kKeys> kNames = {"braid_id", "data_hash", "mime_type", "tholk_id",
                                                                  "entry_hash", "url", "hash"};
  struct Seen {
    int count = 0;
    JsonKind kind = JsonKind::Null;  // of the first value under the key
    bool names = false;              // the first value is a string naming `hash`
  };
  std::array<Seen, kKeys> seen{};
  if (auto ok = src.begin_object(); !ok) return tl::unexpected(std::move(ok.error()));
  while (true) {
    auto key = src.next_key();
    if (!key) return tl::unexpected(std::move(key.error()));
    if (!*key) break;
    const auto at = static_cast<std::size_t>(std::find(kNames.begin(), kNames.end(), **key) - kNames.begin());
    // A search without a hit ends at the table's size, which is kKeys and would be outside the
    // array of seen keys.
    if (at == kKeys) {
      if (auto ok = src.skip_value(); !ok) return tl::unexpected(std::move(ok.error()));
      continue;
    }
    Seen& s = seen[at];
    auto value_kind = src.peek();
    if (!value_kind) return tl::unexpected(std::move(value_kind.error()));
    // Kind and match come from the first value alone; a repeat only raises the count. With
    // "data_hash" given twice the count is 2, so no alternative that needs it exactly once accepts
    // it.
    if (s.count++ == 0) s.kind = *value_kind;
    const bool hashed = at == DataHash || at == EntryHash || at == Hash;
    if (s.count == 1 && hashed && *value_kind == JsonKind::String) {
      auto equal = text_equals(src, hash);
      if (!equal) return tl::unexpected(std::move(equal.error()));
      s.names = *equal;
    } else if (auto ok = src.skip_value(); !ok) {
      return tl::unexpected(std::move(ok.error()));
    }
  }
  auto one_text = [&](Key k) { return seen[k].count == 1 && seen[k].kind == JsonKind::String; };
  auto optional_text = [&](Key k) {
    return seen[k].count == 0 ||
           (seen[k].count == 1 && (seen[k].kind == JsonKind::String || seen[k].kind == JsonKind::Null));
  };
  // The order of these tests decides the answer. A reference with a "braid_id" text names no hash,
  // even when a matching "data_hash" stands beside it.
  if (one_text(BraidId)) return false;
  // A missing or null "mime_type" is accepted here. A number there makes this alternative fail,
  // and the later ones are tried instead.
  if (one_text(DataHash) && optional_text(MimeType)) return seen[DataHash].names;
  if (one_text(TholkId) && one_text(EntryHash)) return seen[EntryHash].names;
  if (one_text(Url) && optional_text(Hash)) return one_text(Hash) && seen[Hash].names;
  return one_text(Hash) && seen[Hash].names;
}

// One probe: the criteria, and what the record has shown of them.
class Probe {
 public:
  Probe(std::string_view text, const RecordCriteria& criteria)
      : src_(text, TextSource::Mode::Counting),
        filter_(criteria.filter != nullptr ? *criteria.filter : kNoFilter),
        source_(criteria.derived_from) {}

  Decoded<ProbedRecord> run() {
    if (auto ok = walk_members<Braid>(src_, [this](std::size_t field) { return braid_member(field); }); !ok) {
      return tl::unexpected(std::move(ok.error()));
    }
    if (auto ok = src_.finish(); !ok) return tl::unexpected(std::move(ok.error()));
    const auto& f = filter_;
    // The time is tested only after the walk, since the member may stand anywhere in the record.
    // Both bounds are inclusive: with 100 and 200, times 100 and 200 match while 99 and 201 do
    // not.
    const std::uint64_t at = out_.generated_at;
    const bool in_time = (!f.created_after || at >= f.created_after->nanos) &&
                         (!f.created_before || at <= f.created_before->nanos);
    out_.matches = holds_.all() && in_time;
    // Size and time are filled in even when the record does not match.
    return out_;
  }

 private:
  // The criteria held by members of their own; each holds until a member
  // shows otherwise, but those a missing member fails.
  enum Holds : std::uint8_t { Hash, Agent, Type, Mime, Tag, Ambrel, Gate, Niche, Derived, kCriteria };

  static inline const store::QueryFilter kNoFilter{};

  // Unless it fails, each path consumes exactly one value, by reading or skipping it, so that the
  // walk finds the next member. A criterion that is not set costs only a skip.
  Decoded<void> braid_member(std::size_t field) {
    const auto& f = filter_;
    switch (field) {
      case kType:
        if (f.braid_type) {
          auto k = type_kind(src_);
          if (!k) return tl::unexpected(std::move(k.error()));
          // Only the kind of type is compared, not its payload. The name list must therefore
          // follow the order of the variant's alternatives.
          holds_.set(Type, *k == f.braid_type->index());
          return {};
        }
        break;
      case kDataHash:
        if (f.data_hash) return compare(Hash, f.data_hash->view());
        break;
      case kMimeType:
        if (f.mime_type) return compare(Mime, *f.mime_type);
        break;
      case kAttributedTo:
        if (f.attributed_to) return compare(Agent, f.attributed_to->view());
        break;
      // Read whatever the filter asks, as is the time below, because either may serve as the sort
      // key.
      case kSize: {
        auto v = core::encoding::Codec<std::uint64_t>::read(src_);
        if (!v) return tl::unexpected(std::move(v.error()));
        out_.size = *v;
        return {};
      }
      case kGeneratedAt: {
        auto v = core::encoding::Codec<core::types::Timestamp>::read(src_);
        if (!v) return tl::unexpected(std::move(v.error()));
        out_.generated_at = v->nanos;
        return {};
      }
      case kDerivedFrom:
        if (source_ != nullptr) return derived_from();
        break;
      case kMetadata:
        if (f.tag) {
          return walk_members<BraidMetadata>(src_, [this](std::size_t m) -> Decoded<void> {
            return m == kTags ? tags() : src_.skip_value();
          });
        }
        break;
      case kTsmk:
        if (f.source_ambrel || f.source_gate || f.niche) {
          return walk_members<TessmarkAttributes>(src_, [this](std::size_t m) { return family_member(m); });
        }
        break;
      default:
        break;
    }
    return src_.skip_value();
  }

  Decoded<void> family_member(std::size_t field) {
    const auto& f = filter_;
    auto optional = [&](Holds h, const std::optional<std::string>& want) -> Decoded<void> {
      // A criterion not asked for keeps the true bit it started with.
      if (!want) return src_.skip_value();
      auto equal = optional_text_equals(src_, *want);
      if (!equal) return tl::unexpected(std::move(equal.error()));
      holds_.set(h, *equal);
      return {};
    };
    if (field == kSourceAmbrel) return optional(Ambrel, f.source_ambrel);
    if (field == kSourceGate) return optional(Gate, f.source_gate);
    if (field == kNiche) return optional(Niche, f.niche);
    return src_.skip_value();
  }

  Decoded<void> compare(Holds h, std::string_view want) {
    auto equal = text_equals(src_, want);
    if (!equal) return tl::unexpected(std::move(equal.error()));
    holds_.set(h, *equal);
    return {};
  }

  // The tags: the criterion holds when one of them is the filter's.
  Decoded<void> tags() {
    if (auto ok = src_.begin_array(); !ok) return ok;
    bool found = false;
    while (true) {
      auto more = src_.next_element();
      if (!more) return tl::unexpected(std::move(more.error()));
      if (!*more) break;
      auto equal = text_equals(src_, *filter_.tag);
      if (!equal) return tl::unexpected(std::move(equal.error()));
      // Later tags are still read after a hit, to bring the cursor to the array's end. For the
      // filter "b", the tags "a", "b", "c" give false, true, true; an empty array gives false.
      found = found || *equal;
    }
    holds_.set(Tag, found);
    return src_.end_array();
  }

  // Called only when a source hash is set, since it is dereferenced here. One reference naming it
  // is enough.
  Decoded<void> derived_from() {
    if (auto ok = src_.begin_array(); !ok) return ok;
    bool found = false;
    while (true) {
      auto more = src_.next_element();
      if (!more) return tl::unexpected(std::move(more.error()));
      if (!*more) break;
      auto names = reference_names(src_, source_->view());
      if (!names) return tl::unexpected(std::move(names.error()));
      found = found || *names;
    }
    holds_.set(Derived, found);
    return src_.end_array();
  }

  // Criteria that a member left out fails: the tags, the family texts and
  // the derived-from references default to none.
  [[nodiscard]] std::bitset<kCriteria> initial() const {
    // With only a tag in the filter, the tag's bit starts false and the other eight start true, so
    // a record without metadata does not match.
    std::bitset<kCriteria> h;
    h.set();
    h.set(Tag, !filter_.tag);
    h.set(Ambrel, !filter_.source_ambrel);
    h.set(Gate, !filter_.source_gate);
    h.set(Niche, !filter_.niche);
    h.set(Derived, source_ == nullptr);
    return h;
  }

  TextSource src_;
  // Refers to the caller's filter or to the shared empty one, so the criteria must outlive the
  // probe.
  const store::QueryFilter& filter_;
  const core::types::ContentHash* source_;
  // Has to stay declared after the filter and the source: members are initialised in declaration
  // order, and this one reads both.
  std::bitset<kCriteria> holds_ = initial();
  ProbedRecord out_;
};

}  // namespace

Decoded<ProbedRecord> probe_record(std::string_view json_text, const RecordCriteria& criteria) {
  return Probe(json_text, criteria).run();
}

// The key carries no direction: sizes 10 and 20 give 10 and 20 for largest first and smallest
// first alike, so the caller has to apply it.
std::uint64_t sort_key(const ProbedRecord& record, store::QueryOrder order) {
  switch (order) {
    case store::QueryOrder::NewestFirst:
    case store::QueryOrder::OldestFirst:
      return record.generated_at;
    case store::QueryOrder::LargestFirst:
    case store::QueryOrder::SmallestFirst:
      return record.size;
  }
  return 0;
}

}  // namespace corvane::store_oskel
