#pragma once

// What a change reads of the stored record it removes or replaces, without
// decoding the braid: its access terms, which a conditional change tests,
// and the texts its index rows are built from, which the change removes.
// A braid may decode to hundreds of times its record's text, and one
// stored under a larger memory budget (or by an earlier build) may be more
// than the current budget can hold: decoding it to remove it would refuse
// the removal for ever.
//
// Both read the record's JSON text once with a counting source (its scratch
// holds at most TextSource::kCountedText bytes), by the braid reader's rules
// where they decide a member's value, as the record probe does
// (record_probe.hpp): members by key or alias in any order or by position
// in the array form, a known key given twice refused.
//
// Contract: for a record that decodes (from_json_text<Braid>), the terms
// are store::access_terms of the braid for the reader, and the texts are
// those of the braid's index rows (tables.hpp), each visited once per
// row-making value: its content hash, its agent, its generation time in
// plain decimal, and each of its tags in list order (a tag given twice is
// visited twice). A record that does not decode may get an error or any
// answer: a change reads a record only once its whole text has been counted
// (core::braid::decoded_footprint), which refuses such records.

#include <cstdint>
#include <functional>
#include <string_view>

#include "corvane-core/agents/did.hpp"
#include "corvane-core/encoding/decode_error.hpp"
#include "corvane-store-oskel/record_text.hpp"
#include "corvane-store/access_terms.hpp"

namespace corvane::store_oskel {

// The access terms of the braid in one record as they concern `reader`
// (none: nobody). The owner and the identities granted access are compared
// with the reader where they stand, piece by piece, so nothing is held but
// the source's scratch.
[[nodiscard]] core::encoding::Decoded<store::AccessTerms> probe_access_terms(std::string_view json_text,
                                                                             const core::agents::Did* reader);

// Which of a braid's index rows a text makes (tables.hpp).
enum class IndexText : std::uint8_t {
  DataHash,  // its "by_hash" row's key
  Agent,     // the prefix of its "by_agent" key
  Time,      // the prefix of its "by_time" key: the time in plain decimal
  Tag,       // the prefix of one "by_tag" key
};

// Called with each text, read in pieces (a long one is never copied
// whole: record_text::TextPieces), valid during the call only; false stops
// the walk.
using IndexTextVisitor = std::function<bool(IndexText, const record_text::TextPieces&)>;

// Hands `visit` the texts of one record's index rows, one at a time, in the
// order they stand in the record. Nothing is held but the source's scratch,
// however long a text. Answers false when `visit` stopped the walk.
[[nodiscard]] core::encoding::Decoded<bool> visit_index_texts(std::string_view json_text,
                                                              const IndexTextVisitor& visit);

}  // namespace corvane::store_oskel
