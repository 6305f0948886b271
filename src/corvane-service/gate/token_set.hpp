#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace corvane::service::gate {

// The bearer tokens this instance accepts, as SHA-256 digests only: the
// tokens themselves are never held, logged or stored.
//
// The token file has one entry per line:
//
//   sha256:<64 hex digits>[<white space><DID the token speaks for>]
//
// Blank lines and lines whose first non-blank character is '#' are skipped.
// A presented token is valid when its SHA-256 equals an entry's digest; every
// entry is compared, each in constant time, so the answer's timing does not
// tell how much of a digest matched or which entry did.
class TokenSet {
 public:
  using Digest = std::array<std::uint8_t, 32>;
  struct Entry {
    Digest digest{};
    std::optional<std::string> did;
  };

  // No entries: no token is valid.
  TokenSet() = default;

  // Parses the file's text. A line that is neither blank, a comment nor a
  // well-formed entry is refused with "line {n}: {reason}".
  [[nodiscard]] static tl::expected<TokenSet, std::string> parse(std::string_view text);
  // Reads and parses the file; the error names the path.
  [[nodiscard]] static tl::expected<TokenSet, std::string> load(const std::filesystem::path& path);

  // The entry the token matches, if any.
  [[nodiscard]] const Entry* match(std::string_view token) const;
  [[nodiscard]] bool valid(std::string_view token) const { return match(token) != nullptr; }

  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }

 private:
  std::vector<Entry> entries_;
};

}  // namespace corvane::service::gate
