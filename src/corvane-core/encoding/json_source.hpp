#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane-core/encoding/content.hpp"
#include "corvane-core/encoding/decode_error.hpp"

namespace corvane::core::encoding {

enum class JsonKind : std::uint8_t { Null, Bool, Number, String, Array, Object };

// The head of an externally tagged enumeration: the variant's name and whether
// a value follows it (an object {"Name": value}) or not (a bare string).
struct EnumHead {
  std::string name;
  bool has_payload = false;
};

// A pull reader of one JSON value, from JSON text (with positions, streaming)
// or from a value held in memory. Codecs read records through it without
// knowing which; the few rules in which the two differ are methods here.
//
// Every error is returned as a value and already carries the position when
// the source is JSON text.
class JsonSource {
 public:
  virtual ~JsonSource() = default;

  // Kind of the next value, without consuming it.
  [[nodiscard]] virtual Decoded<JsonKind> peek() = 0;

  // When the next value is null, consumes it and answers true.
  [[nodiscard]] virtual Decoded<bool> take_null() = 0;

  [[nodiscard]] virtual Decoded<bool> read_bool() = 0;
  // Any integer or float; `type_name` ("u64", "u16", …) names what was expected.
  [[nodiscard]] virtual Decoded<std::uint64_t> read_unsigned(std::string_view type_name) = 0;
  [[nodiscard]] virtual Decoded<std::int64_t> read_signed(std::string_view type_name) = 0;
  [[nodiscard]] virtual Decoded<double> read_float() = 0;
  // A string; `expecting` is used in the type message for anything else.
  // The view stays valid until the next call on this source.
  [[nodiscard]] virtual Decoded<std::string_view> read_str(std::string_view expecting) = 0;
  // The same string as a text of its own: read_str()'s, copied; a source
  // reading a buffer it was given to empty hands over the buffer's own.
  [[nodiscard]] virtual Decoded<std::string> read_string(std::string_view expecting) {
    auto s = read_str(expecting);
    if (!s) return tl::unexpected(std::move(s.error()));
    return std::string(*s);
  }

  // Arrays: begin, then next_element() before each element (false at the
  // end), then end_array() which refuses elements that remain.
  [[nodiscard]] virtual Decoded<void> begin_array() = 0;
  [[nodiscard]] virtual Decoded<bool> next_element() = 0;
  [[nodiscard]] virtual Decoded<void> end_array() = 0;

  // Objects: begin, then next_key() before each member (nothing at the end,
  // where the object is closed). The key view stays valid until the member's
  // value is read or skipped.
  [[nodiscard]] virtual Decoded<void> begin_object() = 0;
  [[nodiscard]] virtual Decoded<std::optional<std::string_view>> next_key() = 0;
  // The same as next_key(), told which key is likely next so that a source
  // may match it without scanning; the key read never depends on the hint.
  // When the key is the likely one, the view returned may be `likely`
  // itself. REQUIRES: `likely` is printable ASCII without '"' or '\\'.
  [[nodiscard]] virtual Decoded<std::optional<std::string_view>> next_key(std::string_view likely) {
    (void)likely;
    return next_key();
  }

  // Parses the next value and drops it.
  [[nodiscard]] virtual Decoded<void> skip_value() = 0;
  // Takes the whole next value into a neutral buffer.
  [[nodiscard]] virtual Decoded<Content> capture() = 0;
  // Reads the whole next value into the in-memory JSON value `out`, built
  // where it stands, with no other tree beside it where the source can (the
  // text and value sources); by default through capture(). Of a key given
  // twice in an object the last value is kept. Numbers keep their kind as
  // read (integers at or above zero unsigned), a binary value reads as an
  // empty array and a discarded one as null.
  [[nodiscard]] virtual Decoded<void> read_json(nlohmann::json& out);

  // Externally tagged enumerations: the head (a string or a one-member
  // object), and the end of the object after the variant's value.
  [[nodiscard]] virtual Decoded<EnumHead> begin_enum(std::string_view enum_name) = 0;
  [[nodiscard]] virtual Decoded<void> end_enum(const EnumHead& head) = 0;
  // Whether a struct variant's fields may come as an array.
  [[nodiscard]] virtual bool struct_variant_accepts_array() const = 0;
  // Whether errors carry a position (the source is JSON text).
  [[nodiscard]] virtual bool has_positions() const { return false; }

  // The type message for the next value, consuming a scalar as needed.
  [[nodiscard]] virtual DecodeError invalid_type(std::string_view expecting) = 0;
  // An error at the current place.
  [[nodiscard]] virtual DecodeError error(std::string message) = 0;
  // Gives an error from a nested reader the current place, if it has none.
  [[nodiscard]] virtual DecodeError locate(DecodeError e) = 0;

  // The same error, ready to return from a reader.
  [[nodiscard]] tl::unexpected<DecodeError> fail(std::string message) {
    return tl::unexpected(error(std::move(message)));
  }
};

}  // namespace corvane::core::encoding
