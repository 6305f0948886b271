// Feeds arbitrary bytes to the JSON text reader: as a free-form value and as
// each representative record and enumeration. Whatever reads must survive the
// round trip through every other shape; whatever fails must fail with a
// positioned error value.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <nlohmann/json.hpp>

#include "fuzz_records.hpp"

namespace {

using namespace corvane::core::encoding;
using corvane::fuzz::require;

template <class T>
void read_as(std::string_view text) {
  auto v = from_json_text<T>(text);
  if (!v) {
    require(v.error().position().has_value() && !v.error().message().empty());
    return;
  }
  // JSON text, written in declaration order, reads back to the same value.
  const std::string again = to_json_text(*v);
  auto from_text = from_json_text<T>(again);
  require(from_text && *from_text == *v);
  // So does the in-memory value.
  auto from_value = from_json_value<T>(to_json_value(*v));
  require(from_value && *from_value == *v);
  // And the compact shape, at exactly the counted size.
  const auto bytes = to_compact(*v);
  require(bytes.size() == compact_size(*v));
  auto from_bytes = from_compact<T>(bytes);
  require(from_bytes && *from_bytes == *v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto value = parse_json(text);
  if (value) {
    std::string written;
    JsonTextWriter(written).value(*value);
    auto again = parse_json(written);
    require(again && *again == *value);
  } else {
    require(value.error().position().has_value());
  }

  namespace t = testing;
  read_as<t::Envelope>(text);
  read_as<corvane::fuzz::Extras>(text);
  read_as<t::Shape>(text);
  read_as<t::Event>(text);
  read_as<t::Target>(text);
  read_as<t::Session>(text);
  return 0;
}
