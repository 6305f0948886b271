/*
 * Computes the digests by which a braid is anchored and signed, and writes its diagnostic text.
 * Each digest hashes one buffer of joined member values, so the order and form of the appends are
 * part of the result: altering either gives existing braids different hashes. The diagnostic text
 * is assembled member by member, with small helpers for lists and optional values.
 */
#include "corvane-core/braid/braid.hpp"

#include <sstream>

#include "corvane-core/braid/builder.hpp"
#include "corvane-core/braid/debug_text.hpp"
#include "corvane-core/encoding/api.hpp"
#include "corvane-core/hash/sha256.hpp"
#include "corvane-core/text/debug_quote.hpp"

namespace corvane::core::braid {

namespace {

// Shifting takes the lowest byte first whatever the host's byte order, so digests agree across
// machines: 258 (0x0102) becomes 02 01 followed by six zero bytes.
void append_le64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

BraidBuilder Braid::builder() { return BraidBuilder(); }

types::ContentHash Braid::compute_anchor_preimage(std::span<const std::uint8_t> extra) const {
  // Views the bytes as characters without copying them, so both overloads give the same hash for
  // the same bytes.
  return compute_anchor_preimage(std::string_view(reinterpret_cast<const char*>(extra.data()), extra.size()));
}

types::ContentHash Braid::compute_anchor_preimage(std::string_view extra) const {
  std::string input;
  input.reserve(id.str().size() + extra.size() + data_hash.str().size());
  input += id.str();
  input += extra;
  input += data_hash.str();
  return hash::sha256(input);
}

types::ContentHash Braid::compute_signing_hash() const {
  std::string input;
  // The 16 makes room for the two 8-byte integers; the reserve only avoids reallocation and has no
  // effect on the hash.
  input.reserve(id.str().size() + data_hash.str().size() + mime_type.str().size() + was_attributed_to.str().size() + 16);
  input += id.str();
  input += data_hash.str();
  input += mime_type.str();
  append_le64(input, size);
  input += was_attributed_to.str();
  append_le64(input, generated_at_time.nanos);
  return hash::sha256(input);
}

// Looks at the form of the witness only; the evidence is not verified here.
bool Braid::is_signed() const noexcept { return witness.kind == "signature" && !witness.evidence.empty(); }

namespace {

// The callback writes each item itself, while this adds brackets and puts ", " before every item
// but the first; an empty list gives "[]".
template <class T, class F>
void write_list(std::ostream& os, const std::vector<T>& items, F&& each) {
  os << '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) os << ", ";
    each(items[i]);
  }
  os << ']';
}

template <class T>
void write_optional(std::ostream& os, const std::optional<T>& v) {
  if (v) {
    os << "Some(" << *v << ')';
  } else {
    os << "None";
  }
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const Braid& b) {
  os << "Braid { context: BraidContext { base: " << text::debug_quote(b.context.base) << ", version: JsonLdVersion, terms: {";
  for (std::size_t i = 0; i < b.context.terms.size(); ++i) {
    os << (i ? ", " : "") << text::debug_quote(b.context.terms[i].first) << ": " << text::debug_quote(b.context.terms[i].second);
  }
  os << "} }, id: " << text::debug_quote(b.id.view()) << ", braid_type: " << debug_text(b.braid_type)
     << ", data_hash: " << debug_text(b.data_hash) << ", mime_type: " << text::debug_quote(b.mime_type.view())
     << ", size: " << b.size << ", was_generated_by: ";
  write_optional(os, b.was_generated_by);
  os << ", was_derived_from: ";
  write_list(os, b.was_derived_from, [&](const auto& r) { os << r; });
  os << ", was_attributed_to: " << debug_text(b.was_attributed_to)
     << ", generated_at_time: " << b.generated_at_time.nanos << ", invalidated_at_time: ";
  // Written out instead of using write_optional because the nanosecond count is printed, not the
  // timestamp object.
  if (b.invalidated_at_time) {
    os << "Some(" << b.invalidated_at_time->nanos << ')';
  } else {
    os << "None";
  }
  os << ", alternate_of: ";
  write_list(os, b.alternate_of, [&](const auto& r) { os << r; });
  os << ", metadata: " << encoding::to_json_text(b.metadata) << ", tsmk: " << encoding::to_json_text(b.tsmk)
     << ", witness: " << b.witness << ", dunmere_anchor: ";
  if (b.dunmere_anchor) {
    os << "Some(" << encoding::to_json_text(*b.dunmere_anchor) << ')';
  } else {
    os << "None";
  }
  return os << " }";
}

}  // namespace corvane::core::braid
