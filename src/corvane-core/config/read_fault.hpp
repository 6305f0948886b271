#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::core::config {

// Where a value of a configuration document stands: lines and columns
// counted from 1, columns in code points; `end_*` is one past the value.
struct TextPlace {
  std::size_t line = 0;
  std::size_t column = 0;
  std::size_t end_line = 0;
  std::size_t end_column = 0;
  friend bool operator==(const TextPlace&, const TextPlace&) = default;
};

// The first fault met while reading a configuration document: a syntax
// fault of the TOML reader or a reading rule that refused a value. It names
// the value's place when the document has one for it, and always the keys
// that lead to the value ("network.discovery_retries"; empty at the root).
struct ReadFault {
  std::string message;
  std::optional<TextPlace> place;
  std::string key_path;

  // The fault as the loader reports it:
  //   TOML parse error at line 3, column 21
  //     |
  //   3 | discovery_retries = -1
  //     |                     ^^
  //   invalid value: integer `-1`, expected u32
  // or, without a place, the message followed by "in `{keys}`".
  [[nodiscard]] std::string render(std::string_view document) const;

  friend bool operator==(const ReadFault&, const ReadFault&) = default;
};

}  // namespace corvane::core::config
