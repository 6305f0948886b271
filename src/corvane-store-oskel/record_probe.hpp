#pragma once

// What a scan reads of a stored record to decide whether it keeps the braid,
// and where the braid sorts, without decoding it: a record may decode to
// hundreds of times its text (a free-form value of nested empty lists), and
// a scan must not hold that for a record it leaves out.
//
// The probe reads the record's JSON text once with a counting source (its
// scratch holds at most TextSource::kCountedText bytes), skipping every
// member no criterion needs, and compares the members a criterion names as
// they stand in the text. It follows the braid reader's rules where they
// decide a member's value: members by key or alias in any order or by
// position in the array form, a known key given twice refused, the kind of
// "@type" by its tag, and a derived-from reference read as the first of its
// alternatives that reads (an identifier, a hash, a ledger entry, an outside
// URL, the content itself).
//
// Contract: for a record that decodes (from_json_text<Braid>), `matches`
// is exactly store::matches(braid, filter, MimeRule::Exact) and, when a
// derived-from hash is asked, whether one of the braid's derived-from
// references names it (store::referenced_hash); `generated_at` and `size`
// are the braid's. A record that does not decode may get an error or any
// answer: a scan keeps a record only once its whole text has been counted
// (core::braid::decoded_footprint), which refuses such records.

#include <cstdint>
#include <string_view>

#include "corvane-core/encoding/decode_error.hpp"
#include "corvane-core/types/content_hash.hpp"
#include "corvane-store/query_filter.hpp"
#include "corvane-store/query_order.hpp"

namespace corvane::store_oskel {

// The criteria one record is tested against; an absent one imposes nothing.
struct RecordCriteria {
  const store::QueryFilter* filter = nullptr;              // MIME types compared exactly
  const core::types::ContentHash* derived_from = nullptr;  // a derived-from reference must name it
};

// What the probe found in one record.
struct ProbedRecord {
  bool matches = false;            // every criterion holds
  std::uint64_t generated_at = 0;  // generated_at_time, in nanoseconds
  std::uint64_t size = 0;          // the content's size
};

// Probes one record. Holds a counting source's scratch and nothing more,
// but when a string of the record that decodes to more than the scratch
// holds has a criterion's length: that string is then decoded once to be
// compared (at most its text's length, a few times the criterion's).
[[nodiscard]] core::encoding::Decoded<ProbedRecord> probe_record(std::string_view json_text,
                                                                 const RecordCriteria& criteria);

// The key the order sorts a probed record on (store::sort_key of its braid).
[[nodiscard]] std::uint64_t sort_key(const ProbedRecord& record, store::QueryOrder order);

}  // namespace corvane::store_oskel
