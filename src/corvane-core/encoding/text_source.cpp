/*
 * Reads JSON text in one forward pass over in_, with i_ as the shared cursor. Typed reads call
 * value_start() for the first byte of a value, which also takes the colon left pending by a key,
 * and then parse or build a type error. Arrays go through begin_array, next_element and end_array;
 * objects through begin_object and next_key, which takes the closing brace itself. Strings without
 * escapes are views of the input, others views of scratch_, which the next escaped string
 * overwrites. Mode::Counting runs the same checks while keeping scratch_ bounded.
 */
#include "corvane-core/encoding/text_source.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <limits>

#include "corvane-core/encoding/messages.hpp"
#include "corvane-core/encoding/string_scan.hpp"
#include "corvane-core/memory/heap_size.hpp"
#include "corvane-core/text/utf8.hpp"

namespace corvane::core::encoding {

namespace {

// Which of these texts is reported depends on what was open when the input ended. The checks below
// choose by state, so `[1` gives the list text and `[1,` the value text.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";

// Takes an int so that kEof can be passed straight in and counts as no digit, which ends the digit
// loops at the end of input.
bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }

// The value 0 to 15 of a hex digit in either case, or -1, which parse_escape tests before it adds
// the digit.
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A key that reads back as itself from the text: printable ASCII without
// quotes or backslashes.
[[maybe_unused]] bool is_plain_key(std::string_view key) noexcept {
  // Called from the assert in next_key alone, so a build with NDEBUG leaves it without a caller.
  for (char ch : key) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

// Whether the magnitude of a JSON number (which is not zero) is at least
// one: the decimal place of its first significant digit and its exponent
// add up to no less than zero. A number beyond a float's range is far from
// one either way, so this tells too large from too small.
bool above_one(std::string_view number) noexcept {
  // Example: `0.05e3` has its first significant digit at place -2 and the exponent 3, which makes
  // 1, so it is at least one. `1e-400` makes 0 - 400 and is below one.
  std::size_t k = number.front() == '-' ? 1 : 0;
  const std::size_t int_start = k;
  while (k < number.size() && is_digit(number[k])) ++k;
  const std::size_t int_end = k;
  // A cap for places and exponents. Ten times the cap plus a digit still fits a long long, so an
  // exponent of a thousand digits cannot overflow the sum.
  constexpr long long kSaturated = 1'000'000'000'000LL;
  long long place = 0;
  bool found = false;
  for (std::size_t j = int_start; j < int_end && !found; ++j) {
    if (number[j] != '0') {
      // Places count from the units digit: in `123` the 1 stands at index 0 of 3, which gives 3 -
      // 0 - 1 = 2, the power of ten it carries.
      place = static_cast<long long>(int_end - j) - 1;
      found = true;
    }
  }
  if (k < number.size() && number[k] == '.') {
    ++k;
    const std::size_t frac_start = k;
    while (k < number.size() && is_digit(number[k])) {
      if (!found && number[k] != '0') {
        // The first digit after the point has place -1, so the 5 in `.05` gets -2. An integer
        // digit found earlier keeps its place, as `found` is set by then.
        place = -static_cast<long long>(std::min<std::size_t>(k - frac_start + 1, kSaturated));
        found = true;
      }
      ++k;
    }
  }
  long long exponent = 0;
  if (k < number.size() && (number[k] == 'e' || number[k] == 'E')) {
    ++k;
    const bool negative = k < number.size() && number[k] == '-';
    if (k < number.size() && (number[k] == '+' || number[k] == '-')) ++k;
    // The text has passed parse_number's grammar, so from here to its end there are digits only.
    // Clamping at each step keeps the product small.
    for (; k < number.size(); ++k) exponent = std::min(exponent * 10 + (number[k] - '0'), kSaturated);
    if (negative) exponent = -exponent;
  }
  return place + exponent >= 0;
}

}  // namespace

// Walks the text from its start, so the cost grows with the index; it is run when an error needs
// its position. The index counts bytes already read, which makes the column that of the last one:
// in `ab\ncd` with \n as a line break, index 4 gives column 4 - 3 = 1, the c.
Position TextSource::position_of(std::size_t index) const {
  Position p;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < index && k < in_.size(); ++k) {
    if (in_[k] == '\n') {
      ++p.line;
      line_start = k + 1;
    }
  }
  p.column = index - line_start;
  return p;
}

DecodeError TextSource::error_at(std::size_t index, std::string message) const {
  return DecodeError(std::move(message), position_of(index));
}

// For a fault in a byte that was looked at but not consumed: one is added so that the position
// names that byte. At the end of input there is no such byte, and the position stays at the text's
// size.
DecodeError TextSource::peek_error(std::string message) const {
  return error_at(std::min(in_.size(), i_ + 1), std::move(message));
}

// For a fault in what has just been consumed. Callers step past the offending byte first, so
// choosing between this and peek_error, and where ++i_ stands, decides the reported column.
DecodeError TextSource::error(std::string message) { return error_at(i_, std::move(message)); }

// Gives the current position to an error made without one; a position already set is more exact
// and is kept.
DecodeError TextSource::locate(DecodeError e) {
  if (!e.position()) e.set_position(position_of(i_));
  return e;
}

int TextSource::skip_white_slow() noexcept {
  while (i_ < in_.size()) {
    const char c = in_[i_];
    // The byte is returned without being consumed. The cast keeps bytes of 0x80 and above from
    // turning negative where char is signed.
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++i_;
  }
  return kEof;
}

Decoded<int> TextSource::value_start_slow() {
  // next_key and begin_enum_view leave the colon unread and set this flag. The colon is then
  // checked when the value is first asked for, so a missing one is reported by the value's read,
  // not by the key's.
  if (pending_colon_) {
    pending_colon_ = false;
    const int c = skip_white();
    if (c == ':') {
      ++i_;
    } else if (c == kEof) {
      return tl::unexpected(peek_error(std::string(kEofObject)));
    } else {
      return tl::unexpected(peek_error("expected `:`"));
    }
  }
  // The end of input comes back as kEof and not as an error, because each caller words that case
  // for itself.
  return Decoded<int>(tl::in_place, skip_white());
}

Decoded<void> TextSource::finish() {
  // Called after the outermost value: whitespace may follow it, anything else is refused.
  if (skip_white() != kEof) return tl::unexpected(peek_error("trailing characters"));
  return {};
}

Decoded<void> TextSource::enter() {
  // The count is lowered before the test, so with 3 remaining two more containers open and the
  // third is refused. Callers enter before stepping over the bracket, which makes peek_error point
  // at it.
  if (--remaining_depth_ == 0) return tl::unexpected(peek_error("recursion limit exceeded"));
  return {};
}

Decoded<void> TextSource::parse_ident(std::string_view rest) {
  // The caller has taken the first letter, so `rest` is "ull" for null. The byte after the word is
  // not looked at: in `nullx` the word reads well and the x is left for the next step to refuse.
  for (char expected : rest) {
    if (i_ >= in_.size()) return tl::unexpected(error(std::string(kEofValue)));
    if (in_[i_++] != expected) return tl::unexpected(error("expected ident"));
  }
  return {};
}

// What scratch_ takes for the longest escaped string met so far, worked out from that string's
// extent in the text. It does not depend on the capacity scratch_ has now, which differs between
// the modes.
std::size_t TextSource::scratch_footprint() const noexcept {
  return memory::heap::assigned_text(longest_escaped_);
}

// What the short-lived copy of an out-of-range number takes in parse_number. The length is
// recorded in both modes, though a counting source makes no copy.
std::size_t TextSource::passing_footprint() const noexcept {
  return memory::heap::exact_text(longest_number_copy_);
}

// Called at a string's first escape, with i_ on the backslash and `begin` just after the opening
// quote. It looks ahead for the string's end without moving i_, so that scratch_ can be sized
// before decoding begins.
void TextSource::start_escaped(std::size_t begin) {
  kept_ = 0;
  clipped_ = false;
  // The string's extent in the text, to its closing quote (or to where it
  // breaks off): it decodes to no more bytes than that, as every escape
  // stands for fewer bytes than it takes.
  std::size_t end = i_;
  while (true) {
    end = scan_string(in_, end).special;
    if (end >= in_.size() || in_[end] != '\\') break;
    // Steps over the backslash and the byte it escapes, so that `\"` is not taken for the closing
    // quote. This may pass the end of a broken text, hence the bound below. For `a\nb"` the scan
    // ends at 4, an extent of 4 bytes for 3 decoded ones.
    end += 2;
  }
  const std::size_t extent = std::min(end, in_.size()) - begin;
  longest_escaped_ = std::max(longest_escaped_, extent);
  if (mode_ == Mode::Counting) {
    // Reserved once, at its bound: it never grows.
    if (scratch_.capacity() < kCountedText) scratch_.reserve(kCountedText);
  } else if (scratch_.capacity() < extent) {
    // The old scratch goes before the new one is made, and the new one is
    // never grown while the string is decoded into it.
    std::string().swap(scratch_);
    scratch_.reserve(extent);
  }
  scratch_.clear();
}

void TextSource::keep(std::string_view bytes) {
  // The length goes on counting after the string is clipped, since scan_str uses it as the size of
  // the view it returns. Once clipped_ is set, scratch_ holds an incomplete string and must not be
  // handed out.
  kept_ += bytes.size();
  if (clipped_) return;
  if (mode_ == Mode::Counting && kept_ > kCountedText) {
    clipped_ = true;
    return;
  }
  scratch_.append(bytes);
}

// Expects i_ just after the opening quote and leaves it after the closing one. A failure comes
// back as a Str with null data, the error waiting in failure_; an empty string has a size of zero
// but data that is not null, so callers must test the pointer and not the size.
TextSource::Str TextSource::scan_str() {
  // The bytes are checked for UTF-8 once the closing quote is reached, so a
  // fault in the string's own syntax (an escape, a control character, the
  // end of input) is reported first, and a UTF-8 fault points past the quote.
  const std::size_t begin = i_;
  std::size_t start = i_;
  bool copied = false;
  // Escapes only ever produce valid UTF-8, so only the raw runs can hold
  // bytes that need checking; a string of ASCII runs needs no check at all.
  // A counting source checks each raw run on its own: as every run stands
  // between escapes, which are whole characters, that is the same check.
  bool non_ascii = false;
  bool runs_valid = true;
  while (true) {
    // Runs of plain bytes need no attention until a quote, a backslash or a
    // control character.
    const StringScan run = scan_string(in_, i_);
    i_ = run.special;
    non_ascii = non_ascii || run.non_ascii;
    if (i_ >= in_.size()) return fail_str(error(std::string(kEofString)));
    const auto c = static_cast<unsigned char>(in_[i_]);
    const std::string_view piece = in_.substr(start, i_ - start);
    // The checks are made run by run only for strings that hold an escape, as a clipped one is not
    // whole in scratch_. A run that reaches the closing quote with nothing copied is the whole
    // string and is checked below.
    if (mode_ == Mode::Counting && run.non_ascii && (copied || c != '"')) {
      runs_valid = runs_valid && text::is_utf8(piece);
    }
    if (c == '"') {
      std::string_view out;
      if (!copied) {
        // No escapes: the text is returned in place.
        out = piece;
      } else {
        keep(piece);
        // A clipped string: its length, over bytes of the input (it takes
        // more of them than it decodes to).
        out = clipped_ ? in_.substr(begin, kept_) : std::string_view(scratch_);
      }
      ++i_;
      // An escaped string in a counting source relies on its runs' results, because `out` may be
      // the clipped view, whose bytes are not the decoded text.
      const bool valid = copied && mode_ == Mode::Counting ? runs_valid : !non_ascii || text::is_utf8(out);
      if (!valid) return fail_str(error("invalid unicode code point"));
      return Str{out.data(), out.size()};
    }
    // A quote has been dealt with above, so what the scan stopped at is a control byte or a
    // backslash.
    if (c < 0x20) {
      ++i_;
      return fail_str(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    // An escape.
    if (!copied) {
      start_escaped(begin);
      copied = true;
    }
    // The raw run before the escape has to go in before the character that the escape stands for,
    // or the decoded text would be out of order.
    keep(piece);
    ++i_;
    auto cp = parse_escape();
    if (!cp) return fail_str(std::move(cp.error()));
    if (*cp < 0x80) {
      const char b = static_cast<char>(*cp);
      keep(std::string_view(&b, 1));
    } else {
      std::string bytes;  // at most four bytes: held inside the string
      text::append_utf8(bytes, *cp);
      keep(bytes);
    }
    // The next raw run begins after the escape, whose own bytes are thereby left out of it.
    start = i_;
  }
}

// Expects i_ just after the backslash. It consumes the whole escape, both halves of a surrogate
// pair included, and returns one code point, which is never a lone surrogate.
Decoded<char32_t> TextSource::parse_escape() {
  if (i_ >= in_.size()) return tl::unexpected(error(std::string(kEofString)));
  const char e = in_[i_++];
  switch (e) {
    case '"': return U'"';
    case '\\': return U'\\';
    case '/': return U'/';
    case 'b': return U'\b';
    case 'f': return U'\f';
    case 'n': return U'\n';
    case 'r': return U'\r';
    case 't': return U'\t';
    case 'u': break;
    default: return tl::unexpected(error("invalid escape"));
  }
  auto hex4 = [&]() -> Decoded<std::uint32_t> {
    // i_ is at most the text's size here, so the subtraction cannot wrap. With fewer than four
    // bytes left the cursor goes to the end, and the fault is the end of input even if those bytes
    // are no hex digits.
    if (in_.size() - i_ < 4) {
      i_ = in_.size();
      return tl::unexpected(error(std::string(kEofString)));
    }
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hex_value(in_[i_++]);
      if (h < 0) return tl::unexpected(error("invalid escape"));
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    return v;
  };
  auto n1 = hex4();
  if (!n1) return tl::unexpected(n1.error());
  char32_t cp = *n1;
  // A trailing surrogate cannot come first, so it is refused before a pair is looked for.
  if (*n1 >= 0xDC00 && *n1 <= 0xDFFF) {
    return tl::unexpected(error("lone leading surrogate in hex escape"));
  }
  if (*n1 >= 0xD800 && *n1 <= 0xDBFF) {
    // A leading surrogate must be followed at once by a trailing one.
    for (char expected : std::string_view("\\u")) {
      if (i_ >= in_.size()) return tl::unexpected(error(std::string(kEofString)));
      if (in_[i_++] != expected) return tl::unexpected(error("unexpected end of hex escape"));
    }
    auto n2 = hex4();
    if (!n2) return tl::unexpected(n2.error());
    if (*n2 < 0xDC00 || *n2 > 0xDFFF) {
      return tl::unexpected(error("lone leading surrogate in hex escape"));
    }
    cp = 0x10000 + (((*n1 - 0xD800) << 10) | (*n2 - 0xDC00));
  }
  return cp;
}

// Expects i_ on a minus sign or a digit, which the callers have checked; the first byte is read
// without a bounds test. The grammar is checked by hand before the conversions run, as from_chars
// is looser than JSON and would, for one, take leading zeros.
Decoded<TextSource::Number> TextSource::parse_number() {
  const std::size_t start = i_;
  const bool negative = in_[i_] == '-';
  if (negative) ++i_;
  auto at = [&](std::size_t k) -> int {
    return k < in_.size() ? static_cast<unsigned char>(in_[k]) : kEof;
  };
  // Integer part.
  const int first = at(i_);
  if (first == '0') {
    ++i_;
    // A leading zero stands alone in the integer part: `0` and `0.5` are numbers, `01` is not.
    if (is_digit(at(i_))) return tl::unexpected(peek_error("invalid number"));
  } else if (is_digit(first)) {
    while (is_digit(at(i_))) ++i_;
  } else if (first == kEof) {
    return tl::unexpected(error(std::string(kEofValue)));
  } else {
    // Reached after a minus sign with no digit behind it. The byte is consumed so that the error
    // names it.
    ++i_;
    return tl::unexpected(error("invalid number"));
  }
  const std::size_t int_end = i_;
  bool is_float = false;
  if (at(i_) == '.') {
    is_float = true;
    ++i_;
    if (at(i_) == kEof) return tl::unexpected(error(std::string(kEofValue)));
    if (!is_digit(at(i_))) return tl::unexpected(peek_error("invalid number"));
    while (is_digit(at(i_))) ++i_;
  }
  if (at(i_) == 'e' || at(i_) == 'E') {
    is_float = true;
    ++i_;
    if (at(i_) == '+' || at(i_) == '-') ++i_;
    if (at(i_) == kEof) return tl::unexpected(error(std::string(kEofValue)));
    if (!is_digit(at(i_))) return tl::unexpected(peek_error("invalid number"));
    while (is_digit(at(i_))) ++i_;
  }
  const std::string_view text = in_.substr(start, i_ - start);
  // A point or an exponent makes a number a float whatever its value, so `1.0` is not an integer
  // to read_unsigned and read_signed.
  if (!is_float) {
    const std::string_view digits = in_.substr(negative ? start + 1 : start, int_end - start - negative);
    std::uint64_t u = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
    if (ec == std::errc()) {
      if (!negative) return Number{Number::Unsigned, u, 0, 0};
      // The negative range reaches one further than the positive one: a magnitude of 2^63 is
      // accepted and gives the smallest int64. The negation is done in unsigned arithmetic, where
      // it wraps instead of overflowing.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        const auto i = static_cast<std::int64_t>(0 - u);
        // `-0` is kept as unsigned zero, so Signed stands for values below zero, which
        // read_unsigned relies on when it refuses them.
        if (u == 0) return Number{Number::Unsigned, 0, 0, 0};
        return Number{Number::Signed, 0, i, 0};
      }
    }
    // Too large for 64 bits: read as a float.
  }
  // Integers that left the branch above arrive here too: 18446744073709551616, which is 2^64,
  // becomes a float.
  double f = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), f);
  if (ec == std::errc::result_out_of_range) {
    // Out of range either way: a value too small to represent reads as zero
    // (as strtod rounds it), one too large is refused. A counting source
    // tells them apart without the copy.
    longest_number_copy_ = std::max(longest_number_copy_, text.size());
    if (mode_ == Mode::Counting) {
      if (above_one(text)) return tl::unexpected(error("number out of range"));
      f = 0;
    } else {
      // strtod needs a terminated string, which a slice of the input is not.
      const std::string copy(text);
      f = std::strtod(copy.c_str(), nullptr);
      if (std::isinf(f)) return tl::unexpected(error("number out of range"));
    }
  } else if (ec != std::errc() || p != text.data() + text.size() || std::isinf(f)) {
    return tl::unexpected(error("number out of range"));
  }
  return Number{Number::Float, 0, 0, f};
}

DecodeError TextSource::number_type_error(const Number& n, std::string_view expecting) {
  switch (n.kind) {
    case Number::Unsigned: return error(messages::invalid_type(messages::found_unsigned(n.u), expecting));
    case Number::Signed: return error(messages::invalid_type(messages::found_signed(n.i), expecting));
    case Number::Float: break;
  }
  return error(messages::invalid_type(messages::found_float(n.f), expecting));
}

// Tells the kind from the first byte alone and leaves that byte unread, so `nope` is announced as
// Null and refused when it is read. Whitespace and a pending colon are consumed.
Decoded<JsonKind> TextSource::peek() {
  auto c = value_start();
  if (!c) return tl::unexpected(c.error());
  switch (*c) {
    case 'n': return JsonKind::Null;
    case 't':
    case 'f': return JsonKind::Bool;
    case '"': return JsonKind::String;
    case '[': return JsonKind::Array;
    case '{': return JsonKind::Object;
    case kEof: return tl::unexpected(peek_error(std::string(kEofValue)));
    default:
      if (*c == '-' || is_digit(*c)) return JsonKind::Number;
      return tl::unexpected(peek_error("expected value"));
  }
}

Decoded<bool> TextSource::take_null() {
  auto c = value_start();
  if (!c) return tl::unexpected(c.error());
  // Without an n nothing of the value is consumed, so the caller can go on to read it as another
  // kind.
  if (*c != 'n') return false;
  ++i_;
  if (auto ok = parse_ident("ull"); !ok) return tl::unexpected(ok.error());
  return true;
}

// Builds the error for the value at the cursor. Scalars are read first, so that the message can
// show them and the position falls after them; if the scalar itself is malformed, that syntax
// error is returned instead. Arrays and objects are named by their bracket without being read.
DecodeError TextSource::invalid_type(std::string_view expecting) {
  auto c = value_start();
  if (!c) return c.error();
  std::string found;
  switch (*c) {
    case 'n':
      ++i_;
      if (auto ok = parse_ident("ull"); !ok) return ok.error();
      found = messages::kFoundNull;
      break;
    case 't':
      ++i_;
      if (auto ok = parse_ident("rue"); !ok) return ok.error();
      found = messages::found_bool(true);
      break;
    case 'f':
      ++i_;
      if (auto ok = parse_ident("alse"); !ok) return ok.error();
      found = messages::found_bool(false);
      break;
    case '"': {
      ++i_;
      auto s = parse_string();
      if (!s) return s.error();
      found = messages::found_string(*s);
      break;
    }
    case '[': found = messages::kFoundSequence; break;
    case '{': found = messages::kFoundMap; break;
    case kEof: return peek_error(std::string(kEofValue));
    default: {
      if (*c != '-' && !is_digit(*c)) return peek_error("expected value");
      auto n = parse_number();
      if (!n) return n.error();
      return number_type_error(*n, expecting);
    }
  }
  return error(messages::invalid_type(found, expecting));
}

Decoded<bool> TextSource::read_bool() {
  auto c = value_start();
  if (!c) return tl::unexpected(c.error());
  if (*c == 't' || *c == 'f') {
    ++i_;
    if (auto ok = parse_ident(*c == 't' ? "rue" : "alse"); !ok) return tl::unexpected(ok.error());
    return *c == 't';
  }
  return tl::unexpected(invalid_type("a boolean"));
}

Decoded<std::uint64_t> TextSource::read_unsigned(std::string_view type_name) {
  auto c = value_start();
  if (!c) return tl::unexpected(c.error());
  if (*c != '-' && !is_digit(*c)) return tl::unexpected(invalid_type(type_name));
  auto n = parse_number();
  if (!n) return tl::unexpected(n.error());
  // A negative integer is the right type with a wrong value, while a float is a wrong type. An
  // integer beyond 64 bits was read as a float, so it gets the type error as well.
  if (n->kind == Number::Unsigned) return n->u;
  if (n->kind == Number::Signed) {
    return tl::unexpected(error(messages::invalid_value(messages::found_signed(n->i), type_name)));
  }
  return tl::unexpected(number_type_error(*n, type_name));
}

Decoded<std::int64_t> TextSource::read_signed(std::string_view type_name) {
  auto c = value_start();
  if (!c) return tl::unexpected(c.error());
  if (*c != '-' && !is_digit(*c)) return tl::unexpected(invalid_type(type_name));
  auto n = parse_number();
  if (!n) return tl::unexpected(n.error());
  if (n->kind == Number::Signed) return n->i;
  if (n->kind == Number::Unsigned) {
    // From 9223372036854775808 upwards the number fits the unsigned kind only, and converting it
    // would change its value.
    if (n->u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return tl::unexpected(error(messages::invalid_value(messages::found_unsigned(n->u), type_name)));
    }
    return static_cast<std::int64_t>(n->u);
  }
  return tl::unexpected(number_type_error(*n, type_name));
}

Decoded<double> TextSource::read_float() {
  auto c = value_start();
  if (!c) return tl::unexpected(c.error());
  if (*c != '-' && !is_digit(*c)) return tl::unexpected(invalid_type("f64"));
  auto n = parse_number();
  if (!n) return tl::unexpected(n.error());
  switch (n->kind) {
    // Integers are accepted as floats; beyond 2^53 the conversion may round.
    case Number::Unsigned: return static_cast<double>(n->u);
    case Number::Signed: return static_cast<double>(n->i);
    case Number::Float: break;
  }
  return n->f;
}

Decoded<std::string_view> TextSource::read_str(std::string_view expecting) {
  auto c = value_start();
  if (!c) return tl::unexpected(c.error());
  if (*c != '"') return tl::unexpected(invalid_type(expecting));
  ++i_;
  return parse_string();
}

Decoded<void> TextSource::begin_array() {
  auto c = value_start();
  if (!c) return tl::unexpected(c.error());
  if (*c != '[') return tl::unexpected(invalid_type("a sequence"));
  if (auto ok = enter(); !ok) return ok;
  ++i_;
  // Starts the state that next_element looks up at first_[open_ - 1]: no element has been read
  // yet, so no comma is due.
  push_first();
  return {};
}

Decoded<bool> TextSource::next_element() {
  const int c = skip_white();
  if (c == kEof) return tl::unexpected(peek_error(std::string(kEofList)));
  // The bracket is left unread, so a caller that gets false must still call end_array, which takes
  // it and closes the level.
  if (c == ']') return false;
  if (first_[open_ - 1]) {
    first_[open_ - 1] = false;
    return true;
  }
  if (c != ',') return tl::unexpected(peek_error("expected `,` or `]`"));
  ++i_;
  // The comma has been taken, so an element has to follow. Looking ahead here lets `[1,]` be
  // reported as a trailing comma and not as a bad value.
  const int d = skip_white();
  if (d == ']') return tl::unexpected(peek_error("trailing comma"));
  if (d == kEof) return tl::unexpected(peek_error(std::string(kEofValue)));
  return true;
}

Decoded<void> TextSource::end_array() {
  const int c = skip_white();
  if (c == ']') {
    ++i_;
    --open_;
    leave();
    return {};
  }
  if (c == kEof) return tl::unexpected(peek_error(std::string(kEofList)));
  // A comma here means that the caller stopped before the array did. For `[1,2,3]` read as two
  // elements, the error is trailing characters at the 3; for `[1,2,]` it is the trailing comma.
  if (c == ',') {
    ++i_;
    if (skip_white() == ']') return tl::unexpected(peek_error("trailing comma"));
  }
  return tl::unexpected(peek_error("trailing characters"));
}

Decoded<void> TextSource::begin_object() {
  auto c = value_start();
  if (!c) return tl::unexpected(c.error());
  if (*c != '{') return tl::unexpected(invalid_type("a map"));
  if (auto ok = enter(); !ok) return ok;
  ++i_;
  push_first();
  return {};
}

// Returns the next key, or nullopt once it has consumed the closing brace and closed the level, so
// objects need no closing call. The key may lie in scratch_ and must be used or copied before
// another string is read.
Decoded<std::optional<std::string_view>> TextSource::next_key(std::string_view likely) {
  int c = skip_white();
  if (c == '}') {
    ++i_;
    --open_;
    leave();
    return std::nullopt;
  }
  if (c == kEof) return tl::unexpected(peek_error(std::string(kEofObject)));
  if (first_[open_ - 1]) {
    first_[open_ - 1] = false;
  } else if (c == ',') {
    ++i_;
    c = skip_white();
  } else {
    return tl::unexpected(peek_error("expected `,` or `}`"));
  }
  if (c == '"') {
    ++i_;
    // The likely key, standing in the text exactly and closed by a quote, is
    // the key itself, as it holds no escapes; the caller's own view of it is
    // handed back, so that it can tell the match by its address.
    assert(is_plain_key(likely));
    // The strict size test leaves room for the quote after the key, so the index that follows is
    // in bounds. With `id` as the likely key and `id":7` in the text, the cursor moves 3 bytes.
    if (!likely.empty() && in_.size() - i_ > likely.size() && in_[i_ + likely.size()] == '"' &&
        std::memcmp(in_.data() + i_, likely.data(), likely.size()) == 0) {
      i_ += likely.size() + 1;
      pending_colon_ = true;
      return Decoded<std::optional<std::string_view>>(tl::in_place, likely);
    }
    const Str key = scan_str();
    // Null data marks the failure; an empty key `""` has data and is a key like others.
    if (key.data == nullptr) return tl::unexpected(std::move(failure_));
    pending_colon_ = true;
    return Decoded<std::optional<std::string_view>>(tl::in_place, std::in_place, key.data, key.size);
  }
  if (c == '}') return tl::unexpected(peek_error("trailing comma"));
  if (c == kEof) return tl::unexpected(peek_error(std::string(kEofValue)));
  return tl::unexpected(peek_error("key must be a string"));
}

// Checks the value's syntax as it goes, so a malformed value or an out-of-range number under an
// unknown key still fails the read.
Decoded<void> TextSource::skip_value() {
  // Iterative: containers are tracked by a stack of their closing bytes,
  // at most the depth limit (enter() refuses more).
  std::array<char, kMaxDepth> open;
  std::size_t depth = 0;
  auto c = value_start();
  if (!c) return tl::unexpected(c.error());
  const int saved_depth = remaining_depth_;
  while (true) {
    // Here a value starts at the cursor.
    int v = skip_white();
    switch (v) {
      case kEof: return tl::unexpected(peek_error(std::string(kEofValue)));
      case 'n': ++i_; if (auto ok = parse_ident("ull"); !ok) return ok; break;
      case 't': ++i_; if (auto ok = parse_ident("rue"); !ok) return ok; break;
      case 'f': ++i_; if (auto ok = parse_ident("alse"); !ok) return ok; break;
      case '"': {
        ++i_;
        if (auto s = parse_string(); !s) return tl::unexpected(s.error());
        break;
      }
      case '[':
      case '{': {
        // Refusing here, before a closing byte is stored below, is what keeps `depth` within the
        // array.
        if (auto ok = enter(); !ok) return ok;
        ++i_;
        const int next = skip_white();
        if (v == '[') {
          // An empty container is a finished value: it is closed on the spot, is not put on the
          // stack, and goes on to the code after the switch.
          if (next == ']') { ++i_; leave(); break; }
          if (next == kEof) return tl::unexpected(peek_error(std::string(kEofList)));
          open[depth++] = ']';
          continue;
        }
        if (next == '}') { ++i_; leave(); break; }
        if (next == kEof) return tl::unexpected(peek_error(std::string(kEofObject)));
        // The first key and its colon are taken here, and later ones after their comma, so that
        // the outer loop finds a value at the cursor in objects as in arrays.
        if (next != '"') return tl::unexpected(peek_error("expected `\"`"));
        ++i_;
        if (auto s = parse_string(); !s) return tl::unexpected(s.error());
        const int colon = skip_white();
        if (colon == kEof) return tl::unexpected(peek_error(std::string(kEofObject)));
        if (colon != ':') return tl::unexpected(peek_error("expected `:`"));
        ++i_;
        open[depth++] = '}';
        continue;
      }
      default: {
        if (v != '-' && !is_digit(v)) return tl::unexpected(peek_error("expected value"));
        if (auto n = parse_number(); !n) return tl::unexpected(n.error());
        break;
      }
    }
    // A value ended: close containers or move to the next element.
    while (true) {
      // The outermost value has ended. What follows it is left for the caller, whose own container
      // it belongs to.
      if (depth == 0) {
        remaining_depth_ = saved_depth;
        return {};
      }
      const char close = open[depth - 1];
      const int d = skip_white();
      if (d == kEof) {
        return tl::unexpected(peek_error(std::string(close == ']' ? kEofList : kEofObject)));
      }
      if (d == close) {
        ++i_;
        --depth;
        leave();
        // Closing a container ends a value of the one around it, so the same checks run again. In
        // `[[1]]` the 1 is followed by two rounds, which bring depth from 2 to 0.
        continue;
      }
      if (d != ',') {
        return tl::unexpected(peek_error(close == ']' ? "expected `,` or `]`" : "expected `,` or `}`"));
      }
      ++i_;
      const int e = skip_white();
      if (e == close) return tl::unexpected(peek_error("trailing comma"));
      if (close == '}') {
        if (e == kEof) return tl::unexpected(peek_error(std::string(kEofValue)));
        if (e != '"') return tl::unexpected(peek_error("expected `\"`"));
        ++i_;
        if (auto s = parse_string(); !s) return tl::unexpected(s.error());
        const int colon = skip_white();
        if (colon == kEof) return tl::unexpected(peek_error(std::string(kEofObject)));
        if (colon != ':') return tl::unexpected(peek_error("expected `:`"));
        ++i_;
      }
      break;
    }
  }
}

// Builds the value as a tree, calling itself for nested values; enter(), reached through
// begin_array and begin_object, bounds that recursion.
Decoded<Content> TextSource::parse_content() {
  auto kind = peek();
  if (!kind) return tl::unexpected(kind.error());
  switch (*kind) {
    case JsonKind::Null: {
      if (auto ok = take_null(); !ok) return tl::unexpected(ok.error());
      return Content{};
    }
    case JsonKind::Bool: {
      auto b = read_bool();
      if (!b) return tl::unexpected(b.error());
      return Content{*b};
    }
    case JsonKind::Number: {
      auto n = parse_number();
      // peek() has already taken the pending colon and the whitespace, so the cursor is on the
      // number as parse_number requires.
      if (!n) return tl::unexpected(n.error());
      if (n->kind == Number::Unsigned) return Content{n->u};
      if (n->kind == Number::Signed) return Content{n->i};
      return Content{n->f};
    }
    case JsonKind::String: {
      auto s = read_str("a string");
      if (!s) return tl::unexpected(s.error());
      return Content{std::string(*s)};
    }
    case JsonKind::Array: {
      if (auto ok = begin_array(); !ok) return tl::unexpected(ok.error());
      Content::Seq seq;
      while (true) {
        auto more = next_element();
        if (!more) return tl::unexpected(more.error());
        if (!*more) break;
        auto e = parse_content();
        if (!e) return e;
        seq.push_back(std::move(*e));
      }
      if (auto ok = end_array(); !ok) return tl::unexpected(ok.error());
      return Content{std::move(seq)};
    }
    case JsonKind::Object: {
      if (auto ok = begin_object(); !ok) return tl::unexpected(ok.error());
      Content::Map map;
      while (true) {
        auto key = next_key();
        if (!key) return tl::unexpected(key.error());
        if (!*key) break;
        // The key is copied before its value is read, because a string in that value may overwrite
        // scratch_.
        std::string k(**key);
        auto v = parse_content();
        if (!v) return v;
        // Members are appended as they come, so their order and repeated keys are kept; refusing a
        // duplicate is left to whoever reads the tree.
        map.emplace_back(std::move(k), std::move(*v));
      }
      return Content{std::move(map)};
    }
  }
  return Content{};
}

Decoded<Content> TextSource::capture() { return parse_content(); }

// Takes the two forms of an enum: `"Name"`, which is complete, and `{"Name": payload}`, where the
// level stays open and the cursor stops after the key. In the second form the caller reads the
// payload and then calls end_enum.
Decoded<TextSource::EnumHeadView> TextSource::begin_enum_view(std::string_view enum_name) {
  auto c = value_start();
  if (!c) return tl::unexpected(c.error());
  if (*c == '"') {
    ++i_;
    auto s = parse_string();
    if (!s) return tl::unexpected(s.error());
    return EnumHeadView{*s, false};
  }
  if (*c == '{') {
    if (auto ok = enter(); !ok) return tl::unexpected(ok.error());
    ++i_;
    push_first();
    const int k = skip_white();
    if (k == kEof) return tl::unexpected(peek_error(std::string(kEofObject)));
    if (k != '"') return tl::unexpected(peek_error("key must be a string"));
    ++i_;
    auto s = parse_string();
    if (!s) return tl::unexpected(s.error());
    // The key was read here and not by next_key, so the level is marked as begun by hand and the
    // colon is left to the payload's read.
    first_[open_ - 1] = false;
    pending_colon_ = true;
    return EnumHeadView{*s, true};
  }
  return tl::unexpected(invalid_type("enum " + std::string(enum_name)));
}

Decoded<EnumHead> TextSource::begin_enum(std::string_view enum_name) {
  auto head = begin_enum_view(enum_name);
  if (!head) return tl::unexpected(std::move(head.error()));
  // The name is copied, so unlike the view it outlives the reading of the payload.
  return EnumHead{std::string(head->name), head->has_payload};
}

Decoded<void> TextSource::end_enum(const EnumHead& head) {
  // The plain string form opened no level, so there is nothing to close. For the object form one
  // member is allowed, and a comma after the payload is refused like other bytes that are not the
  // closing brace.
  if (!head.has_payload) return {};
  const int c = skip_white();
  if (c == '}') {
    ++i_;
    --open_;
    leave();
    return {};
  }
  if (c == kEof) return tl::unexpected(error(std::string(kEofObject)));
  return tl::unexpected(error("expected value"));
}

}  // namespace corvane::core::encoding
