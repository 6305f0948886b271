/*
 * Turns single TOML nodes into typed values, or into a fault holding a message, the node's place
 * if it has one, and the key path. Record readers walk a table through entries_in_order and hand
 * each value to a codec, sharing one KeyPath whose steps they push and pop; the codecs here only
 * read it. Enumerations take two calls: read_variant resolves the name, then read_unit_variant or
 * read_text_variant checks the data through the choice it returned.
 */
#include "corvane-core/config/toml_reader.hpp"

#include <algorithm>
#include <limits>

#include "corvane-core/encoding/messages.hpp"
#include "corvane-core/encoding/enum.hpp"

namespace corvane::core::config::toml_read {

namespace messages = encoding::messages;

ReadFault KeyPath::fault(const toml::node& at, std::string message) const {
  ReadFault f;
  f.message = std::move(message);
  const toml::source_region& src = at.source();
  if (src.begin.line > 0) {
    f.place = TextPlace{src.begin.line, src.begin.column, src.end.line, src.end.column};
  }
  // Array positions are steps like keys and count from 0, so a fault in the third element of
  // `network.required_capabilities` ends in ".2".
  for (const auto& step : steps_) {
    if (!f.key_path.empty()) f.key_path.push_back('.');
    f.key_path += step;
  }
  return f;
}

bool is_date_time(const toml::node& value) {
  return value.is_date() || value.is_time() || value.is_date_time();
}

std::string found(const toml::node& value) {
  switch (value.type()) {
    case toml::node_type::string: return messages::found_string(value.as_string()->get());
    case toml::node_type::integer: return messages::found_signed(value.as_integer()->get());
    case toml::node_type::floating_point: return messages::found_float(value.as_floating_point()->get());
    case toml::node_type::boolean: return messages::found_bool(value.as_boolean()->get());
    case toml::node_type::array: return std::string(messages::kFoundSequence);
    case toml::node_type::table: return std::string(messages::kFoundMap);
    // Dates, times and date-times all share this one text.
    default: return "datetime";
  }
}

std::string_view kind_name(const toml::node& value) {
  switch (value.type()) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::array: return "array";
    case toml::node_type::table: return "table";
    default: return "datetime";
  }
}

std::vector<std::pair<std::string_view, const toml::node*>> entries_in_order(const toml::table& t) {
  std::vector<std::pair<std::string_view, const toml::node*>> out;
  out.reserve(t.size());
  std::vector<toml::source_position> at;
  at.reserve(t.size());
  for (const auto& [key, value] : t) {
    out.emplace_back(key.str(), &value);
    at.push_back(key.source().begin);
  }
  // Sorted by where each key stands; keys without a place keep key order.
  std::vector<std::size_t> order(out.size());
  // Indices are sorted rather than the entries, so `at` and `out` stay aligned while the
  // comparison looks up positions.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (at[a].line != at[b].line) return at[a].line < at[b].line;
    return at[a].column < at[b].column;
  });
  std::vector<std::pair<std::string_view, const toml::node*>> sorted;
  sorted.reserve(out.size());
  for (std::size_t i : order) sorted.push_back(out[i]);
  return sorted;
}

Read<std::string> TomlCodec<std::string>::read(const toml::node& v, KeyPath& at) {
  if (const auto* s = v.as_string()) return s->get();
  return at.fail(v, messages::invalid_type(found(v), "a string"));
}

Read<bool> TomlCodec<bool>::read(const toml::node& v, KeyPath& at) {
  if (const auto* b = v.as_boolean()) return b->get();
  return at.fail(v, messages::invalid_type(found(v), "a boolean"));
}

Read<std::uint32_t> TomlCodec<std::uint32_t>::read(const toml::node& v, KeyPath& at) {
  const auto* i = v.as_integer();
  if (i == nullptr) return at.fail(v, messages::invalid_type(found(v), "u32"));
  const std::int64_t n = i->get();
  // Compared in 64 bits before narrowing: 4294967295 passes, while 4294967296 would become 0 in
  // the cast.
  if (n < 0 || n > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
    return at.fail(v, messages::invalid_value(found(v), "u32"));
  }
  return static_cast<std::uint32_t>(n);
}

Read<std::uint64_t> TomlCodec<std::uint64_t>::read(const toml::node& v, KeyPath& at) {
  const auto* i = v.as_integer();
  if (i == nullptr) return at.fail(v, messages::invalid_type(found(v), "usize"));
  // Only the sign needs a check, since every non-negative TOML integer fits in 64 unsigned bits.
  if (i->get() < 0) return at.fail(v, messages::invalid_value(found(v), "usize"));
  return static_cast<std::uint64_t>(i->get());
}

Read<double> TomlCodec<double>::read(const toml::node& v, KeyPath& at) {
  if (const auto* f = v.as_floating_point()) return f->get();
  // A whole number may be written without a decimal point, so `2` reads as 2.0; integers beyond
  // 2^53 may be rounded.
  if (const auto* i = v.as_integer()) return static_cast<double>(i->get());
  return at.fail(v, messages::invalid_type(found(v), "f64"));
}

Read<Duration> TomlCodec<DurationSecs>::read(const toml::node& v, KeyPath& at) {
  const auto* s = v.as_string();
  if (s == nullptr) return at.fail(v, messages::invalid_type(found(v), "a string"));
  auto d = duration_secs::parse(s->get());
  // The duration parser's error supplies only the message; fail() adds the place and the key path.
  if (!d) return at.fail(v, std::move(d.error()));
  return *d;
}

Read<VariantChoice> read_variant(const toml::node& v, std::span<const std::string_view> names, KeyPath& at) {
  if (const auto* s = v.as_string()) {
    const std::size_t index = encoding::variant_lookup(s->get(), names);
    // An index equal to names.size() stands for no match, so it must be refused before anyone
    // casts it to an enumerator.
    if (index == names.size()) return at.fail(v, messages::unknown_variant(s->get(), names));
    // The null payload records that the variant came as a bare string, which both follow-up
    // readers test first.
    return VariantChoice{index, nullptr};
  }
  const auto* t = v.as_table();
  if (t == nullptr) return at.fail(v, "wanted string or table");
  if (t->empty()) return at.fail(v, "wanted exactly 1 element, found 0 elements");
  if (t->size() > 1) return at.fail(v, "wanted exactly 1 element, more than 1 element");
  VariantChoice choice;
  for (const auto& [key, payload] : *t) {  // the one entry
    choice.index = encoding::variant_lookup(key.str(), names);
    // The fault points at the whole table, not at the unknown key inside it.
    if (choice.index == names.size()) return at.fail(v, messages::unknown_variant(key.str(), names));
    // Points into the parsed document, so the choice must not outlive it.
    choice.payload = &payload;
  }
  return choice;
}

namespace {

// An array written as [[header]] tables rather than as an inline array.
bool is_header_array_of_tables(const toml::array& a) {
  // all_of is true for an empty range, so an empty array has to be answered separately.
  if (a.empty()) return false;
  return std::all_of(a.begin(), a.end(), [](const toml::node& e) {
    const auto* t = e.as_table();
    return t != nullptr && !t->is_inline();
  });
}

}  // namespace

Read<void> read_unit_variant(const VariantChoice& choice, KeyPath& at) {
  // A bare string such as "memory" carries no data, so nothing is left to check.
  if (choice.payload == nullptr) return {};
  const toml::node& p = *choice.payload;
  if (const auto* t = p.as_table()) {
    if (t->empty()) return {};
    return at.fail(p, "expected empty table");
  }
  if (const auto* a = p.as_array()) {
    if (a->empty()) return {};
    // The wording follows how the array was written: [[header]] tables get one text, while an
    // inline array such as [1] gets the other.
    return at.fail(p, is_header_array_of_tables(*a) ? "expected empty array" : "expected empty table");
  }
  return at.fail(p, "expected table, found " + std::string(kind_name(p)));
}

Read<std::string> read_text_variant(const toml::node& whole, const VariantChoice& choice, KeyPath& at) {
  // A bare "custom" gives no name. With no payload to point at, the fault takes its place from
  // `whole`.
  if (choice.payload == nullptr) {
    return at.fail(whole, messages::invalid_type(messages::kFoundUnitVariant, messages::kFoundNewtypeVariant));
  }
  if (const auto* s = choice.payload->as_string()) return s->get();
  // The place is that of the payload, but the key path stops at the enumeration's own field,
  // because no step is entered for the variant key.
  return at.fail(*choice.payload, messages::invalid_type(found(*choice.payload), "a string"));
}

}  // namespace corvane::core::config::toml_read
