#include "corvane-core/encoding/json_footprint.hpp"

#include <string>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <nlohmann/json.hpp>

#include "corvane-core/encoding/json_heap_size.hpp"

namespace corvane::core::encoding {

namespace {

using json = nlohmann::json;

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
    total += json_heap::string(s.size());
    return true;
  }
  bool binary(binary_t& b) override {
    scalar();
    total += json_heap::binary(b.size());
    return true;
  }
  bool start_object(std::size_t) override {
    scalar();
    total += json_heap::kObject;
    in_array_.push_back(false);
    return true;
  }
  bool key(string_t& k) override {
    total += json_heap::member(k.size());
    return true;
  }
  bool end_object() override {
    in_array_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    scalar();
    total += json_heap::kArray;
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
    if (!in_array_.empty() && in_array_.back()) total += json_heap::elements(2);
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
        total += json_heap::kArray + json_heap::elements(items.capacity());
        for (const auto& item : items) todo.push_back(&item);
        break;
      }
      case json::value_t::object: {
        const auto& members = v->get_ref<const json::object_t&>();
        total += json_heap::kObject;
        for (const auto& [key, item] : members) {
          total += json_heap::member(key.size());
          todo.push_back(&item);
        }
        break;
      }
      case json::value_t::string: total += json_heap::string(v->get_ref<const json::string_t&>().size()); break;
      case json::value_t::binary: total += json_heap::binary(v->get_binary().size()); break;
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
