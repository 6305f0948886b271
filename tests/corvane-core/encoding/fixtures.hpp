/*
 * Defines sample data types and tells the codecs how to map them, with small helpers for errors
 * and bytes. Plain records and unit enumerations supply names and field lists through Record and
 * UnitEnum, while the three enumerations that carry data have handwritten Codec specialisations.
 * In those, write_text, to_value and read handle JSON, and size, encode and decode handle the
 * compact form, where a variant is known by its position. That position ties together the
 * std::variant's alternatives, kNames, the switch cases and decode, so they have to change
 * together. A specialisation must be visible before a codec for its type is first used.
 */
#pragma once

// Small records and enumerations shared by the encoding tests: one of each
// shape the record and enumeration codecs support.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane-core/encoding/api.hpp"

namespace corvane::core::encoding::testing {

// Three fields, none defaulted.
struct Point {
  std::string name;
  std::uint32_t x = 0;
  std::int64_t y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// An alias key and two defaulted fields.
struct Session {
  std::string session_ref;
  // Starts at 0 while Record<Session> supplies 7 as the default, so the two can be told apart.
  std::uint16_t count = 0;
  std::vector<std::string> tags;
  // This initialiser is not a codec default: Record<Session> gives active none.
  bool active = false;
  friend bool operator==(const Session&, const Session&) = default;
};

// Optional fields.
struct Note {
  std::string text;
  std::optional<std::string> author;
  std::optional<double> score;
  // Compares score as a double, so a Note holding NaN is unequal even to its own copy.
  friend bool operator==(const Note&, const Note&) = default;
};

// Enumerators count up from 0 in the order of the names in UnitEnum<Color>: Blue is 2 and names[2]
// is "Blue". Keep both in step.
enum class Color : std::uint8_t { Red, Green, Blue };
enum class Solo : std::uint8_t { Only };
enum class Pair : std::uint8_t { Left, Right };

// Externally tagged, with a unit, a newtype and a struct variant.
struct Rect {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};
// Has no data; it gives the unit variant a type of its own inside std::variant.
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};
struct Shape {
  // Indexes 0, 1 and 2 go with Empty, Circle and Rect in kNames and are what the compact form
  // stores. A default Shape holds Empty, the first alternative.
  std::variant<Empty, double, Rect> v;
  friend bool operator==(const Shape&, const Shape&) = default;
};

// Untagged: a text, a Point or a number, tried in that order.
struct Target {
  // The order is also the compact index: 0 text, 1 Point, 2 number.
  std::variant<std::string, Point, std::uint64_t> v;
  friend bool operator==(const Target&, const Target&) = default;
};

// Internally tagged under "type".
struct Created {
  std::string id;
  friend bool operator==(const Created&, const Created&) = default;
};
struct Moved {
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  friend bool operator==(const Moved&, const Moved&) = default;
};
struct Event {
  // Index 0 is tagged created and 1 moved. Two Events are equal only if they hold the same
  // alternative with equal fields.
  std::variant<Created, Moved> v;
  friend bool operator==(const Event&, const Event&) = default;
};

// Everything together, nested.
struct Envelope {
  Point point;
  std::optional<Session> session;
  std::vector<Note> notes;
  Color color = Color::Red;
  Shape shape;
  std::map<std::string, std::int32_t> counters;
  std::optional<Event> event;
  friend bool operator==(const Envelope&, const Envelope&) = default;
};

}  // namespace corvane::core::encoding::testing

namespace corvane::core::encoding {

template <>
struct Record<testing::Point> {
  static constexpr std::string_view name = "Point";
  // This order is that of the written keys and of the array form, where `["a",1,2]` gives name, x
  // and y.
  static constexpr auto fields = std::make_tuple(field("name", &testing::Point::name),
                                                 field("x", &testing::Point::x), field("y", &testing::Point::y));
};

template <>
struct Record<testing::Session> {
  static constexpr std::string_view name = "Session";
  // count brings its own default function, returning 7, while tags uses with_default without one.
  static constexpr auto fields = std::make_tuple(
      field("session_ref", &testing::Session::session_ref).with_alias("morvish_session"),
      field("count", &testing::Session::count).with_default([]() -> std::uint16_t { return 7; }),
      field("tags", &testing::Session::tags).with_default(), field("active", &testing::Session::active));
};

template <>
struct Record<testing::Note> {
  static constexpr std::string_view name = "Note";
  static constexpr auto fields = std::make_tuple(field("text", &testing::Note::text),
                                                 field("author", &testing::Note::author),
                                                 field("score", &testing::Note::score));
};

template <>
struct UnitEnum<testing::Color> {
  static constexpr std::string_view name = "Color";
  static constexpr std::array<std::string_view, 3> names = {"Red", "Green", "Blue"};
};
template <>
struct UnitEnum<testing::Solo> {
  static constexpr std::string_view name = "Solo";
  static constexpr std::array<std::string_view, 1> names = {"Only"};
};
template <>
struct UnitEnum<testing::Pair> {
  static constexpr std::string_view name = "Pair";
  static constexpr std::array<std::string_view, 2> names = {"Left", "Right"};
};

template <>
struct Record<testing::Rect> {
  static constexpr std::string_view name = "Rect";
  // Stands in for the plain name in errors from text, so `{"Rect":5}` is told it expected `struct
  // variant Shape::Rect`.
  static constexpr std::string_view expecting = "struct variant Shape::Rect";
  static constexpr auto fields = std::make_tuple(field("w", &testing::Rect::w), field("h", &testing::Rect::h));
};

template <>
struct Codec<testing::Shape> {
  using Shape = testing::Shape;
  // Indexed by s.v.index() when writing and matched by name when reading; unknown-name errors list
  // the names in this order.
  static constexpr std::array<std::string_view, 3> kNames = {"Empty", "Circle", "Rect"};

  // Empty becomes a bare string. The others become a one-key map whose value the callback writes
  // while the map is open, giving `{"Circle":1.5}`.
  static void write_text(JsonTextWriter& w, const Shape& s) {
    switch (s.v.index()) {
      case 0: w.string(kNames[0]); return;
      case 1:
        write_variant_text(w, kNames[1], [&] { Codec<double>::write_text(w, std::get<1>(s.v)); });
        return;
      default:
        write_variant_text(w, kNames[2], [&] { Codec<testing::Rect>::write_text(w, std::get<2>(s.v)); });
    }
  }
  static nlohmann::json to_value(const Shape& s) {
    switch (s.v.index()) {
      case 0: return std::string(kNames[0]);
      case 1: return variant_value(kNames[1], Codec<double>::to_value(std::get<1>(s.v)));
      default: return variant_value(kNames[2], Codec<testing::Rect>::to_value(std::get<2>(s.v)));
    }
  }
  // Works in steps on one source: the head gives the variant's index, the payload is read
  // according to it, and end_enum closes the enumeration. The first failing step ends the read
  // with its own error.
  static Decoded<Shape> read(JsonSource& src) {
    auto h = read_variant_head(src, "Shape", kNames);
    if (!h) return tl::unexpected(h.error());
    Shape out;
    switch (h->index) {
      case 0: {
        // Accepts `"Empty"` as well as `{"Empty":null}`. This branch returns without reaching
        // end_enum below, so this is its last step on the source.
        if (auto ok = read_unit_payload(src, h->head); !ok) return tl::unexpected(ok.error());
        return Shape{testing::Empty{}};
      }
      case 1: {
        // Refuses a bare `"Circle"`, which has no payload to read. The flag picks the wording:
        // false gives `newtype variant`, true in the next case gives `struct variant`.
        if (auto ok = expect_payload(src, h->head, false); !ok) return tl::unexpected(ok.error());
        auto r = Codec<double>::read(src);
        if (!r) return tl::unexpected(r.error());
        out.v = *r;
        break;
      }
      default: {
        if (auto ok = expect_payload(src, h->head, true); !ok) return tl::unexpected(ok.error());
        // From text the fields may also be an array in Rect's order, so `[1,2]` gives w 1 and h 2.
        auto r = read_struct_variant<testing::Rect>(src);
        if (!r) return tl::unexpected(r.error());
        out.v = *r;
      }
    }
    // Catches a second key: `{"Circle":1.5,"x":1}` has a good payload and fails here.
    if (auto ok = src.end_enum(h->head); !ok) return tl::unexpected(ok.error());
    return out;
  }
  // Has to add up to what encode writes. Shape{1.5} takes 1 byte for the index and 8 for the
  // double, 9 in all.
  static std::size_t size(const Shape& s) {
    const std::size_t tag = compact::varint_size(s.v.index());
    switch (s.v.index()) {
      case 0: return tag;
      case 1: return tag + Codec<double>::size(std::get<1>(s.v));
      default: return tag + Codec<testing::Rect>::size(std::get<2>(s.v));
    }
  }
  static void encode(compact::Writer& w, const Shape& s) {
    w.varint(s.v.index());
    // Index 0 matches neither condition, so Empty is the index alone.
    if (s.v.index() == 1) Codec<double>::encode(w, std::get<1>(s.v));
    if (s.v.index() == 2) Codec<testing::Rect>::encode(w, std::get<2>(s.v));
  }
  static Decoded<Shape> decode(compact::Reader& r) {
    // Bounds the index to 0, 1 or 2, so whatever passes the two tests below must be a Rect.
    auto i = r.variant_index(3);
    if (!i) return tl::unexpected(i.error());
    if (*i == 0) return Shape{testing::Empty{}};
    if (*i == 1) {
      auto d = Codec<double>::decode(r);
      if (!d) return tl::unexpected(d.error());
      return Shape{*d};
    }
    auto rect = Codec<testing::Rect>::decode(r);
    if (!rect) return tl::unexpected(rect.error());
    return Shape{*rect};
  }
};

// JSON only: the compact shape of an untagged enumeration goes through a
// mirror, which here is simply the variant index and the value.
template <>
struct Codec<testing::Target> {
  using Target = testing::Target;
  // Neither name nor index goes out, so a Target holding 42 is just `42`. remove_cvref_t is needed
  // because v is a const reference, while codecs are specialised for plain types.
  static void write_text(JsonTextWriter& w, const Target& t) {
    std::visit([&](const auto& v) { Codec<std::remove_cvref_t<decltype(v)>>::write_text(w, v); }, t.v);
  }
  static nlohmann::json to_value(const Target& t) {
    return std::visit([&](const auto& v) { return Codec<std::remove_cvref_t<decltype(v)>>::to_value(v); }, t.v);
  }
  // Wraps a read of V as a Target, so readers for different types share one signature and fit in
  // the list that read passes on.
  template <class V>
  static Decoded<Target> as(JsonSource& src) {
    auto v = Codec<V>::read(src);
    if (!v) return tl::unexpected(v.error());
    return Target{std::move(*v)};
  }
  // The list order decides which variant wins if several could read the same input. Here the forms
  // do not overlap: a string, an object or array, and a number.
  static Decoded<Target> read(JsonSource& src) {
    return read_untagged<Target>(src, "Target", {&as<std::string>, &as<testing::Point>, &as<std::uint64_t>});
  }
  // Unlike the JSON, the compact form stores the index, so it is counted along with the value.
  static std::size_t size(const Target& t) {
    return compact::varint_size(t.v.index()) +
           std::visit([](const auto& v) { return Codec<std::remove_cvref_t<decltype(v)>>::size(v); }, t.v);
  }
  static void encode(compact::Writer& w, const Target& t) {
    w.varint(t.v.index());
    std::visit([&](const auto& v) { Codec<std::remove_cvref_t<decltype(v)>>::encode(w, v); }, t.v);
  }
  // Goes straight to the stored variant instead of trying them in turn, so the types here must
  // follow the std::variant's order.
  static Decoded<Target> decode(compact::Reader& r) {
    auto i = r.variant_index(3);
    if (!i) return tl::unexpected(i.error());
    if (*i == 0) return as_compact<std::string>(r);
    if (*i == 1) return as_compact<testing::Point>(r);
    return as_compact<std::uint64_t>(r);
  }
  template <class V>
  static Decoded<Target> as_compact(compact::Reader& r) {
    auto v = Codec<V>::decode(r);
    if (!v) return tl::unexpected(v.error());
    return Target{std::move(*v)};
  }
};

template <>
struct Record<testing::Created> {
  static constexpr std::string_view name = "Created";
  // Spells the variant as the tag does, in lower case, unlike the name above.
  static constexpr std::string_view expecting = "struct variant Event::created";
  static constexpr auto fields = std::make_tuple(field("id", &testing::Created::id));
};
template <>
struct Record<testing::Moved> {
  static constexpr std::string_view name = "Moved";
  static constexpr std::string_view expecting = "struct variant Event::moved";
  // After the tag, `["moved",1,2]` fills from with 1 and to with 2, in this order.
  static constexpr auto fields =
      std::make_tuple(field("from", &testing::Moved::from), field("to", &testing::Moved::to));
};

template <>
struct Codec<testing::Event> {
  using Event = testing::Event;
  static constexpr std::array<std::string_view, 2> kNames = {"created", "moved"};

  // Writes the braces by hand because the tag and the fields share one object: Moved{1, 2} becomes
  // `{"type":"moved","from":1,"to":2}`.
  static void write_text(JsonTextWriter& w, const Event& e) {
    w.raw('{');
    w.key("type");
    w.string(kNames[e.v.index()]);
    std::visit([&](const auto& v) { RecordCodec<std::remove_cvref_t<decltype(v)>>::write_members(w, v, false); },
               e.v);
    w.raw('}');
  }
  static nlohmann::json to_value(const Event& e) {
    nlohmann::json o =
        std::visit([](const auto& v) { return RecordCodec<std::remove_cvref_t<decltype(v)>>::to_value(v); }, e.v);
    // Set after the fields, so it would overwrite a field called type; no variant may have one.
    o["type"] = std::string(kNames[e.v.index()]);
    return o;
  }
  // The tag can follow the fields, so their type may be unknown while they go by.
  // read_internally_tagged therefore hands back the variant index and the remaining content, from
  // which the fields are decoded: `{"from":1,"type":"moved","to":2}` gives index 1 and a rest with
  // from and to.
  static Decoded<Event> read(JsonSource& src) {
    auto tagged = read_internally_tagged(src, "type", "Event", kNames);
    if (!tagged) return tl::unexpected(tagged.error());
    if (tagged->index == 0) return fields<testing::Created>(src, tagged->rest);
    return fields<testing::Moved>(src, tagged->rest);
  }
  template <class V>
  static Decoded<Event> fields(JsonSource& src, const Content& rest) {
    auto v = read_tagged_fields<V>(src, rest);
    if (!v) return tl::unexpected(v.error());
    return Event{std::move(*v)};
  }
  // For Moved{1, 300} this is 1 byte for the index, 1 for from and 3 for to, the 5 bytes that
  // encode writes.
  static std::size_t size(const Event& e) {
    return compact::varint_size(e.v.index()) +
           std::visit([](const auto& v) { return Codec<std::remove_cvref_t<decltype(v)>>::size(v); }, e.v);
  }
  static void encode(compact::Writer& w, const Event& e) {
    w.varint(e.v.index());
    std::visit([&](const auto& v) { Codec<std::remove_cvref_t<decltype(v)>>::encode(w, v); }, e.v);
  }
  static Decoded<Event> decode(compact::Reader& r) {
    // The argument is the number of variants: index 2 fails here, so anything but 0 below is
    // Moved.
    auto i = r.variant_index(2);
    if (!i) return tl::unexpected(i.error());
    if (*i == 0) {
      auto v = Codec<testing::Created>::decode(r);
      if (!v) return tl::unexpected(v.error());
      return Event{std::move(*v)};
    }
    auto v = Codec<testing::Moved>::decode(r);
    if (!v) return tl::unexpected(v.error());
    return Event{std::move(*v)};
  }
};

template <>
struct Record<testing::Envelope> {
  static constexpr std::string_view name = "Envelope";
  // Nested values go through the codecs of their own types, so one Envelope exercises records,
  // optionals, a list, a map and three kinds of enumeration.
  static constexpr auto fields = std::make_tuple(
      field("point", &testing::Envelope::point), field("session", &testing::Envelope::session),
      field("notes", &testing::Envelope::notes), field("color", &testing::Envelope::color),
      field("shape", &testing::Envelope::shape), field("counters", &testing::Envelope::counters),
      field("event", &testing::Envelope::event));
};

}  // namespace corvane::core::encoding

namespace corvane::core::encoding::testing {

// The message of a failed read, with its position when it has one.
template <class T>
std::string error_of(const Decoded<T>& d) {
  // Gives a test that expected a failure a readable mismatch, and keeps error() from being called
  // on a result that holds a value.
  if (d) return "<no error>";
  return d.error().to_string();
}

// Takes int so that literals such as 0xFB and characters such as 'a' can share a list. The cast
// keeps the low 8 bits, so 256 would become 0.
inline compact::Bytes bytes(std::initializer_list<int> list) {
  compact::Bytes out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// Views the string's memory without copying, so the string must outlive the span. The length comes
// from the view, so a zero byte inside does not end it.
inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace corvane::core::encoding::testing
