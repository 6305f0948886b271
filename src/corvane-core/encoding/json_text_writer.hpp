#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corvane-core/memory/allowance.hpp"

namespace corvane::core::encoding {

// How far a text may grow, for a bounded JsonTextWriter.
struct TextBounds {
  // Writing stops once the text passes this many bytes.
  std::size_t limit = static_cast<std::size_t>(-1);
  // Room kept free in the buffer past the text at each growth, for text
  // still to be written that may not fail (the errors of a batch's later
  // answers): what is written now never takes it.
  std::size_t keep_free = 0;
  // Takes each growth of the buffer's capacity before it happens; writing
  // stops when a take is refused. None: growth is not counted.
  memory::Allowance* memory = nullptr;
};

// The most a bounded writer writes past its limit before it stops: one
// piece of a long string, each byte escaped.
inline constexpr std::size_t kTextOverrun = 6 * 64 * 1024;

// The text sink of the writer seam (json_sink.hpp): appends compact JSON text
// (no white space anywhere) to a growable buffer, members in the order they
// are written. Besides the sink calls it offers raw() for callers that write
// structure themselves. It owns the rules for strings and numbers:
// - strings escape '"', '\\', the five short control escapes (\b \t \n \f \r)
//   and every other byte below 0x20 as \u00xx; everything else, '/' and
//   non-ASCII included, is copied unchanged;
// - floats are written in the shortest form that reads back to the same
//   binary64 value, and a non-finite float is written null.
//
// A bounded writer (made with TextBounds) makes room before each piece it
// writes (a scalar, a piece of at most 64 KiB of a long string) for the
// most that piece can take, drawing any growth of the buffer from the
// allowance first, and stops for good (every later call writes nothing)
// once the text passes the limit or a growth is refused: the text is then
// cut, to be thrown away. An unbounded writer never stops.
//
// The buffer is a string (JsonTextWriter, the sink) or the bytes of a
// compact message (JsonBytesWriter, which writes a free-form value's text
// straight into the message that carries it); both write the same bytes.
template <class Buffer>
class BasicJsonTextWriter final {
 public:
  explicit BasicJsonTextWriter(Buffer& out) : out_(out) {}
  // `bounds` must outlive the writer.
  BasicJsonTextWriter(Buffer& out, const TextBounds& bounds) : out_(out), bounds_(&bounds) {}

  void raw(char c) {
    if (room(1)) put(c);
  }
  void raw(std::string_view s) {
    if (room(s.size())) put(s);
  }
  void null() { raw(std::string_view("null", 4)); }
  void boolean(bool b) { raw(b ? std::string_view("true", 4) : std::string_view("false", 5)); }
  void unsigned_int(std::uint64_t v);
  void signed_int(std::int64_t v);
  void floating(double v);
  void string(std::string_view s);
  // Writes `"key":`.
  void key(std::string_view k) {
    string(k);
    raw(':');
  }
  // An in-memory JSON value (its objects come out key-sorted).
  void value(const nlohmann::json& v);

  // Structure, as every sink writes it. `first` is true for the first
  // member or element of its object or array.
  void begin_object() { raw('{'); }
  void end_object() { raw('}'); }
  void begin_array() { raw('['); }
  void end_array() { raw(']'); }
  void element(bool first) {
    if (!first) raw(',');
  }
  void member(std::string_view k, bool first) {
    if (!first) raw(',');
    key(k);
  }

  // Whether a bounded writer has stopped: past its limit, or refused.
  [[nodiscard]] bool stopped() const noexcept {
    return stopped_ || (bounds_ != nullptr && out_.size() > bounds_->limit);
  }
  [[nodiscard]] Buffer& buffer() noexcept { return out_; }

 private:
  // Whether `n` more bytes may be written now; for a bounded writer, makes
  // room for them first.
  bool room(std::size_t n) { return bounds_ == nullptr || make_room(n); }
  bool make_room(std::size_t n);
  // The text of a string without its quotes.
  void string_content(std::string_view s);

  // Appends without making room.
  void put(char c) { out_.push_back(static_cast<typename Buffer::value_type>(c)); }
  void put(std::string_view s) {
    if constexpr (std::is_same_v<Buffer, std::string>) {
      out_.append(s);
    } else {
      const auto* b = reinterpret_cast<const typename Buffer::value_type*>(s.data());
      out_.insert(out_.end(), b, b + s.size());
    }
  }

  Buffer& out_;
  const TextBounds* bounds_ = nullptr;
  bool stopped_ = false;
};

using JsonTextWriter = BasicJsonTextWriter<std::string>;
using JsonBytesWriter = BasicJsonTextWriter<std::vector<std::uint8_t>>;

extern template class BasicJsonTextWriter<std::string>;
extern template class BasicJsonTextWriter<std::vector<std::uint8_t>>;

}  // namespace corvane::core::encoding
