#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvane::core::encoding {

// The value sink of the writer seam (json_sink.hpp): builds an in-memory JSON
// value from the same calls the text writer takes. Objects keep their keys
// sorted (the value type does that); a key written twice keeps the last
// value. A non-finite float becomes null, as in JSON text.
//
// Only the declaration of the value type is needed here; the calls are
// compiled once in json_value_builder.cpp.
class JsonValueBuilder final {
 public:
  // Writes into `out`, which must outlive the builder.
  explicit JsonValueBuilder(nlohmann::json& out) : root_(out) {}

  void null();
  void boolean(bool b);
  void unsigned_int(std::uint64_t v);
  void signed_int(std::int64_t v);
  void floating(double v);
  void string(std::string_view s);
  void value(const nlohmann::json& v);
  void value(nlohmann::json&& v);

  void begin_object();
  void end_object() { open_.pop_back(); }
  void begin_array();
  void end_array() { open_.pop_back(); }
  void element(bool /*first*/) {}
  void member(std::string_view key, bool /*first*/) { key_.assign(key); }

 private:
  // Where the next value goes: the root, a new element of the open array or
  // the member of the open object named by the last member() call.
  nlohmann::json& next();

  nlohmann::json& root_;
  std::vector<nlohmann::json*> open_;
  std::string key_;
};

}  // namespace corvane::core::encoding
