#pragma once

// Enumerations in the JSON shape:
// - externally tagged (the default): a variant without data is its name as a
//   string; a variant with data is {"Name": data};
// - internally tagged: an object with a tag member naming the variant beside
//   the variant's own fields (or an array whose first element is the tag);
// - untagged: the variant's content alone, recognised by trying each variant
//   in declaration order.
// The compact shape always writes the variant index first.
//
// Enumerations whose variants carry no data get their codec from a name
// table:
//
//   template <> struct UnitEnum<EntityRole> {
//     static constexpr std::string_view name = "EntityRole";
//     static constexpr std::array<std::string_view, 3> names = {"Input", "Output", "Reference"};
//   };
//
// with the enumerators numbered 0, 1, 2… in declaration order. Enumerations
// with data are declared with Variant<T> (variant.hpp), whose codec reads them
// with the helpers below.

#include <array>
#include <span>
#include <string_view>

#include "corvane-core/encoding/codec.hpp"
#include "corvane-core/encoding/content_source.hpp"
#include "corvane-core/encoding/record.hpp"

namespace corvane::core::encoding {

template <class E>
struct UnitEnum;

template <class E>
concept UnitEnumType = std::is_enum_v<E> && requires { UnitEnum<E>::names; };

// Index of `name` among `names`, or names.size().
[[nodiscard]] std::size_t variant_lookup(std::string_view name, std::span<const std::string_view> names);

// Reads the head of an externally tagged enumeration and resolves its name.
struct VariantHead {
  std::size_t index = 0;
  EnumHead head;
};
[[nodiscard]] Decoded<VariantHead> read_variant_head(JsonSource& src, std::string_view enum_name,
                                                     std::span<const std::string_view> names);

// A variant without data: a bare name, or {"Name": null}.
[[nodiscard]] Decoded<void> read_unit_payload(JsonSource& src, const EnumHead& head);
// Before a variant's data: refuses a bare name ("invalid type: unit variant,
// expected newtype variant" / "… struct variant").
[[nodiscard]] Decoded<void> expect_payload(JsonSource& src, const EnumHead& head, bool struct_variant);

// Writes {"name":<body>} around a body written by `body()`, to any sink.
template <JsonSink S, class F>
void write_variant_text(S& s, std::string_view name, F&& body) {
  s.begin_object();
  s.member(name, true);
  body();
  s.end_object();
}
// The in-memory value {"name": payload}.
[[nodiscard]] nlohmann::json variant_value(std::string_view name, nlohmann::json payload);

// Reads a struct variant's fields with the record codec of `V`, whose Record
// carries the expecting text "struct variant Enum::Variant". JSON text and the
// neutral buffer take an object or an array; an in-memory value only an
// object. Anything else is refused expecting "struct variant Enum::Variant"
// from text and "struct variant" from memory.
template <RecordType V>
[[nodiscard]] Decoded<V> read_struct_variant(JsonSource& src) {
  if (src.has_positions()) return RecordCodec<V>::read_as(src, true, RecordCodec<V>::expecting());
  return RecordCodec<V>::read_as(src, src.struct_variant_accepts_array(), "struct variant");
}

template <UnitEnumType E>
struct Codec<E> : WritesJson<Codec<E>, E> {
  using Names = UnitEnum<E>;
  static constexpr std::uint32_t kCount = static_cast<std::uint32_t>(Names::names.size());

  static std::string_view name_of(E v) { return Names::names[static_cast<std::size_t>(v)]; }
  template <JsonSink S>
  static void write(S& s, E v) {
    s.string(name_of(v));
  }
  static Decoded<E> read(JsonSource& src) {
    auto v = read_variant_head(src, Names::name, Names::names);
    if (!v) return tl::unexpected(v.error());
    if (auto ok = read_unit_payload(src, v->head); !ok) return tl::unexpected(ok.error());
    return static_cast<E>(v->index);
  }
  // The reader's copy of the name, held while the head is read.
  static Decoded<void> measure_text(TextSource& src, HeapTally& heap) {
    auto head = src.begin_enum_view(Names::name);
    if (!head) return tl::unexpected(std::move(head.error()));
    if (variant_lookup(head->name, Names::names) == Names::names.size()) {
      return src.fail(messages::unknown_variant(head->name, Names::names));
    }
    const std::size_t name_bytes = memory::heap::exact_text(head->name.size());
    heap.add(name_bytes);
    heap.drop(name_bytes);
    return read_unit_payload(src, EnumHead{std::string(), head->has_payload});
  }
  static std::size_t size(E v) { return compact::varint_size(static_cast<std::uint64_t>(v)); }
  static void encode(compact::Writer& w, E v) { w.varint(static_cast<std::uint64_t>(v)); }
  static Decoded<E> decode(compact::Reader& r) {
    auto i = r.variant_index(kCount);
    if (!i) return tl::unexpected(i.error());
    return static_cast<E>(*i);
  }
};

// Untagged: tries each reader in turn on a buffered copy of the value.
template <class T>
using VariantReader = Decoded<T> (*)(JsonSource&);

template <class T>
[[nodiscard]] Decoded<T> read_untagged(JsonSource& src, std::string_view enum_name,
                                       std::initializer_list<VariantReader<T>> readers) {
  auto content = src.capture();
  if (!content) return tl::unexpected(content.error());
  for (auto reader : readers) {
    ContentSource buffered(*content, ContentSource::Mode::Buffer);
    auto v = reader(buffered);
    if (v) return v;
  }
  return src.fail(messages::no_untagged_match(enum_name));
}

// Internally tagged: the variant chosen by the tag member and the remaining
// members (or elements) to read its fields from, moved out of the buffer of
// the whole value (never copied). The tag given twice is a duplicate field.
struct TaggedContent {
  std::size_t index = 0;
  Content rest;
};
[[nodiscard]] Decoded<TaggedContent> read_internally_tagged(JsonSource& src, std::string_view tag_key,
                                                            std::string_view enum_name,
                                                            std::span<const std::string_view> names);

// Reads the fields of the variant that read_internally_tagged chose, from the
// members (or elements) it left, by the record rules of `V`. Errors take the
// place of `src`, so that text errors carry their position.
template <RecordType V>
[[nodiscard]] Decoded<V> read_tagged_fields(JsonSource& src, const Content& rest) {
  ContentSource buffered(rest, ContentSource::Mode::Buffer);
  auto v = RecordCodec<V>::read(buffered);
  if (!v) return tl::unexpected(src.locate(std::move(v.error())));
  return v;
}
// The same from members the caller gives up: their strings are taken, not
// copied, so that a text is held once while it is read.
template <RecordType V>
[[nodiscard]] Decoded<V> read_tagged_fields(JsonSource& src, Content&& rest) {
  ContentSource buffered(rest, ContentSource::Mode::Buffer, ContentSource::Strings::Taken);
  auto v = RecordCodec<V>::read(buffered);
  if (!v) return tl::unexpected(src.locate(std::move(v.error())));
  return v;
}

}  // namespace corvane::core::encoding
