// Feeds arbitrary bytes to the compact reader as each representative type.
// A read either fails with an error value or gives a value whose own compact
// shape (of exactly the counted size) reads back to the same bytes, and whose
// JSON text is well-formed.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <nlohmann/json.hpp>

#include "fuzz_records.hpp"

namespace {

using namespace corvane::core::encoding;
using corvane::fuzz::require;

template <class T>
void read_as(std::span<const std::uint8_t> input) {
  auto v = from_compact<T>(input);
  if (!v) {
    // (Only the message of a JSON text inside a free-form map has a position.)
    require(!v.error().message().empty());
    return;
  }
  // Bytes are compared rather than values, so that NaN floats count as equal
  // to themselves; the input itself may use longer integer forms than the
  // writer does.
  const auto bytes = to_compact(*v);
  require(bytes.size() == compact_size(*v));
  auto back = from_compact<T>(bytes);
  require(back.has_value());
  require(to_compact(*back) == bytes);
  // Any decoded value writes well-formed JSON text (non-finite floats as null).
  require(parse_json(to_json_text(*v)).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  namespace t = testing;
  read_as<t::Envelope>(input);
  read_as<corvane::fuzz::Extras>(input);
  read_as<t::Shape>(input);
  read_as<t::Event>(input);
  read_as<std::vector<std::string>>(input);
  read_as<std::map<std::string, std::int64_t>>(input);
  return 0;
}
