/*
 * Adds up the length of a value's JSON text piece by piece. json_text_size() has walk_json() visit
 * the tree: one callback adds each value's own text, or a container's brackets and commas, and the
 * other adds each key with its colon. The rules mirror json_text_writer.cpp, so a change there to
 * escaping, float form or what becomes null must be made here too.
 */
#include "corvane-core/encoding/json_text_size.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "corvane-core/encoding/json_walk.hpp"
#include "corvane-core/encoding/string_scan.hpp"

namespace corvane::core::encoding {

namespace {

template <class Int>
std::size_t integer_size(Int v) noexcept {
  // The longest 64-bit integers take 20 characters, sign included, so to_chars cannot run out of
  // room and ec needs no check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return static_cast<std::size_t>(end - buf);
}

// As JsonTextWriter::floating: the shortest form, ".0" after an integral
// one, null for a non-finite value.
std::size_t float_size(double v) noexcept {
  if (!std::isfinite(v)) return 4;
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  const std::string_view text(buf, static_cast<std::size_t>(end - buf));
  // 5.0 comes out as "5" and counts 3, while "1e+30" already reads as a float and stays 5.
  return text.size() + (text.find_first_of(".e") == std::string_view::npos ? 2 : 0);
}

}  // namespace

std::size_t json_string_text_size(std::string_view s) noexcept {
  // Every byte is counted once here, so the loop adds only what an escape has beyond it: 1 for a
  // two-character escape, 5 for a six-character one.
  std::size_t n = s.size() + 2;
  std::size_t from = 0;
  while (true) {
    const std::size_t i = scan_string(s, from).special;
    if (i == s.size()) return n;
    switch (static_cast<unsigned char>(s[i])) {
      case '"':
      case '\\':
      case '\b':
      case '\t':
      case '\n':
      case '\f':
      case '\r': n += 1; break;
      default: n += 5; break;  // \u00xx
    }
    from = i + 1;
  }
}

std::size_t json_text_size(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  std::size_t n = 0;
  walk_json(
      value,
      [&](const nlohmann::json& v) {
        switch (v.type()) {
          case T::null:
          case T::discarded:
          case T::binary: n += 4; break;
          case T::boolean: n += v.get<bool>() ? 4 : 5; break;
          case T::number_unsigned: n += integer_size(v.get<std::uint64_t>()); break;
          case T::number_integer: n += integer_size(v.get<std::int64_t>()); break;
          case T::number_float: n += float_size(v.get<double>()); break;
          case T::string: n += json_string_text_size(v.get_ref<const std::string&>()); break;
          case T::array: {
            const std::size_t items = v.get_ref<const nlohmann::json::array_t&>().size();
            // The empty case is kept apart because items - 1 would wrap around; [1,2,3] gives 2 +
            // 2 here and 3 from its elements.
            n += 2 + (items == 0 ? 0 : items - 1);
            break;
          }
          case T::object: {
            const std::size_t members = v.get_ref<const nlohmann::json::object_t&>().size();
            n += 2 + (members == 0 ? 0 : members - 1);
            break;
          }
        }
      },
      [&](const std::string& key) { n += json_string_text_size(key) + 1; });
  return n;
}

}  // namespace corvane::core::encoding
