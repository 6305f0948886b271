/*
 * Pulls a few values out of a record's JSON text in a single forward pass, for access terms or for
 * index texts. Each entry point builds a short-lived walker that owns its own counting source and
 * runs it once. The shared member walk hands a callback the number of the field whose value is at
 * the cursor, and the callback must read or skip exactly that value, or the walk loses its place.
 * An error at any depth is returned straight up and ends the pass. Results gather in the walker's
 * fields and are answered only after the source has been finished.
 */
#include "corvane-store-oskel/record_terms.hpp"

#include <charconv>
#include <optional>

#include "corvane-core/braid/braid.hpp"
#include "corvane-core/encoding/api.hpp"
#include "corvane-core/encoding/messages.hpp"
#include "corvane-store-oskel/record_fields.hpp"
#include "corvane-store-oskel/record_text.hpp"

namespace corvane::store_oskel {

namespace {

using core::braid::Braid;
using core::braid::BraidMetadata;
using core::encoding::Decoded;
using core::encoding::TextSource;
using core::privacy::PrivacyLevel;
using core::privacy::PrivacyMetadata;
using namespace record_fields;
using record_text::text_equals;
using record_text::walk_members;

// The level of the privacy level at the cursor, by its name, as the reader
// of an externally tagged enumeration takes it: a bare name, or an object
// of one member named by it whose value is the level's data (none for a
// level without data: null only).
Decoded<PrivacyLevel::Kind> level_kind(TextSource& src) {
  using Names = core::encoding::Variant<PrivacyLevel>;
  auto head = src.begin_enum_view(Names::name);
  if (!head) return tl::unexpected(std::move(head.error()));
  const auto& names = PrivacyLevel::kNames;
  const std::size_t index = core::encoding::variant_lookup(head->name, names);
  // The lookup answers the size of the name table for an unknown name, so this test must come
  // before the cast below. The cast relies on the names standing in the order of the enumeration's
  // values.
  if (index == names.size()) return src.fail(core::encoding::messages::unknown_variant(head->name, names));
  const auto kind = static_cast<PrivacyLevel::Kind>(index);
  // The name has served once the index is known; the payload helpers are passed only whether a
  // payload follows.
  const core::encoding::EnumHead tail{std::string(), head->has_payload};
  if (kind != PrivacyLevel::Kind::AnonymizedPublic) {
    if (auto ok = core::encoding::read_unit_payload(src, tail); !ok) return tl::unexpected(std::move(ok.error()));
    return kind;
  }
  // The one level with data. Its data does not affect the kind, but must still be passed over so
  // that the cursor reaches the end of the enumeration.
  if (auto ok = core::encoding::expect_payload(src, tail, true); !ok) return tl::unexpected(std::move(ok.error()));
  if (auto ok = src.skip_value(); !ok) return tl::unexpected(std::move(ok.error()));
  if (auto ok = src.end_enum(tail); !ok) return tl::unexpected(std::move(ok.error()));
  return kind;
}

// Whether one of the strings of the list at the cursor reads as `want`.
Decoded<bool> list_names(TextSource& src, std::string_view want) {
  if (auto ok = src.begin_array(); !ok) return tl::unexpected(std::move(ok.error()));
  bool found = false;
  while (true) {
    auto more = src.next_element();
    if (!more) return tl::unexpected(std::move(more.error()));
    if (!*more) break;
    auto equal = text_equals(src, want);
    if (!equal) return tl::unexpected(std::move(equal.error()));
    // A match does not end the loop, since the rest of the list must be consumed before the next
    // member can be read. With `want` "a", the list ["a","b"] gives true, then false, and stays
    // true.
    found = found || *equal;
  }
  if (auto ok = src.end_array(); !ok) return tl::unexpected(std::move(ok.error()));
  return found;
}

// One reading of a record's access terms.
class TermsProbe {
 public:
  TermsProbe(std::string_view text, const core::agents::Did* reader)
      : src_(text, TextSource::Mode::Counting), reader_(reader) {}

  Decoded<store::AccessTerms> run() {
    if (auto ok = walk_members<Braid>(src_, [this](std::size_t f) { return braid_member(f); }); !ok) {
      return tl::unexpected(std::move(ok.error()));
    }
    if (auto ok = src_.finish(); !ok) return tl::unexpected(std::move(ok.error()));
    store::AccessTerms terms;
    terms.visibility = visibility_;
    // Combined only after the walk, because the owner and the privacy terms may stand in either
    // order in the record.
    terms.names_reader = owner_is_reader_ || (visibility_.has_value() && granted_to_reader_);
    return terms;
  }

 private:
  Decoded<void> braid_member(std::size_t field) {
    // Without a reader the owner is skipped like any other member, which keeps `compare` from
    // dereferencing null.
    if (field == kAttributedTo && reader_ != nullptr) return compare(owner_is_reader_);
    if (field == kMetadata) {
      return walk_members<BraidMetadata>(src_, [this](std::size_t m) -> Decoded<void> {
        return m == kPrivacy ? privacy() : src_.skip_value();
      });
    }
    return src_.skip_value();
  }

  // The privacy terms, or null for none. Present terms default to public,
  // granting nobody.
  Decoded<void> privacy() {
    auto null = src_.take_null();
    if (!null) return tl::unexpected(std::move(null.error()));
    if (*null) return {};
    // Set before the members are walked, so an empty object leaves Public and a visibility member,
    // wherever it stands, overwrites it.
    visibility_ = PrivacyLevel::Kind::Public;
    return walk_members<PrivacyMetadata>(src_, [this](std::size_t m) -> Decoded<void> {
      if (m == kVisibility) {
        auto kind = level_kind(src_);
        if (!kind) return tl::unexpected(std::move(kind.error()));
        visibility_ = *kind;
        return {};
      }
      if (m == kGranted && reader_ != nullptr) {
        auto named = list_names(src_, reader_->view());
        if (!named) return tl::unexpected(std::move(named.error()));
        granted_to_reader_ = *named;
        return {};
      }
      return src_.skip_value();
    });
  }

  // Needs a non-null `reader_`; `out` is left untouched on an error.
  Decoded<void> compare(bool& out) {
    auto equal = text_equals(src_, reader_->view());
    if (!equal) return tl::unexpected(std::move(equal.error()));
    out = *equal;
    return {};
  }

  TextSource src_;
  const core::agents::Did* reader_;
  // Empty when the record has no privacy terms or they are null.
  std::optional<PrivacyLevel::Kind> visibility_;
  bool owner_is_reader_ = false;
  bool granted_to_reader_ = false;
};

// One walk over a record's index texts.
class IndexWalk {
 public:
  IndexWalk(std::string_view text, const IndexTextVisitor& visit)
      : src_(text, TextSource::Mode::Counting), visit_(visit) {}

  Decoded<bool> run() {
    if (auto ok = walk_members<Braid>(src_, [this](std::size_t f) { return braid_member(f); }); !ok) {
      return tl::unexpected(std::move(ok.error()));
    }
    if (auto ok = src_.finish(); !ok) return tl::unexpected(std::move(ok.error()));
    // False even when the visitor refused the very last text. An error later in the record takes
    // precedence over a stop, since the text is still read to its end.
    return !stopped_;
  }

 private:
  // Once the walk has stopped, the rest of the record is only read through.
  Decoded<void> braid_member(std::size_t field) {
    if (stopped_) return src_.skip_value();
    switch (field) {
      case kDataHash:
        return text(IndexText::DataHash);
      case kAttributedTo:
        return text(IndexText::Agent);
      case kGeneratedAt: {
        auto at = core::encoding::Codec<core::types::Timestamp>::read(src_);
        if (!at) return tl::unexpected(std::move(at.error()));
        // A 64-bit number takes at most 20 characters in decimal, so the conversion cannot run out
        // of room. No terminator is written, hence the length taken from the end pointer: 1500
        // gives "1500", length 4. The view dies with this block, so the visitor must not keep it.
        char digits[24];
        const auto written = std::to_chars(digits, digits + sizeof digits, at->nanos);
        const std::string_view time(digits, static_cast<std::size_t>(written.ptr - digits));
        stopped_ = !visit_(IndexText::Time, record_text::TextPieces(time));
        return {};
      }
      case kMetadata:
        return walk_members<BraidMetadata>(src_, [this](std::size_t m) -> Decoded<void> {
          return m == kTags && !stopped_ ? tags() : src_.skip_value();
        });
      default:
        return src_.skip_value();
    }
  }

  Decoded<void> tags() {
    if (auto ok = src_.begin_array(); !ok) return ok;
    while (true) {
      auto more = src_.next_element();
      if (!more) return tl::unexpected(std::move(more.error()));
      if (!*more) break;
      // With tags ["a","b","c"] and a visitor that refuses "a", the other two are skipped
      // unvisited, so that the array can still be closed.
      if (stopped_) {
        if (auto ok = src_.skip_value(); !ok) return ok;
      } else if (auto ok = text(IndexText::Tag); !ok) {
        return ok;
      }
    }
    return src_.end_array();
  }

  // The visitor is called before the source reads on, because the pieces may view its scratch.
  // `stopped_` is overwritten here, so callers must come only while it is false, or a stop would
  // be undone.
  Decoded<void> text(IndexText which) {
    auto read = record_text::read_pieces(src_);
    if (!read) return tl::unexpected(std::move(read.error()));
    stopped_ = !visit_(which, *read);
    return {};
  }

  TextSource src_;
  // A reference, so the visitor must outlive the walker; `visit_index_texts` ensures this by
  // building and running it in one expression.
  const IndexTextVisitor& visit_;
  bool stopped_ = false;
};

}  // namespace

// With a null `reader` the visibility is still reported, and `names_reader` is false.
Decoded<store::AccessTerms> probe_access_terms(std::string_view json_text, const core::agents::Did* reader) {
  return TermsProbe(json_text, reader).run();
}

Decoded<bool> visit_index_texts(std::string_view json_text, const IndexTextVisitor& visit) {
  return IndexWalk(json_text, visit).run();
}

}  // namespace corvane::store_oskel
