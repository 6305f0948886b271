/*
 * Converts a braid to its stored JSON text and back, passing a failure of the JSON reader on as a
 * store error that keeps the reader's own message.
 */
#include "corvane-store-oskel/record_codec.hpp"

#include <string_view>

#include "corvane-core/encoding/api.hpp"

namespace corvane::store_oskel {

std::optional<std::string> serialize_braid(const core::braid::Braid& braid, core::memory::Allowance& growth) {
  // The writer stops only when a growth is refused: no limit is set.
  std::string out;
  if (!core::encoding::append_json_text(out, braid, core::encoding::TextBounds{.memory = &growth})) {
    return std::nullopt;
  }
  return out;
}

tl::expected<core::braid::Braid, OskelError> deserialize_braid(std::span<const std::uint8_t> bytes) {
  // Views the record's bytes in place without copying them, so they must stay valid until the
  // reader returns.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto braid = core::encoding::from_json_text<core::braid::Braid>(text);
  if (!braid) return tl::unexpected(OskelError{OskelError::Kind::Serialization, braid.error().to_string()});
  return std::move(*braid);
}

}  // namespace corvane::store_oskel
