#pragma once

// Records described by a field table. A record type T gets its codec by
// specialising Record<T>:
//
//   template <> struct Record<Activity> {
//     static constexpr std::string_view name = "Activity";
//     static constexpr auto fields = std::make_tuple(
//         field("@id", &Activity::id),
//         field("session_ref", &Activity::session_ref).with_alias("morvish_session"),
//         field("ended_at", &Activity::ended_at).with_default());
//     // Optional members:
//     //   static constexpr std::string_view expecting = "struct variant E::V";
//     //   static constexpr bool default_all = true;  // every missing field keeps T{}'s value
//   };
//
// The field order is the declaration order: the key order of JSON text, the
// position order of the array form and the value order of the compact shape.
//
// Reading follows one rule set for every record: members in any order;
// unknown keys skipped; a key (or its alias) given twice refused; when the
// object ends, missing fields settle in declaration order (optional -> absent,
// defaulted -> default, otherwise "missing field"); an array is read by
// position, and missing trailing elements fall back to defaults.

#include <algorithm>
#include <array>
#include <bitset>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "corvane-core/encoding/codec.hpp"

namespace corvane::core::encoding {

template <class T>
struct Record;

template <class T, class M, class C>
struct Field {
  using Owner = T;
  using Member = M;
  using FieldCodec = C;

  std::string_view key;
  M T::*member;
  std::string_view alias{};
  M (*default_value)() = nullptr;
  bool (*omit_if)(const M&) = nullptr;

  // A second key accepted when reading; writers always use `key`.
  [[nodiscard]] constexpr Field with_alias(std::string_view a) const {
    Field f = *this;
    f.alias = a;
    return f;
  }
  // The value a missing field takes (M{} when none is given).
  [[nodiscard]] constexpr Field with_default(M (*make)() = [] { return M{}; }) const {
    Field f = *this;
    f.default_value = make;
    return f;
  }
  // Leaves the member out of JSON output when the predicate holds.
  [[nodiscard]] constexpr Field omit_when(bool (*pred)(const M&)) const {
    Field f = *this;
    f.omit_if = pred;
    return f;
  }
};

template <class C = void, class T, class M>
[[nodiscard]] constexpr auto field(std::string_view key, M T::*member) {
  if constexpr (std::is_void_v<C>) {
    return Field<T, M, Codec<M>>{key, member};
  } else {
    return Field<T, M, C>{key, member};
  }
}

// Predicates for omit_when.
template <class M>
constexpr bool is_absent(const M& v) {
  return !v.has_value();
}
template <class M>
constexpr bool is_empty(const M& v) {
  return v.empty();
}

template <class T>
concept RecordType = requires { Record<T>::fields; };

template <RecordType T>
struct RecordCodec : WritesJson<RecordCodec<T>, T> {
  using R = Record<T>;
  static constexpr std::size_t kFields = std::tuple_size_v<std::remove_cvref_t<decltype(R::fields)>>;
  static_assert(kFields <= 64, "records have at most 64 fields");

  // "struct {Name}", or the record's own expecting text; built once.
  static const std::string& expecting() {
    static const std::string text = [] {
      if constexpr (requires { R::expecting; }) {
        return std::string(R::expecting);
      } else {
        return "struct " + std::string(R::name);
      }
    }();
    return text;
  }

  // The value a read starts from before its fields are filled: T{}, or the
  // record's own blank() where default construction does work that every
  // successful read overwrites.
  static T blank() {
    if constexpr (requires { R::blank(); }) {
      return R::blank();
    } else {
      return T{};
    }
  }

  template <class F>
  static constexpr void for_each_field(F&& fn) {
    std::apply([&](const auto&... f) { (fn(f), ...); }, R::fields);
  }

  // Calls fn with field number `index`.
  template <class F>
  static void visit_field(std::size_t index, F&& fn) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((index == I && (fn(std::get<I>(R::fields)), true)) || ...);
    }(std::make_index_sequence<kFields>{});
  }

  // The keys and aliases by field number, for lookups without walking the
  // field tuple.
  static constexpr auto kKeys = [] {
    std::array<std::string_view, kFields> keys{};
    std::size_t i = 0;
    std::apply([&](const auto&... f) { ((keys[i++] = f.key), ...); }, R::fields);
    return keys;
  }();
  static constexpr auto kAliases = [] {
    std::array<std::string_view, kFields> aliases{};
    std::size_t i = 0;
    std::apply([&](const auto&... f) { ((aliases[i++] = f.alias), ...); }, R::fields);
    return aliases;
  }();
  static constexpr bool kHasAliases = [] {
    for (auto a : kAliases) {
      if (!a.empty()) return true;
    }
    return false;
  }();

  // Keys that read back as themselves from JSON text (printable ASCII
  // without quotes or backslashes): those may be offered to next_key().
  static constexpr auto kPlainKeys = [] {
    std::array<bool, kFields> plain{};
    for (std::size_t i = 0; i < kFields; ++i) {
      plain[i] = true;
      for (char ch : kKeys[i]) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') plain[i] = false;
      }
    }
    return plain;
  }();

  // No key or alias names two fields, so a key matches at most one field.
  static constexpr bool kNamesDistinct = [] {
    for (std::size_t i = 0; i < kFields; ++i) {
      for (std::size_t j = 0; j < kFields; ++j) {
        if (i != j && kKeys[i] == kKeys[j]) return false;
        if (!kAliases[j].empty() && (kKeys[i] == kAliases[j] || (i != j && kAliases[i] == kAliases[j]))) {
          return false;
        }
      }
    }
    return true;
  }();
  static_assert(kNamesDistinct, "a record's keys and aliases must all differ");
  static_assert(
      [] {
        for (std::size_t i = 0; i < kFields; ++i) {
          if (kKeys[i].size() >= TextSource::kCountedText || kAliases[i].size() >= TextSource::kCountedText) {
            return false;
          }
        }
        return true;
      }(),
      "a counting source hands out the text of every key a record compares");

  static std::size_t lookup(std::string_view key) { return lookup(key, 0); }

  // The field number of `key` (kFields when none). Members usually come in
  // declaration order, so the field at `hint` is tried first.
  static std::size_t lookup(std::string_view key, std::size_t hint) {
    if (hint < kFields) {
      // A source may hand back the hinted key's own view.
      if (key.data() == kKeys[hint].data() && key.size() == kKeys[hint].size()) return hint;
      if (kKeys[hint] == key) return hint;
    }
    for (std::size_t i = 0; i < kFields; ++i) {
      if (kKeys[i] == key) return i;
      if constexpr (kHasAliases) {
        if (!kAliases[i].empty() && kAliases[i] == key) return i;
      }
    }
    return kFields;
  }

  // `,"key":` for every field, escaped and built once; the first member
  // written leaves out the comma.
  static const std::array<std::string, kFields>& member_prefixes() {
    static const auto prefixes = [] {
      std::array<std::string, kFields> out;
      for (std::size_t i = 0; i < kFields; ++i) {
        out[i].push_back(',');
        JsonTextWriter w(out[i]);
        w.key(kKeys[i]);
      }
      return out;
    }();
    return prefixes;
  }

  // Members only, the first one written without a leading comma unless
  // `first` is false (members written after others, such as a tag).
  template <JsonSink S>
  static void write_members(S& s, const T& v, bool first = true) {
    const auto& prefixes = member_prefixes();
    std::size_t i = 0;
    for_each_field([&](const auto& f) {
      using C = typename std::remove_cvref_t<decltype(f)>::FieldCodec;
      const std::string_view prefix = prefixes[i++];
      if (f.omit_if && f.omit_if(v.*f.member)) return;
      if constexpr (std::is_same_v<S, JsonTextWriter>) {
        s.raw(first ? prefix.substr(1) : prefix);
      } else {
        s.member(f.key, first);
      }
      first = false;
      write_json<C>(s, v.*f.member);
    });
  }

  template <JsonSink S>
  static void write(S& s, const T& v) {
    s.begin_object();
    write_members(s, v);
    s.end_object();
  }

  static Decoded<T> read(JsonSource& src) { return read_as(src, true, expecting()); }

  // Reads the record from an object, or from an array when `accept_array`;
  // anything else fails with the type message expecting `type_expecting`.
  static Decoded<T> read_as(JsonSource& src, bool accept_array, std::string_view type_expecting) {
    auto kind = src.peek();
    if (!kind) return tl::unexpected(kind.error());
    if (*kind == JsonKind::Object) return read_object(src);
    if (*kind == JsonKind::Array && accept_array) return read_array(src);
    return tl::unexpected(src.invalid_type(type_expecting));
  }

  static Decoded<T> read_object(JsonSource& src) {
    if (auto ok = src.begin_object(); !ok) return tl::unexpected(ok.error());
    T out = blank();
    std::bitset<kFields> seen;
    std::size_t hint = 0;
    while (true) {
      auto key = src.next_key(hint < kFields && kPlainKeys[hint] ? kKeys[hint] : std::string_view());
      if (!key) return tl::unexpected(key.error());
      if (!*key) break;
      const std::size_t index = lookup(**key, hint);
      hint = index + 1;
      if (index == kFields) {
        if (auto ok = src.skip_value(); !ok) return tl::unexpected(ok.error());
        continue;
      }
      std::optional<DecodeError> failure;
      visit_field(index, [&](const auto& f) {
        if (seen[index]) {
          failure = src.error(messages::duplicate_field(f.key));
          return;
        }
        seen[index] = true;
        if (auto ok = read_member(src, f, out); !ok) failure = std::move(ok.error());
      });
      if (failure) return tl::unexpected(std::move(*failure));
    }
    Decoded<void> settled;
    std::size_t i = 0;
    for_each_field([&](const auto& f) {
      if (settled && !seen[i]) settled = settle(src, f, out);
      ++i;
    });
    if (!settled) return tl::unexpected(settled.error());
    return out;
  }

  static Decoded<T> read_array(JsonSource& src) {
    if (auto ok = src.begin_array(); !ok) return tl::unexpected(ok.error());
    T out = blank();
    bool ended = false;
    Decoded<void> result;
    std::size_t position = 0;
    for_each_field([&](const auto& f) {
      if (!result) return;
      if (!ended) {
        auto more = src.next_element();
        if (!more) {
          result = tl::unexpected(more.error());
          return;
        }
        if (*more) {
          result = read_member(src, f, out);
          ++position;
          return;
        }
        ended = true;
      }
      if (f.default_value) {
        out.*f.member = f.default_value();
      } else if (!defaults_all()) {
        // The closing bracket is read first, so text errors point past it.
        (void)src.end_array();
        result = src.fail(messages::invalid_length(position, messages::with_elements(expecting(), kFields)));
        return;
      }
      ++position;
    });
    if (!result) return tl::unexpected(result.error());
    if (auto ok = src.end_array(); !ok) return tl::unexpected(ok.error());
    return out;
  }

  static std::size_t size(const T& v) {
    std::size_t n = 0;
    for_each_field([&](const auto& f) {
      using C = typename std::remove_cvref_t<decltype(f)>::FieldCodec;
      n += C::size(v.*f.member);
    });
    return n;
  }

  static void encode(compact::Writer& w, const T& v) {
    for_each_field([&](const auto& f) {
      using C = typename std::remove_cvref_t<decltype(f)>::FieldCodec;
      C::encode(w, v.*f.member);
    });
  }

  static Decoded<T> decode(compact::Reader& r) {
    Decoded<T> out(tl::in_place, blank());
    if (auto ok = decode_into(r, *out); !ok) return tl::unexpected(std::move(ok.error()));
    return out;
  }

  // What decoding holds (codec.hpp's measure): the blank value it starts
  // from, then its fields read over the blank one's members. Members read
  // in place (texts, lists) reuse a blank member's storage, which holds
  // nothing in a blank value.
  static Decoded<void> measure(compact::Reader& r, HeapTally& heap) {
    const std::size_t blank_bytes = compact_blank_footprint();
    heap.add(blank_bytes);
    Decoded<void> result;
    for_each_field([&](const auto& f) {
      if (!result) return;
      using C = typename std::remove_cvref_t<decltype(f)>::FieldCodec;
      result = encoding::measure<C>(r, heap);
    });
    // Every field has been read over its blank member by now.
    heap.drop(blank_bytes);
    return result;
  }

  // What reading from JSON text holds (codec.hpp's measure_text), by the
  // reader's rules: an object's members in any order, each field's value
  // read whole and then put over the blank value's member, unknown keys
  // skipped (nothing counted), a key given twice refused, missing fields
  // settled (a default takes the blank member's place); or an array by
  // position.
  static Decoded<void> measure_text(TextSource& src, HeapTally& heap) { return measure_text_as(src, heap, true); }

  static Decoded<void> measure_text_as(TextSource& src, HeapTally& heap, bool accept_array) {
    auto kind = src.peek();
    if (!kind) return tl::unexpected(std::move(kind.error()));
    if (*kind == JsonKind::Object) return measure_object(src, heap);
    if (*kind == JsonKind::Array && accept_array) return measure_array(src, heap, false);
    return tl::unexpected(src.invalid_type(expecting()));
  }

  static Decoded<void> measure_object(TextSource& src, HeapTally& heap) {
    if (auto ok = src.begin_object(); !ok) return ok;
    const TextCosts& costs = text_costs();
    heap.add(costs.blank_total);
    std::bitset<kFields> seen;
    std::size_t hint = 0;
    while (true) {
      auto key = src.next_key(hint < kFields && kPlainKeys[hint] ? kKeys[hint] : std::string_view());
      if (!key) return tl::unexpected(std::move(key.error()));
      if (!*key) break;
      const std::size_t index = lookup(**key, hint);
      hint = index + 1;
      if (index == kFields) {
        if (auto ok = src.skip_value(); !ok) return ok;
        continue;
      }
      if (seen[index]) return src.fail(messages::duplicate_field(kKeys[index]));
      seen[index] = true;
      Decoded<void> read;
      visit_field(index, [&](const auto& f) {
        using C = typename std::remove_cvref_t<decltype(f)>::FieldCodec;
        read = encoding::measure_text<C>(src, heap);
      });
      if (!read) return read;
      heap.drop(costs.blank[index]);
    }
    Decoded<void> settled;
    std::size_t i = 0;
    for_each_field([&](const auto& f) {
      using M = typename std::remove_cvref_t<decltype(f)>::Member;
      if (settled && !seen[i]) {
        if (f.default_value) {
          heap.add(costs.missing[i]);
          heap.drop(costs.blank[i]);
        } else if (!is_optional_v<M> && !defaults_all()) {
          settled = src.fail(messages::missing_field(f.key));
        }
      }
      ++i;
    });
    return settled;
  }

  // The array form; `begun`: its opening bracket (and what stands before
  // the fields) has been read already.
  static Decoded<void> measure_array(TextSource& src, HeapTally& heap, bool begun) {
    if (!begun) {
      if (auto ok = src.begin_array(); !ok) return ok;
    }
    const TextCosts& costs = text_costs();
    heap.add(costs.blank_total);
    bool ended = false;
    Decoded<void> result;
    std::size_t i = 0;
    for_each_field([&](const auto& f) {
      const std::size_t index = i++;
      if (!result) return;
      if (!ended) {
        auto more = src.next_element();
        if (!more) {
          result = tl::unexpected(std::move(more.error()));
          return;
        }
        if (*more) {
          using C = typename std::remove_cvref_t<decltype(f)>::FieldCodec;
          result = encoding::measure_text<C>(src, heap);
          if (result) heap.drop(costs.blank[index]);
          return;
        }
        ended = true;
      }
      if (f.default_value) {
        heap.add(costs.missing[index]);
        heap.drop(costs.blank[index]);
      } else if (!defaults_all()) {
        result = src.fail(messages::invalid_length(index, messages::with_elements(expecting(), kFields)));
      }
    });
    if (!result) return result;
    return src.end_array();
  }

  // Reads every field in declaration order straight into `out`.
  static Decoded<void> decode_into(compact::Reader& r, T& out) {
    Decoded<void> result;
    for_each_field([&](const auto& f) {
      if (!result) return;
      using C = typename std::remove_cvref_t<decltype(f)>::FieldCodec;
      result = encoding::decode_into<C>(r, out.*f.member);
    });
    return result;
  }

 private:
  // What the value decoding starts from holds: blank(), or T{} where a list
  // or an optional value makes its element in place, whichever holds more;
  // each counted by decoding its members back. Found once for the type.
  static std::size_t compact_blank_footprint() {
    static const std::size_t bytes = [] {
      std::size_t most = compact_members_held(blank());
      if constexpr (std::is_default_constructible_v<T>) most = std::max(most, compact_members_held(T{}));
      return most;
    }();
    return bytes;
  }
  static std::size_t compact_members_held(const T& v) {
    std::size_t n = 0;
    for_each_field([&](const auto& f) {
      using C = typename std::remove_cvref_t<decltype(f)>::FieldCodec;
      n += compact_held<C>(v.*f.member);
    });
    return n;
  }

  // What the blank value's members, and the defaults missing fields take,
  // hold, by the count of reading their JSON text back. Found once for the
  // type.
  struct TextCosts {
    std::array<std::size_t, kFields> blank{};
    std::array<std::size_t, kFields> missing{};
    std::size_t blank_total = 0;
  };
  static const TextCosts& text_costs() {
    static const TextCosts costs = [] {
      TextCosts c;
      const T b = blank();
      std::size_t i = 0;
      for_each_field([&](const auto& f) {
        using C = typename std::remove_cvref_t<decltype(f)>::FieldCodec;
        c.blank[i] = text_held<C>(b.*f.member);
        if (f.default_value) c.missing[i] = text_held<C>(f.default_value());
        c.blank_total += c.blank[i];
        ++i;
      });
      return c;
    }();
    return costs;
  }

  static constexpr bool defaults_all() {
    if constexpr (requires { R::default_all; }) {
      return R::default_all;
    } else {
      return false;
    }
  }

  template <class F>
  static Decoded<void> read_member(JsonSource& src, const F& f, T& out) {
    using C = typename F::FieldCodec;
    auto v = C::read(src);
    if (!v) return tl::unexpected(v.error());
    out.*f.member = std::move(*v);
    return {};
  }

  template <class F>
  static Decoded<void> settle(JsonSource& src, const F& f, T& out) {
    using M = typename F::Member;
    if (f.default_value) {
      out.*f.member = f.default_value();
    } else if (!is_optional_v<M> && !defaults_all()) {
      return src.fail(messages::missing_field(f.key));
    }
    return {};
  }
};

template <RecordType T>
struct Codec<T> : RecordCodec<T> {};

}  // namespace corvane::core::encoding
