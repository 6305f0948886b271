// Feeds arbitrary bytes to the engines' readers of outside input: the ledger
// entry text of a recorded session, and the attribution settings every typed
// attribution request carries (compact shape and JSON text). A read either
// fails cleanly or gives a value that writes and reads back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <nlohmann/json.hpp>

#include "corvane-core/encoding/api.hpp"
#include "corvane-factory/attribution_config.hpp"
#include "corvane-factory/ledger_entry.hpp"

namespace {

using namespace corvane::core::encoding;
using corvane::factory::AttributionConfig;

void require(bool ok) {
  if (!ok) std::abort();
}

void ledger_entry(std::string_view text) {
  const auto parsed = corvane::factory::parse_ledger_entry(text);
  if (!parsed) return;
  // Exactly three pieces; the first two come back unchanged, the third was
  // the index's digits (maybe after '+', maybe with leading zeros).
  const std::string head = parsed->tholk_id.str() + "|" + parsed->entry_hash.str() + "|";
  require(text.substr(0, head.size()) == head);
  std::string_view digits = text.substr(head.size());
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  require(!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  require(digits == std::to_string(parsed->index));
}

void config_compact(std::span<const std::uint8_t> input) {
  auto v = from_compact<AttributionConfig>(input);
  if (!v) {
    require(!v.error().message().empty());
    return;
  }
  const auto bytes = to_compact(*v);
  require(bytes.size() == compact_size(*v));
  auto back = from_compact<AttributionConfig>(bytes);
  require(back.has_value());
  require(back->role_weights.size() == v->role_weights.size());
  require(to_compact(*back).size() == bytes.size());
  require(parse_json(to_json_text(*v)).has_value());
}

void config_json(std::string_view text) {
  auto v = from_json_text<AttributionConfig>(text);
  if (!v) {
    require(!v.error().message().empty());
    return;
  }
  auto back = from_compact<AttributionConfig>(to_compact(*v));
  require(back.has_value());
  require(back->max_depth == v->max_depth);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ledger_entry(text);
  config_compact(input);
  config_json(text);
  return 0;
}
