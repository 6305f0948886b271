#pragma once

// Reading configuration records from a parsed TOML document by their field
// tables. A record of the file is declared once, on the same field-table
// framework as every other record:
//
//   template <> struct encoding::Record<QueryConfig> {
//     static constexpr std::string_view name = "QueryConfig";
//     static constexpr auto fields = std::make_tuple(
//         field("max_provenance_depth", &QueryConfig::max_provenance_depth),
//         field<DurationSecs>("timeout", &QueryConfig::timeout),
//         field("max_results", &QueryConfig::max_results));
//   };
//
// and TomlCodec<T> reads it with the rules every record of the file shares:
// - nothing is required: a key left out keeps the value of T{}, or the
//   field's with_default() value when it has one;
// - a table (standard, dotted or inline) is read by key, matched exactly;
//   unknown keys are skipped whatever their value;
// - an array is read by position in field order; a shorter one leaves the
//   rest as left-out keys, elements past the last field are skipped;
// - a date-time in the record's place reads as the record with no keys;
//   a string, integer, float or boolean there is refused with
//   "invalid type: {}, expected struct {Name}".
// Values are read by the member's type (texts, u32, sizes, f64, booleans,
// lists, optional values, nested records) or by the field's codec tag
// (DurationSecs); enumerations give their own TomlCodec with the variant
// helpers below. The first fault ends the read and names the value's place
// and key path.
//
// This header brings in the TOML reader; only the files that read records
// include it.

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

// The reader is linked as a shared library, not compiled in here.
#ifndef TOML_HEADER_ONLY
#define TOML_HEADER_ONLY 0
#endif
#ifndef TOML_SHARED_LIB
#define TOML_SHARED_LIB 1
#endif
#include <toml++/toml.h>

#include "corvane-core/config/duration_secs.hpp"
#include "corvane-core/config/read_fault.hpp"
#include "corvane-core/encoding/record.hpp"

namespace corvane::core::config::toml_read {

template <class T>
using Read = tl::expected<T, ReadFault>;

// The keys (and array positions) that lead from the document root to the
// value being read, for the faults' key path.
class KeyPath {
 public:
  // A fault about `at`, with its place in the document and the path so far.
  [[nodiscard]] ReadFault fault(const toml::node& at, std::string message) const;
  [[nodiscard]] tl::unexpected<ReadFault> fail(const toml::node& at, std::string message) const {
    return tl::unexpected(fault(at, std::move(message)));
  }

  // One step down for the lifetime of the returned guard.
  class Step {
   public:
    Step(KeyPath& path, std::string step) : path_(path) { path_.steps_.push_back(std::move(step)); }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;
    ~Step() { path_.steps_.pop_back(); }

   private:
    KeyPath& path_;
  };
  [[nodiscard]] Step enter(std::string_view key) { return Step(*this, std::string(key)); }
  [[nodiscard]] Step enter(std::size_t index) { return Step(*this, std::to_string(index)); }

 private:
  std::vector<std::string> steps_;
};

// The found-text of a value in the type and value messages: `integer `5``,
// `string "x"`, `floating point `2.5``, `boolean `true``, "sequence", "map",
// "datetime".
[[nodiscard]] std::string found(const toml::node& value);
// The kind's plain name: "string", "integer", "float", "boolean",
// "datetime", "array", "table".
[[nodiscard]] std::string_view kind_name(const toml::node& value);
[[nodiscard]] bool is_date_time(const toml::node& value);

// A table's entries in the order they stand in the document (the reader
// keeps them ordered by key), so the first fault is the first in the text.
[[nodiscard]] std::vector<std::pair<std::string_view, const toml::node*>> entries_in_order(const toml::table& t);

template <class T>
struct TomlCodec;

template <>
struct TomlCodec<std::string> {
  static Read<std::string> read(const toml::node& v, KeyPath& at);
};
template <>
struct TomlCodec<bool> {
  static Read<bool> read(const toml::node& v, KeyPath& at);
};
template <>
struct TomlCodec<std::uint32_t> {
  static Read<std::uint32_t> read(const toml::node& v, KeyPath& at);
};
// Sizes: named "usize" in messages.
template <>
struct TomlCodec<std::uint64_t> {
  static Read<std::uint64_t> read(const toml::node& v, KeyPath& at);
};
template <>
struct TomlCodec<double> {
  static Read<double> read(const toml::node& v, KeyPath& at);
};
template <>
struct TomlCodec<DurationSecs> {
  static Read<Duration> read(const toml::node& v, KeyPath& at);
};

// Present exactly when its key is given: the file cannot write an absent
// value.
template <class T>
struct TomlCodec<std::optional<T>> {
  static Read<std::optional<T>> read(const toml::node& v, KeyPath& at) {
    auto inner = TomlCodec<T>::read(v, at);
    if (!inner) return tl::unexpected(std::move(inner.error()));
    return std::optional<T>(std::move(*inner));
  }
};

template <class T>
struct TomlCodec<std::vector<T>> {
  static Read<std::vector<T>> read(const toml::node& v, KeyPath& at) {
    const toml::array* array = v.as_array();
    if (array == nullptr) return at.fail(v, encoding::messages::invalid_type(found(v), "a sequence"));
    std::vector<T> out;
    out.reserve(array->size());
    for (std::size_t i = 0; i < array->size(); ++i) {
      auto step = at.enter(i);
      auto e = TomlCodec<T>::read(*array->get(i), at);
      if (!e) return tl::unexpected(std::move(e.error()));
      out.push_back(std::move(*e));
    }
    return out;
  }
};

// The codec of one field: the field's own tag when it names one, otherwise
// the member type's.
template <class F>
using FieldToml = std::conditional_t<std::is_same_v<typename F::FieldCodec, encoding::Codec<typename F::Member>>,
                                     TomlCodec<typename F::Member>, TomlCodec<typename F::FieldCodec>>;

template <encoding::RecordType T>
struct TomlCodec<T> {
  using R = encoding::Record<T>;
  static constexpr std::size_t kFields = std::tuple_size_v<std::remove_cvref_t<decltype(R::fields)>>;

  // "struct {Name}", or the record's own expecting text.
  static std::string expecting() {
    if constexpr (requires { R::expecting; }) {
      return std::string(R::expecting);
    } else {
      return "struct " + std::string(R::name);
    }
  }

  static Read<T> read(const toml::node& v, KeyPath& at) {
    T out{};
    std::bitset<kFields> seen;
    if (const toml::table* table = v.as_table()) {
      for (const auto& [key, value] : entries_in_order(*table)) {
        const std::size_t index = lookup(key);
        if (index == kFields) continue;
        seen[index] = true;
        auto step = at.enter(key);
        if (auto ok = read_field(index, *value, at, out); !ok) return tl::unexpected(std::move(ok.error()));
      }
    } else if (const toml::array* array = v.as_array()) {
      const std::size_t n = std::min(array->size(), kFields);
      for (std::size_t i = 0; i < n; ++i) {
        seen[i] = true;
        auto step = at.enter(i);
        if (auto ok = read_field(i, *array->get(i), at, out); !ok) return tl::unexpected(std::move(ok.error()));
      }
    } else if (!is_date_time(v)) {
      return at.fail(v, encoding::messages::invalid_type(found(v), expecting()));
    }
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          ((!seen[i] && f.default_value ? void(out.*f.member = f.default_value()) : void(), ++i), ...);
        },
        R::fields);
    return out;
  }

 private:
  static constexpr auto kKeys = [] {
    std::array<std::string_view, kFields> keys{};
    std::size_t i = 0;
    std::apply([&](const auto&... f) { ((keys[i++] = f.key), ...); }, R::fields);
    return keys;
  }();

  // The field number of `key`, or kFields.
  static std::size_t lookup(std::string_view key) {
    for (std::size_t i = 0; i < kFields; ++i) {
      if (kKeys[i] == key) return i;
    }
    return kFields;
  }

  static Read<void> read_field(std::size_t index, const toml::node& value, KeyPath& at, T& out) {
    Read<void> result;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((index == I && (result = read_one(std::get<I>(R::fields), value, at, out), true)) || ...);
    }(std::make_index_sequence<kFields>{});
    return result;
  }

  template <class F>
  static Read<void> read_one(const F& f, const toml::node& value, KeyPath& at, T& out) {
    auto v = FieldToml<F>::read(value, at);
    if (!v) return tl::unexpected(std::move(v.error()));
    out.*f.member = std::move(*v);
    return {};
  }
};

// Enumerations of the file. A variant is named by a string (a variant
// without data) or by the one key of a table, standard or inline, whose
// value holds the variant's data.
struct VariantChoice {
  std::size_t index = 0;
  // The value under the table's key; null when the variant came as a string.
  const toml::node* payload = nullptr;
};

// Resolves the variant: "wanted exactly 1 element, found 0 elements",
// "wanted exactly 1 element, more than 1 element", "unknown variant `{}`,
// expected one of …" or "wanted string or table".
[[nodiscard]] Read<VariantChoice> read_variant(const toml::node& v, std::span<const std::string_view> names,
                                               KeyPath& at);

// A variant without data: the bare string, or an empty table or array as
// the table's value. A non-empty table or array gives "expected empty
// table", a non-empty array of [[tables]] "expected empty array", any other
// kind "expected table, found {kind}".
[[nodiscard]] Read<void> read_unit_variant(const VariantChoice& choice, KeyPath& at);

// A variant holding a text: the table's value must be a string; the bare
// string naming it is "invalid type: unit variant, expected newtype variant".
[[nodiscard]] Read<std::string> read_text_variant(const toml::node& whole, const VariantChoice& choice,
                                                  KeyPath& at);

}  // namespace corvane::core::config::toml_read
