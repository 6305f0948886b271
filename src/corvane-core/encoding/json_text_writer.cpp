#include "corvane-core/encoding/json_text_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "corvane-core/encoding/string_scan.hpp"

namespace corvane::core::encoding {

template <class Buffer>
bool BasicJsonTextWriter<Buffer>::make_room(std::size_t n) {
  if (stopped_ || out_.size() > bounds_->limit) {
    stopped_ = true;
    return false;
  }
  const std::size_t need = out_.size() + n + bounds_->keep_free;
  if (need <= out_.capacity()) return true;
  // Grown as a string grows, so that writing stays linear. While it grows
  // the buffer holds its old storage and the new one at once: the new one
  // is taken whole before it is made, the old one given back once it is gone.
  const std::size_t held = out_.capacity();
  const std::size_t grown = std::max(need, 2 * held);
  if (bounds_->memory != nullptr && !bounds_->memory->take(grown)) {
    stopped_ = true;
    return false;
  }
  out_.reserve(grown);
  if (bounds_->memory != nullptr) bounds_->memory->give_back(held);
  return true;
}

template <class Buffer>
void BasicJsonTextWriter<Buffer>::unsigned_int(std::uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  raw(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

template <class Buffer>
void BasicJsonTextWriter<Buffer>::signed_int(std::int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  raw(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

template <class Buffer>
void BasicJsonTextWriter<Buffer>::floating(double v) {
  if (!std::isfinite(v)) {
    null();
    return;
  }
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  if (!room(text.size() + 2)) return;
  put(text);
  // Keep integral floats recognisable as floats when read back.
  if (text.find_first_of(".e") == std::string_view::npos) put(std::string_view(".0", 2));
}

template <class Buffer>
void BasicJsonTextWriter<Buffer>::string(std::string_view s) {
  // A string escapes each byte on its own, so its text is the texts of its
  // pieces one after another, each at most six times its length: a bounded
  // writer makes room for one piece at a time.
  constexpr std::size_t kPiece = kTextOverrun / 6;
  if (bounds_ == nullptr || s.size() <= kPiece) {
    if (!room(6 * s.size() + 2)) return;
    put('"');
    string_content(s);
    put('"');
    return;
  }
  raw('"');
  for (std::size_t at = 0; at < s.size(); at += kPiece) {
    const auto piece = s.substr(at, kPiece);
    if (!room(6 * piece.size())) return;
    string_content(piece);
  }
  raw('"');
}

template <class Buffer>
void BasicJsonTextWriter<Buffer>::string_content(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t run = 0;
  while (true) {
    const std::size_t i = scan_string(s, run).special;
    put(std::string_view(s.data() + run, i - run));
    if (i == s.size()) break;
    run = i + 1;
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': put(std::string_view("\\\"", 2)); break;
      case '\\': put(std::string_view("\\\\", 2)); break;
      case '\b': put(std::string_view("\\b", 2)); break;
      case '\t': put(std::string_view("\\t", 2)); break;
      case '\n': put(std::string_view("\\n", 2)); break;
      case '\f': put(std::string_view("\\f", 2)); break;
      case '\r': put(std::string_view("\\r", 2)); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        put(std::string_view(esc, 6));
      }
    }
  }
}

template <class Buffer>
void BasicJsonTextWriter<Buffer>::value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
    case T::binary:
      null();
      return;
    case T::boolean: boolean(v.get<bool>()); return;
    case T::number_unsigned: unsigned_int(v.get<std::uint64_t>()); return;
    case T::number_integer: signed_int(v.get<std::int64_t>()); return;
    case T::number_float: floating(v.get<double>()); return;
    case T::string: string(v.get_ref<const std::string&>()); return;
    case T::array: {
      raw('[');
      bool first = true;
      for (const auto& e : v) {
        if (stopped_) return;
        if (!first) raw(',');
        first = false;
        value(e);
      }
      raw(']');
      return;
    }
    case T::object: {
      raw('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (stopped_) return;
        if (!first) raw(',');
        first = false;
        key(it.key());
        value(it.value());
      }
      raw('}');
      return;
    }
  }
}

template class BasicJsonTextWriter<std::string>;
template class BasicJsonTextWriter<std::vector<std::uint8_t>>;

}  // namespace corvane::core::encoding
