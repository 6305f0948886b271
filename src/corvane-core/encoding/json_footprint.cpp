#include "corvane-core/encoding/json_footprint.hpp"

#include <string>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <nlohmann/json.hpp>

namespace corvane::core::encoding {

namespace {

using json = nlohmann::json;

// What the allocator uses for a block of `n` bytes: a header word, rounded
// up to its alignment, never less than its smallest block.
constexpr std::size_t block(std::size_t n) {
  const std::size_t with_header = (n + sizeof(std::size_t) + 15) / 16 * 16;
  return with_header < 32 ? 32 : with_header;
}

// Text held outside a string object (past its inline capacity).
constexpr std::size_t text_bytes(std::size_t length) {
  return length < sizeof(std::string) / 2 ? 0 : block(length + 1);
}

constexpr std::size_t kArray = block(sizeof(json::array_t));
constexpr std::size_t kObject = block(sizeof(json::object_t));
constexpr std::size_t kString = block(sizeof(json::string_t));
// A member: the tree node holding its key and value.
constexpr std::size_t kMember = block(4 * sizeof(void*) + sizeof(json::object_t::value_type));

std::size_t string_bytes(std::size_t length) { return kString + text_bytes(length); }

// Counts as the parser builds: one event a token.
class Counter final : public nlohmann::json_sax<json> {
 public:
  std::size_t total = 0;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t& s) override {
    scalar();
    total += string_bytes(s.size());
    return true;
  }
  bool binary(binary_t& b) override {
    scalar();
    total += block(sizeof(binary_t)) + block(b.size());
    return true;
  }
  bool start_object(std::size_t) override {
    scalar();
    total += kObject;
    in_array_.push_back(false);
    return true;
  }
  bool key(string_t& k) override {
    total += kMember + text_bytes(k.size());
    return true;
  }
  bool end_object() override {
    in_array_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    scalar();
    total += kArray;
    in_array_.push_back(true);
    return true;
  }
  bool end_array() override {
    in_array_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // A value in an array takes a slot of its storage, which a growing array
  // may hold twice over.
  bool scalar() {
    if (!in_array_.empty() && in_array_.back()) total += 2 * sizeof(json);
    return true;
  }
  std::vector<bool> in_array_;
};

}  // namespace

std::size_t json_footprint(const json& value) {
  std::size_t total = 0;
  // Most answers are small: their walk allocates nothing.
  boost::container::small_vector<const json*, 64> todo{&value};
  while (!todo.empty()) {
    const json* v = todo.back();
    todo.pop_back();
    switch (v->type()) {
      case json::value_t::array: {
        const auto& items = v->get_ref<const json::array_t&>();
        total += kArray + items.capacity() * sizeof(json);
        for (const auto& item : items) todo.push_back(&item);
        break;
      }
      case json::value_t::object: {
        const auto& members = v->get_ref<const json::object_t&>();
        total += kObject;
        for (const auto& [key, item] : members) {
          total += kMember + text_bytes(key.size());
          todo.push_back(&item);
        }
        break;
      }
      case json::value_t::string: total += string_bytes(v->get_ref<const json::string_t&>().size()); break;
      case json::value_t::binary: total += block(sizeof(json::binary_t)) + block(v->get_binary().size()); break;
      default: break;
    }
  }
  return total;
}

std::size_t parsed_json_footprint(std::string_view text) {
  Counter counter;
  // Same grammar as the parser's: no comments, trailing text refused.
  (void)json::sax_parse(text, &counter, json::input_format_t::json, true, false);
  return counter.total;
}

}  // namespace corvane::core::encoding
