// Feeds arbitrary bytes to the persistent store's record decoder, as a
// damaged or foreign database file would hold them. A record either fails
// with a Serialization error or decodes to a braid whose record decodes
// again to the same record.

#include <cstddef>
#include <cstdint>
#include <span>

#include "corvane-store-oskel/record_codec.hpp"
#include "fuzz_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::store_oskel;
  auto braid = deserialize_braid(std::span<const std::uint8_t>(data, size));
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
