/*
 * Builds the error texts the readers share. The found_ functions word what was met, and their
 * result becomes the first argument of invalid_type() or invalid_value(), which add what was
 * expected. Strings that were met and unknown variant names pass through quoted_value(), which
 * bounds their length. Floats go through float_text(), which rearranges the digits of scientific
 * notation into plain decimals.
 */
#include "corvane-core/encoding/messages.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace corvane::core::encoding::messages {

std::string quoted_value(std::string_view value, std::string_view open, std::string_view close) {
  std::string out(open);
  if (value.size() <= kQuotedLimit) {
    out += value;
    out += close;
    return out;
  }
  // Back over the continuation bytes (at most three) of a character the
  // limit would split.
  std::size_t end = kQuotedLimit;
  // The value is longer than the limit here, so value[end] exists. If a three-byte character
  // starts at byte 199, byte 200 is a continuation byte, end steps back to 199, and the whole
  // character is left out.
  for (int back = 0; back < 3 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80; ++back) --end;
  if ((static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) end = kQuotedLimit;  // not UTF-8 there anyway
  out += value.substr(0, end);
  out += "…";
  out += close;
  out += fmt::format(" (cut; {} bytes in all)", value.size());
  return out;
}

std::string found_bool(bool value) { return fmt::format("boolean `{}`", value ? "true" : "false"); }
std::string found_unsigned(std::uint64_t value) { return fmt::format("integer `{}`", value); }
std::string found_signed(std::int64_t value) { return fmt::format("integer `{}`", value); }
std::string found_float(double value) { return fmt::format("floating point `{}`", float_text(value)); }
std::string found_string(std::string_view value) { return "string " + quoted_value(value, "\"", "\""); }

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}
std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}
std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string unknown_variant(std::string_view given, std::span<const std::string_view> accepted) {
  std::string out = "unknown variant " + quoted_value(given, "`", "`");
  if (accepted.empty()) return out + ", there are no variants";
  out += ", expected ";
  // The wording follows the count: one name stands alone, two are joined by "or", and three give
  // "one of `A`, `B`, `C`".
  if (accepted.size() == 1) return out + fmt::format("`{}`", accepted[0]);
  if (accepted.size() == 2) return out + fmt::format("`{}` or `{}`", accepted[0], accepted[1]);
  out += "one of ";
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", accepted[i]);
  }
  return out;
}

std::string no_untagged_match(std::string_view enum_name) {
  return fmt::format("data did not match any variant of untagged enum {}", enum_name);
}

std::string with_elements(std::string_view expecting, std::size_t n) {
  return fmt::format("{} with {} element{}", expecting, n, n == 1 ? "" : "s");
}

std::string float_text(double value) {
  // These must return early: to_chars writes them without an exponent, and the code below relies
  // on finding one.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest digits that read back to the value, written out in plain
  // decimal notation (never with an exponent), as "d.d" at least.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  // The copy gives atoi the terminated string it needs; it accepts the sign and leading zeros, so
  // "+19" gives 19 and "-07" gives -7.
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  std::string out;
  if (!mantissa.empty() && mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  // The value is 0.digits * 10^(exponent + 1).
  const int point = exponent + 1;
  // For 1e-07 the digits are "1" and point is -6, so six zeros follow "0." and the result is
  // 0.0000001.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // 1.8446744073709552e+19 has 17 digits and point 20, so three zeros are added before ".0".
    // Zero also lands here, with digit "0" and point 1, and gives "0.0".
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    // The point falls inside the digits: 1.25e+01 has digits "125" and point 2, which gives 12.5.
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace corvane::core::encoding::messages
