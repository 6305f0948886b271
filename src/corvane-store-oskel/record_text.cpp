#include "corvane-store-oskel/record_text.hpp"

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "corvane-core/text/utf8.hpp"

namespace corvane::store_oskel::record_text {

namespace {

// One escape of a JSON string: the code point it stands for and the bytes
// of the text it takes.
struct Escape {
  char32_t code_point = 0;
  std::size_t length = 0;
};

std::optional<std::uint32_t> hex4(std::string_view text, std::size_t at) {
  if (text.size() < at + 4) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    const char c = text[k];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return std::nullopt;
    v = v * 16 + static_cast<std::uint32_t>(digit);
  }
  return v;
}

// The escape at the start of `text` (its backslash first), read by the
// reader's rules: a leading surrogate is followed at once by an escaped
// trailing one. None for one the reader refuses.
std::optional<Escape> escape_at(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  switch (text[1]) {
    case '"': return Escape{U'"', 2};
    case '\\': return Escape{U'\\', 2};
    case '/': return Escape{U'/', 2};
    case 'b': return Escape{U'\b', 2};
    case 'f': return Escape{U'\f', 2};
    case 'n': return Escape{U'\n', 2};
    case 'r': return Escape{U'\r', 2};
    case 't': return Escape{U'\t', 2};
    case 'u': break;
    default: return std::nullopt;
  }
  const auto lead = hex4(text, 2);
  if (!lead || (*lead >= 0xDC00 && *lead <= 0xDFFF)) return std::nullopt;
  if (*lead < 0xD800 || *lead > 0xDBFF) return Escape{*lead, 6};
  if (text.size() < 8 || text[6] != '\\' || text[7] != 'u') return std::nullopt;
  const auto trail = hex4(text, 8);
  if (!trail || *trail < 0xDC00 || *trail > 0xDFFF) return std::nullopt;
  return Escape{0x10000 + (((*lead - 0xD800) << 10) | (*trail - 0xDC00)), 12};
}

}  // namespace

std::string_view TextPieces::next() {
  if (!escaped_) return std::exchange(rest_, std::string_view());
  // A run up to the next escape goes out as it stands.
  const std::size_t escape = rest_.find('\\');
  if (escape != 0) {
    const std::string_view run = rest_.substr(0, escape);
    rest_.remove_prefix(run.size());
    return run;
  }
  // Escapes next to each other are decoded together.
  std::size_t held = 0;
  while (!rest_.empty() && rest_.front() == '\\' && held + 4 <= decoded_.size()) {
    const auto e = escape_at(rest_);
    if (!e) {
      rest_ = {};
      break;
    }
    std::string bytes;  // at most four bytes: held inside the string
    core::text::append_utf8(bytes, e->code_point);
    std::memcpy(decoded_.data() + held, bytes.data(), bytes.size());
    held += bytes.size();
    rest_.remove_prefix(e->length);
  }
  return {decoded_.data(), held};
}

std::strong_ordering TextPieces::order(std::string_view stored, std::initializer_list<std::string_view> tail) const {
  std::size_t at = 0;  // bytes of `stored` matched so far
  std::strong_ordering decided = std::strong_ordering::equal;
  // False once a piece decides the order.
  const auto matches = [&](std::string_view piece) {
    const std::size_t n = std::min(piece.size(), stored.size() - at);
    const int c = n == 0 ? 0 : std::memcmp(piece.data(), stored.data() + at, n);
    if (c != 0) {
      decided = c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
      return false;
    }
    if (n < piece.size()) {
      decided = std::strong_ordering::greater;
      return false;
    }
    at += n;
    return true;
  };
  TextPieces text = *this;
  for (std::string_view piece = text.next(); !piece.empty(); piece = text.next()) {
    if (!matches(piece)) return decided;
  }
  for (const std::string_view piece : tail) {
    if (!matches(piece)) return decided;
  }
  return at == stored.size() ? std::strong_ordering::equal : std::strong_ordering::less;
}

bool handed_by_length(const TextSource& src, std::string_view read, StringExtent& extent) {
  // A string a source decoded (into its scratch) lies outside the text; one
  // it handed out as it stands ends at its closing quote. One handed out by
  // its length covers bytes of the text that run on past where it starts.
  const std::string_view text = src.text();
  const char* const close = text.data() + src.offset() - 1;  // its closing quote
  const std::less_equal<const char*> le;
  const bool over_text = le(text.data(), read.data()) && le(read.data(), text.data() + text.size());
  if (!over_text || read.data() + read.size() == close) return false;
  extent.open = static_cast<std::size_t>(read.data() - text.data()) - 1;
  extent.length = src.offset() - extent.open;
  return true;
}

namespace {

// The body, between its quotes, of a string handed out by its length.
std::string_view body_of(const TextSource& src, const StringExtent& extent) {
  return src.text().substr(extent.open + 1, extent.length - 2);
}

}  // namespace

Decoded<TextPieces> read_pieces(TextSource& src) {
  auto s = src.read_str("a string");
  if (!s) return tl::unexpected(std::move(s.error()));
  StringExtent extent;
  if (!handed_by_length(src, *s, extent)) return TextPieces(*s);
  return TextPieces::escaped(body_of(src, extent));
}

Decoded<bool> text_equals(TextSource& src, std::string_view want) {
  auto s = src.read_str("a string");
  if (!s) return tl::unexpected(std::move(s.error()));
  StringExtent extent;
  if (!handed_by_length(src, *s, extent)) return *s == want;
  // Handed out with its decoded length: only one of want's can be equal.
  return s->size() == want.size() && TextPieces::escaped(body_of(src, extent)).equals(want);
}

Decoded<bool> optional_text_equals(TextSource& src, std::string_view want) {
  auto null = src.take_null();
  if (!null) return tl::unexpected(std::move(null.error()));
  if (*null) return false;
  return text_equals(src, want);
}

}  // namespace corvane::store_oskel::record_text
