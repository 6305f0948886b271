/*
 * Converts a type name to its stored record and back, running a strict UTF-8 check on the stored
 * name before a TypeName is built from it.
 */
#include "oskel/tree_store/type_name.hpp"

namespace oskel::tree_store {

bool valid_utf8(Bytes s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t c = s[i];
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1Fu;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0Fu;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07u;
    } else {
      return false;
    }
    // The last continuation byte sits at i + extra, so that index must exist before the loop reads
    // it: a lead byte with extra = 2 at i = 4 needs a size of at least 7.
    if (i + extra >= s.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3Fu);
    }
    // Indexed by `extra`: the smallest code point that needs that many continuation bytes. C0 80
    // decodes to 0, below MIN[1], so this overlong form is refused.
    static constexpr std::uint32_t MIN[] = {0, 0x80, 0x800, 0x10000};
    if (cp < MIN[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

std::vector<std::uint8_t> TypeName::to_bytes() const {
  std::vector<std::uint8_t> out;
  out.reserve(name_.size() + 1);
  out.push_back(static_cast<std::uint8_t>(classification_));
  out.insert(out.end(), name_.begin(), name_.end());
  return out;
}

tl::expected<TypeName, StorageError> TypeName::from_bytes(Bytes bytes) {
  if (bytes.empty()) return tl::unexpected(StorageError::corrupted("Empty type name"));
  // Must precede the cast below, which would accept an undeclared enum value.
  if (bytes[0] != 1 && bytes[0] != 2) {
    return tl::unexpected(StorageError::corrupted("Unknown type name classification " + std::to_string(bytes[0])));
  }
  // A lone classification byte leaves an empty name, which passes the check.
  const Bytes name = bytes.subspan(1);
  if (!valid_utf8(name)) return tl::unexpected(StorageError::corrupted("Type name is not valid UTF-8"));
  return TypeName(static_cast<Classification>(bytes[0]), std::string(name.begin(), name.end()));
}

}  // namespace oskel::tree_store
