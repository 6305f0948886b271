#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvane::core::encoding {

// The text sink of the writer seam (json_sink.hpp): appends compact JSON text
// (no white space anywhere) to a growable buffer, members in the order they
// are written. Besides the sink calls it offers raw() for callers that write
// structure themselves. It owns the rules for strings and numbers:
// - strings escape '"', '\\', the five short control escapes (\b \t \n \f \r)
//   and every other byte below 0x20 as \u00xx; everything else, '/' and
//   non-ASCII included, is copied unchanged;
// - floats are written in the shortest form that reads back to the same
//   binary64 value, and a non-finite float is written null.
class JsonTextWriter final {
 public:
  explicit JsonTextWriter(std::string& out) : out_(out) {}

  void raw(char c) { out_.push_back(c); }
  void raw(std::string_view s) { out_.append(s); }
  void null() { out_.append("null", 4); }
  void boolean(bool b) {
    if (b) {
      out_.append("true", 4);
    } else {
      out_.append("false", 5);
    }
  }
  void unsigned_int(std::uint64_t v);
  void signed_int(std::int64_t v);
  void floating(double v);
  void string(std::string_view s);
  // Writes `"key":`.
  void key(std::string_view k) {
    string(k);
    out_.push_back(':');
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

  [[nodiscard]] std::string& buffer() noexcept { return out_; }

 private:
  std::string& out_;
};

}  // namespace corvane::core::encoding
