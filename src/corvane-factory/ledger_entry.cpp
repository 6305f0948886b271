/*
 * Parses ledger entry text by locating its two separators, then checks the number before building
 * the result, so a rejected text never yields a partial reference.
 */
#include "corvane-factory/ledger_entry.hpp"

#include <charconv>

namespace corvane::factory {

std::optional<core::types::LedgerCommitRef> parse_ledger_entry(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string_view s = *text;
  const auto first = s.find('|');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = s.find('|', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  if (s.find('|', second + 1) != std::string_view::npos) return std::nullopt;

  std::string_view number = s.substr(second + 1);
  // One sign is dropped: "+7" reads as 7, while "++7" fails the digit check and a lone "+" the
  // empty check.
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  if (number.empty()) return std::nullopt;
  for (char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t index = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), index);
  // Digits alone can still overflow: 18446744073709551616 is one past the largest index and gives
  // nothing.
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;

  // For "ab|cd|7", first is 2 and second is 5, so the middle piece starts at 3 and has length 2.
  return core::types::LedgerCommitRef{core::types::SharedText(s.substr(0, first)),
                                       core::types::ContentHash(s.substr(first + 1, second - first - 1)), index};
}

}  // namespace corvane::factory
