#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-core/encoding/json_source.hpp"

namespace corvane::core::encoding {

// Reads one JSON document from text, streaming: records are filled as their
// members are parsed, with no tree in between. Errors carry the line and
// column at which the reader stopped.
//
// Syntax rules: arrays and objects nest at most 127 levels; strings must be
// UTF-8 without raw control characters; integers that do not fit 64 bits are
// read as floats; after the document only white space may follow.
//
// What a reading source itself holds while it reads: one scratch string,
// into which each string holding escapes is decoded. It is reserved once at
// the longest such string's length in the text (never grown while a string
// is decoded into it), and kept until the source goes. A number too small
// or too large for a float is copied once while it is read. Nothing else.
//
// A counting source (Mode::Counting) reads the same syntax, with the same
// faults at the same places, for the passes that count what reading would
// allocate without allocating it: its scratch holds at most kCountedText
// bytes, whatever the text. A string holding escapes that decodes to more
// is handed out with its length but not its text (the view covers bytes of
// the input instead); shorter strings, and every string without escapes,
// come out as a reading source gives them. It tells what a reading source
// would hold for the strings and numbers met so far (scratch_footprint,
// passing_footprint).
class TextSource final : public JsonSource {
 public:
  static constexpr int kMaxDepth = 127;
  // The longest string with escapes a counting source decodes: longer than
  // any key or name a counting pass compares.
  static constexpr std::size_t kCountedText = 1024;

  enum class Mode : std::uint8_t { Reading, Counting };

  explicit TextSource(std::string_view text, Mode mode = Mode::Reading) : in_(text), mode_(mode) {}

  // After the value: refuses anything but white space ("trailing characters").
  [[nodiscard]] Decoded<void> finish();

  // The text read, and the index of the byte the source stands at: after
  // peek(), the first byte of the next value.
  [[nodiscard]] std::string_view text() const noexcept { return in_; }
  [[nodiscard]] std::size_t offset() const noexcept { return i_; }

  // A counting source that stands for a buffer whose strings the reader
  // takes (ContentSource::Strings::Taken): a string read as a text of its
  // own is counted as taken from the buffer, not as made.
  void take_strings() noexcept { takes_strings_ = true; }
  [[nodiscard]] bool takes_strings() const noexcept { return takes_strings_; }
  void count_taken(std::size_t bytes) noexcept { taken_ += bytes; }
  // What the strings taken so far held.
  [[nodiscard]] std::size_t strings_taken() const noexcept { return taken_; }

  // What a reading source's scratch string holds for the strings read so far.
  [[nodiscard]] std::size_t scratch_footprint() const noexcept;
  // The most a reading source held for a moment while it read a number so
  // far (the copy of a number out of a float's range).
  [[nodiscard]] std::size_t passing_footprint() const noexcept;

  // The head of an externally tagged enumeration as begin_enum() reads it,
  // its name a view valid until the next call (no copy of it is made).
  struct EnumHeadView {
    std::string_view name;
    bool has_payload = false;
  };
  [[nodiscard]] Decoded<EnumHeadView> begin_enum_view(std::string_view enum_name);

  Decoded<JsonKind> peek() override;
  Decoded<bool> take_null() override;
  Decoded<bool> read_bool() override;
  Decoded<std::uint64_t> read_unsigned(std::string_view type_name) override;
  Decoded<std::int64_t> read_signed(std::string_view type_name) override;
  Decoded<double> read_float() override;
  Decoded<std::string_view> read_str(std::string_view expecting) override;
  Decoded<void> begin_array() override;
  Decoded<bool> next_element() override;
  Decoded<void> end_array() override;
  Decoded<void> begin_object() override;
  Decoded<std::optional<std::string_view>> next_key() override { return next_key(std::string_view()); }
  Decoded<std::optional<std::string_view>> next_key(std::string_view likely) override;
  Decoded<void> skip_value() override;
  Decoded<Content> capture() override;
  Decoded<void> read_json(nlohmann::json& out) override;
  Decoded<EnumHead> begin_enum(std::string_view enum_name) override;
  Decoded<void> end_enum(const EnumHead& head) override;
  bool struct_variant_accepts_array() const override { return true; }
  bool has_positions() const override { return true; }
  DecodeError invalid_type(std::string_view expecting) override;
  DecodeError error(std::string message) override;
  DecodeError locate(DecodeError e) override;

 private:
  struct Number {
    enum Kind : std::uint8_t { Unsigned, Signed, Float } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };

  static constexpr int kEof = -1;

  [[nodiscard]] Position position_of(std::size_t index) const;
  [[nodiscard]] DecodeError error_at(std::size_t index, std::string message) const;
  // Error just past the byte under the cursor.
  [[nodiscard]] DecodeError peek_error(std::string message) const;

  // The byte at the cursor after white space, or kEof.
  int skip_white() noexcept {
    if (i_ < in_.size()) {
      const auto c = static_cast<unsigned char>(in_[i_]);
      if (c > ' ') return c;
    }
    return skip_white_slow();
  }
  int skip_white_slow() noexcept;
  // Skips white space before a value (and the ':' after a key); the next byte.
  [[nodiscard]] Decoded<int> value_start() {
    // Compact text: the ':' stands right after the key.
    if (pending_colon_ && i_ < in_.size() && in_[i_] == ':') {
      pending_colon_ = false;
      ++i_;
    }
    if (!pending_colon_) return Decoded<int>(tl::in_place, skip_white());
    return value_start_slow();
  }
  [[nodiscard]] Decoded<int> value_start_slow();
  // A string's text, returned in registers: data is null on failure, and
  // the error is then in failure_.
  struct Str {
    const char* data;
    std::size_t size;
  };
  [[nodiscard]] Str scan_str();  // opening quote eaten
  [[nodiscard]] Str fail_str(DecodeError e) {
    failure_ = std::move(e);
    return Str{nullptr, 0};
  }
  [[nodiscard]] Decoded<std::string_view> parse_string() {  // opening quote eaten
    const Str s = scan_str();
    if (s.data == nullptr) return tl::unexpected(std::move(failure_));
    return Decoded<std::string_view>(tl::in_place, s.data, s.size);
  }
  // An escape (backslash eaten): the code point it stands for.
  [[nodiscard]] Decoded<char32_t> parse_escape();
  // Prepares the scratch for a string (starting at `begin`) whose first
  // escape stands at the cursor.
  void start_escaped(std::size_t begin);
  // Decoded bytes of the string being read, kept in the scratch (a counting
  // source past kCountedText keeps their count only).
  void keep(std::string_view bytes);
  [[nodiscard]] Decoded<Number> parse_number();
  [[nodiscard]] Decoded<void> parse_ident(std::string_view rest);
  [[nodiscard]] Decoded<void> enter();  // one level deeper, or the limit error
  void leave() noexcept { ++remaining_depth_; }
  [[nodiscard]] Decoded<Content> parse_content();
  [[nodiscard]] DecodeError number_type_error(const Number& n, std::string_view expecting);

  std::string_view in_;
  std::size_t i_ = 0;
  int remaining_depth_ = kMaxDepth + 1;
  bool pending_colon_ = false;
  // One entry per open array or object (at most kMaxDepth, as enter()
  // refuses more): whether its first element is next.
  void push_first() noexcept { first_[open_++] = true; }
  std::array<bool, kMaxDepth> first_{};
  std::size_t open_ = 0;
  Mode mode_;
  std::string scratch_;
  // The string being read, once it holds an escape: its decoded length,
  // and whether a counting source has stopped keeping its text.
  std::size_t kept_ = 0;
  bool clipped_ = false;
  // The longest string with escapes met, in bytes of the text, and the
  // longest number copied.
  std::size_t longest_escaped_ = 0;
  std::size_t longest_number_copy_ = 0;
  bool takes_strings_ = false;
  std::size_t taken_ = 0;
  DecodeError failure_;
};

}  // namespace corvane::core::encoding
