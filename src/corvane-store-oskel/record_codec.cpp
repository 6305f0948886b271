#include "corvane-store-oskel/record_codec.hpp"

#include <string_view>

#include "corvane-core/encoding/api.hpp"

namespace corvane::store_oskel {

tl::expected<std::string, OskelError> serialize_braid(const core::braid::Braid& braid) {
  // The writer appends into a string and cannot fail.
  std::string out;
  out.reserve(128);
  core::encoding::append_json_text(out, braid);
  return out;
}

tl::expected<core::braid::Braid, OskelError> deserialize_braid(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto braid = core::encoding::from_json_text<core::braid::Braid>(text);
  if (!braid) return tl::unexpected(OskelError{OskelError::Kind::Serialization, braid.error().to_string()});
  return std::move(*braid);
}

}  // namespace corvane::store_oskel
