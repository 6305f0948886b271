#pragma once

// The standard texts of the record readers, shared by every source and codec.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvane::core::encoding::messages {

// The most of a caller's value a message quotes, in bytes.
inline constexpr std::size_t kQuotedLimit = 200;

// A caller's value as a message quotes it, between `open` and `close`:
// whole when it holds at most kQuotedLimit bytes; otherwise its first bytes
// up to the limit, ending where a UTF-8 character ends, with "…" before
// `close` and " (cut; {n} bytes in all)" after it. Every message that names
// what a caller sent quotes it through here, so that an error answer stays
// small whatever the value it refuses.
[[nodiscard]] std::string quoted_value(std::string_view value, std::string_view open = {},
                                       std::string_view close = {});

// Found-texts: what a reader met where it expected something else.
[[nodiscard]] std::string found_bool(bool value);
[[nodiscard]] std::string found_unsigned(std::uint64_t value);
[[nodiscard]] std::string found_signed(std::int64_t value);
[[nodiscard]] std::string found_float(double value);
[[nodiscard]] std::string found_string(std::string_view value);
inline constexpr std::string_view kFoundNull = "null";
inline constexpr std::string_view kFoundSequence = "sequence";
inline constexpr std::string_view kFoundMap = "map";
inline constexpr std::string_view kFoundUnitVariant = "unit variant";
inline constexpr std::string_view kFoundNewtypeVariant = "newtype variant";
inline constexpr std::string_view kFoundStructVariant = "struct variant";

[[nodiscard]] std::string invalid_type(std::string_view found, std::string_view expected);
[[nodiscard]] std::string invalid_value(std::string_view found, std::string_view expected);
[[nodiscard]] std::string invalid_length(std::size_t length, std::string_view expected);
[[nodiscard]] std::string missing_field(std::string_view key);
[[nodiscard]] std::string duplicate_field(std::string_view key);
[[nodiscard]] std::string unknown_variant(std::string_view given, std::span<const std::string_view> accepted);
[[nodiscard]] std::string no_untagged_match(std::string_view enum_name);

// "struct {Name} with {n} elements" (or "1 element") from an expecting text.
[[nodiscard]] std::string with_elements(std::string_view expecting, std::size_t n);

// Text of a float in found-texts: the shortest digits that read back to the
// same value, in plain decimal notation with at least one digit after the
// point ("1.0", "0.0000001", "18446744073709552000.0"); "NaN", "inf", "-inf".
[[nodiscard]] std::string float_text(double value);

}  // namespace corvane::core::encoding::messages
