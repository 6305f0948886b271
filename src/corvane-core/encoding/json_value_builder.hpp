#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvane::core::memory {
class Allowance;
}  // namespace corvane::core::memory

namespace corvane::core::encoding {

// The value sink of the writer seam (json_sink.hpp): builds an in-memory JSON
// value from the same calls the text writer takes. Objects keep their keys
// sorted (the value type does that); a key written twice keeps the last
// value. A non-finite float becomes null, as in JSON text.
//
// Given an allowance, the builder takes from it what each part of the tree
// will hold before making that part, by the sizes json_footprint() counts:
// a container, each doubling of an array's element storage, a member with
// its key, a string's text, a whole value handed in. json_footprint() of the
// value built is then never more than what was taken (what a replaced member
// held is not given back). Once a take is refused the builder stops: every
// later call does nothing, the value is left incomplete and the allowance
// says refused(). Without an allowance nothing is counted.
//
// Only the declaration of the value type is needed here; the calls are
// compiled once in json_value_builder.cpp.
class JsonValueBuilder final {
 public:
  // Writes into `out`, which must outlive the builder.
  explicit JsonValueBuilder(nlohmann::json& out) : root_(out) {}
  // The same, taking from `allowance` (which must outlive the builder).
  JsonValueBuilder(nlohmann::json& out, memory::Allowance& allowance) : root_(out), allowance_(&allowance) {}

  void null();
  void boolean(bool b);
  void unsigned_int(std::uint64_t v);
  void signed_int(std::int64_t v);
  void floating(double v);
  void string(std::string_view s);
  void value(const nlohmann::json& v);
  void value(nlohmann::json&& v);

  void begin_object();
  void end_object() { end(); }
  void begin_array();
  void end_array() { end(); }
  void element(bool /*first*/) {}
  void member(std::string_view key, bool /*first*/) {
    if (!stopped_) key_.assign(key);
  }

  // Whether a take was refused: the value is incomplete.
  [[nodiscard]] bool stopped() const noexcept { return stopped_; }

 private:
  // Where the next value goes, once `value_bytes` (what the value itself
  // will hold) and the room for it are taken: the root, a new element of the
  // open array or the member of the open object named by the last member()
  // call. Null once stopped.
  nlohmann::json* next(std::size_t value_bytes);
  // Takes `bytes` from the allowance; false, and stopped from then on, when
  // refused.
  bool take(std::size_t bytes);
  // What a whole value handed in holds, counted only with an allowance.
  std::size_t footprint(const nlohmann::json& v) const;
  void end() {
    if (!stopped_) open_.pop_back();
  }

  nlohmann::json& root_;
  memory::Allowance* allowance_ = nullptr;
  bool stopped_ = false;
  std::vector<nlohmann::json*> open_;
  std::string key_;
};

}  // namespace corvane::core::encoding
