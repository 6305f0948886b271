#include "corvane-core/encoding/json_text_size.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include <boost/container/small_vector.hpp>
#include <nlohmann/json.hpp>

#include "corvane-core/encoding/string_scan.hpp"

namespace corvane::core::encoding {

namespace {

template <class Int>
std::size_t integer_size(Int v) noexcept {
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
  return text.size() + (text.find_first_of(".e") == std::string_view::npos ? 2 : 0);
}

}  // namespace

std::size_t json_string_text_size(std::string_view s) noexcept {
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
  using Members = nlohmann::json::object_t::const_iterator;
  // The containers the walk is inside, each with what it has yet to count:
  // one entry for each level of nesting, however many elements a level
  // holds, so that a value up to 32 levels deep allocates nothing.
  struct Open {
    const nlohmann::json* next;  // an array's elements
    const nlohmann::json* end;
    Members member;  // an object's members
    Members members_end;
  };
  boost::container::small_vector<Open, 32> open;
  std::size_t n = 0;
  const nlohmann::json* v = &value;
  while (v != nullptr) {
    switch (v->type()) {
      case T::null:
      case T::discarded:
      case T::binary: n += 4; break;
      case T::boolean: n += v->get<bool>() ? 4 : 5; break;
      case T::number_unsigned: n += integer_size(v->get<std::uint64_t>()); break;
      case T::number_integer: n += integer_size(v->get<std::int64_t>()); break;
      case T::number_float: n += float_size(v->get<double>()); break;
      case T::string: n += json_string_text_size(v->get_ref<const std::string&>()); break;
      case T::array: {
        const auto& items = v->get_ref<const nlohmann::json::array_t&>();
        n += 2 + (items.empty() ? 0 : items.size() - 1);
        open.push_back({items.data(), items.data() + items.size(), Members(), Members()});
        break;
      }
      case T::object: {
        const auto& members = v->get_ref<const nlohmann::json::object_t&>();
        n += 2 + (members.empty() ? 0 : members.size() - 1);
        open.push_back({nullptr, nullptr, members.begin(), members.end()});
        break;
      }
    }
    // The next value to count: the next element or member of the innermost
    // container that has one left.
    v = nullptr;
    while (v == nullptr && !open.empty()) {
      Open& o = open.back();
      if (o.next != o.end) {
        v = o.next++;
      } else if (o.member != o.members_end) {
        n += json_string_text_size(o.member->first) + 1;
        v = &o.member->second;
        ++o.member;
      } else {
        open.pop_back();
      }
    }
  }
  return n;
}

}  // namespace corvane::core::encoding
