/*
 * Builds braid identifiers from random UUIDs or content hashes, and reads UUIDs back out of text.
 * Generation joins the longer prefix to fresh UUID text; extraction requires that same prefix,
 * strips it and hands the rest to the parser. Text that does not parse yields an empty optional,
 * not an exception.
 */
#include "corvane-core/types/braid_id.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace corvane::core::types {

// Each thread keeps its own generator, so concurrent calls share no generator state and need no
// lock.
std::string new_uuid_v4() {
  // Draws from the operating system's random source on every call.
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

std::string BraidId::generate_text() { return std::string(kUuidPrefix) + new_uuid_v4(); }

BraidId BraidId::from_hash(const ContentHash& hash) { return BraidId(std::string(kPrefix) + hash.str()); }

std::optional<std::array<std::uint8_t, 16>> parse_uuid(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  bool hyphenated = false;
  // Length picks the form: 9 characters of prefix plus 36 make 45, and two braces plus 36 make 38.
  if (text.size() == 45 && text.starts_with("urn:uuid:")) {
    text.remove_prefix(9);
    hyphenated = true;
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
    hyphenated = true;
  } else if (text.size() == 36) {
    hyphenated = true;
  } else if (text.size() != 32) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 16> out{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int v = hex(text[i]);
    if (v < 0) return std::nullopt;
    // The high half comes first: "a7" stores 0xa0, then 0xa7. Every accepted form leaves exactly
    // 32 digits, so the index stays below 16.
    out[digit / 2] = static_cast<std::uint8_t>(out[digit / 2] | (digit % 2 ? v : v << 4));
    ++digit;
  }
  return out;
}

std::optional<std::array<std::uint8_t, 16>> BraidId::extract_uuid() const {
  const std::string_view text = view();
  if (!text.starts_with(kUuidPrefix)) return std::nullopt;
  return parse_uuid(text.substr(kUuidPrefix.size()));
}

std::ostream& operator<<(std::ostream& os, const BraidId& id) { return os << id.str(); }

}  // namespace corvane::core::types
