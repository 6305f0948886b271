// Feeds arbitrary bytes to the persistent store's record decoder, as a
// damaged or foreign database file would hold them. A record either fails
// with a Serialization error or decodes to a braid whose record decodes
// again to the same record. A scan's probe of any record ends without fault,
// and for one that decodes it answers what the braid answers: whether it
// matches a filter of its own hash, MIME type and tag or another's hash,
// and its sort keys.

#include <cstddef>
#include <cstdint>
#include <span>

#include "corvane-store-oskel/record_codec.hpp"
#include "corvane-store-oskel/record_probe.hpp"
#include "corvane-store/filter.hpp"
#include "fuzz_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::store_oskel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  corvane::store::QueryFilter other;
  other.data_hash = corvane::core::types::ContentHash(std::string("sha256:other"));
  (void)probe_record(text, RecordCriteria{.filter = &other});
  auto braid = deserialize_braid(std::span<const std::uint8_t>(data, size));
  if (braid) {
    corvane::store::QueryFilter own;
    own.data_hash = braid->data_hash;
    own.mime_type = braid->mime_type.str();
    if (!braid->metadata.tags.empty()) own.tag = braid->metadata.tags.front().str();
    for (const auto* filter : {&own, &other}) {
      const auto probed = probe_record(text, RecordCriteria{.filter = filter});
      corvane::fuzz::require(probed.has_value());
      corvane::fuzz::require(probed->matches ==
                             corvane::store::matches(*braid, *filter, corvane::store::MimeRule::Exact));
      for (const auto order : {corvane::store::QueryOrder::NewestFirst, corvane::store::QueryOrder::LargestFirst}) {
        corvane::fuzz::require(sort_key(*probed, order) == corvane::store::sort_key(*braid, order));
      }
    }
  }
  if (!braid) {
    corvane::fuzz::require(braid.error().kind == OskelError::Kind::Serialization);
    return 0;
  }
  const auto record = serialize_braid(*braid, corvane::core::memory::unlimited());
  corvane::fuzz::require(record.has_value());
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(record->data()), record->size());
  auto again = deserialize_braid(bytes);
  corvane::fuzz::require(again.has_value() && serialize_braid(*again, corvane::core::memory::unlimited()) == record);
  return 0;
}
