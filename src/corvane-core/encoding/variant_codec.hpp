#pragma once

// The functions of VariantCodec<T>. Include this only in the source file that
// instantiates a sum type's codec (`template struct VariantCodec<T>;`); every
// other file sees the declarations of variant.hpp. It brings in the full JSON
// value type, which the declarations do without.

#include <optional>
#include <variant>

#include <nlohmann/json.hpp>

#include "corvane-core/encoding/content_source.hpp"
#include "corvane-core/encoding/variant.hpp"

namespace corvane::core::encoding {

namespace variant_detail {

template <class T>
inline constexpr bool kIsStdVariant = false;
template <class... A>
inline constexpr bool kIsStdVariant<std::variant<A...>> = true;

// The std::variant a sum type holds, as `value` or `value()`, or the sum
// type itself when it is one.
template <class T>
[[nodiscard]] const auto& held(const T& v) {
  if constexpr (kIsStdVariant<T>) {
    return v;
  } else if constexpr (requires { v.value(); }) {
    return v.value();
  } else {
    return v.value;
  }
}

// T holding alternative number I, built from `a`.
template <class T, std::size_t I, class A>
[[nodiscard]] T make_sum(A&& a) {
  if constexpr (kIsStdVariant<T>) {
    return T(std::in_place_index<I>, std::forward<A>(a));
  } else if constexpr (std::is_constructible_v<T, A&&>) {
    return T(std::forward<A>(a));
  } else {
    return T{std::forward<A>(a)};
  }
}

// Alternative number I of sum type T: its payload, how it is taken out of T
// and how T is built from it.
template <class T, std::size_t I>
struct Alt {
  using D = Variant<T>;
  using Desc = std::tuple_element_t<I, std::remove_cvref_t<decltype(D::alternatives)>>;
  static constexpr Shape kShape = Desc::shape;
  using P = typename Desc::Payload;
  // The payload's own codec: a field table for struct variants.
  using C = typename PayloadCodecOf<kShape, P>::type;
  static constexpr bool kKindBacked = requires(const T& v) { D::index(v); };

  // The alternative of T's std::variant this alternative stands for.
  template <class V = T>
  using Held = std::variant_alternative_t<I, std::remove_cvref_t<decltype(held(std::declval<const V&>()))>>;

  static constexpr bool check() {
    if constexpr (!kKindBacked) {
      if constexpr (kShape == Shape::Unit) {
        static_assert(std::is_empty_v<Held<>>, "a unit alternative holds no data");
      } else if constexpr (Desc::kInMember) {
        static_assert(std::is_same_v<typename MemberOf<std::remove_cv_t<decltype(Desc::member)>>::Class, Held<>>,
                      "an alternative's member belongs to the variant's alternative of the same number");
      } else {
        static_assert(std::is_same_v<P, Held<>>, "an alternative is the variant's alternative of the same number");
      }
    }
    return true;
  }
  static_assert(check());

  static const P& get(const T& v) {
    if constexpr (kKindBacked) {
      return D::payload(v);
    } else if constexpr (Desc::kInMember) {
      return std::get<I>(held(v)).*Desc::member;
    } else {
      return std::get<I>(held(v));
    }
  }

  static T make(P&& p) {
    if constexpr (requires { D::make(std::move(p)); }) {
      return D::make(std::move(p));
    } else if constexpr (Desc::kInMember) {
      Held<> alt{};
      alt.*Desc::member = std::move(p);
      return make_sum<T, I>(std::move(alt));
    } else {
      return make_sum<T, I>(std::move(p));
    }
  }

  static T make_unit() {
    if constexpr (kKindBacked) {
      return D::make_unit(I);
    } else {
      return make_sum<T, I>(Held<>{});
    }
  }

  // The message refusing a payload once read; empty when it is accepted.
  static std::string refused(const P& p) {
    if constexpr (requires { D::refuse(p); }) {
      return D::refuse(p);
    } else {
      return {};
    }
  }
};


// An externally tagged struct variant's fields. With Surplus::First an array
// is counted before its elements are read.
template <class P>
[[nodiscard]] Decoded<P> read_struct_body(JsonSource& src, Surplus surplus) {
  if (surplus == Surplus::First) {
    auto kind = src.peek();
    if (!kind) return tl::unexpected(kind.error());
    if (*kind == JsonKind::Array && src.struct_variant_accepts_array()) {
      auto content = src.capture();
      if (!content) return tl::unexpected(content.error());
      if (content->seq()->size() > RecordCodec<P>::kFields) {
        return src.fail(surplus_message(content->seq()->size(), RecordCodec<P>::kFields));
      }
      ContentSource buffered(*content, ContentSource::Mode::Buffer);
      auto v = RecordCodec<P>::read_array(buffered);
      if (!v) return tl::unexpected(src.locate(std::move(v.error())));
      return v;
    }
  }
  return read_struct_variant<P>(src);
}

// An internally tagged struct variant's fields, from the members (or the
// elements after the tag) that read_internally_tagged left, given up: their
// strings are taken.
template <class P>
[[nodiscard]] Decoded<P> read_tagged_struct(JsonSource& src, Content&& rest, Surplus surplus) {
  constexpr std::size_t kFields = RecordCodec<P>::kFields;
  const Content::Seq* seq = rest.seq();
  const bool too_many = seq != nullptr && seq->size() > kFields;
  if (too_many && surplus == Surplus::First) return src.fail(surplus_message(seq->size(), kFields));
  if (!too_many) return read_tagged_fields<P>(src, std::move(rest));
  const Content head{Content::Seq(seq->begin(), seq->begin() + kFields)};
  auto v = read_tagged_fields<P>(src, head);
  if (!v) return v;
  return src.fail(surplus_message(seq->size(), kFields));
}

// What each codec function does with alternative number I; the codec picks
// the alternative with with_index and hands over here.
template <class T, std::size_t I>
struct Ops {
  using D = Variant<T>;
  using X = Alt<T, I>;
  using P = typename X::P;
  static constexpr Tagging kTagging = tagging_of<T>();
  static constexpr Surplus kSurplus = surplus_of<T>();
  static constexpr std::string_view kName = D::names[I];

  template <JsonSink S>
  static void write(S& s, const T& v) {
    if constexpr (kTagging == Tagging::External) {
      if constexpr (X::kShape == Shape::Unit) {
        s.string(kName);
      } else {
        write_variant_text(s, kName, [&] { write_json<typename X::C>(s, X::get(v)); });
      }
    } else if constexpr (kTagging == Tagging::Internal) {
      static_assert(X::kShape != Shape::Newtype, "an internally tagged alternative has fields or none");
      s.begin_object();
      s.member(D::tag, true);
      s.string(kName);
      if constexpr (X::kShape == Shape::Struct) X::C::write_members(s, X::get(v), false);
      s.end_object();
    } else {
      static_assert(X::kShape != Shape::Unit, "an untagged alternative carries data");
      write_json<typename X::C>(s, X::get(v));
    }
  }

  // Externally tagged, after the head naming this alternative.
  static Decoded<T> read_external(JsonSource& src, const EnumHead& head) {
    if constexpr (X::kShape == Shape::Unit) {
      if (auto ok = read_unit_payload(src, head); !ok) return tl::unexpected(std::move(ok.error()));
      return X::make_unit();
    } else {
      constexpr bool kStruct = X::kShape == Shape::Struct;
      if (auto ok = expect_payload(src, head, kStruct); !ok) return tl::unexpected(std::move(ok.error()));
      Decoded<P> p = read_payload(src);
      if (!p) return tl::unexpected(std::move(p.error()));
      if (std::string refused = X::refused(*p); !refused.empty()) return src.fail(std::move(refused));
      if (auto ok = src.end_enum(head); !ok) return tl::unexpected(std::move(ok.error()));
      return X::make(std::move(*p));
    }
  }

  static Decoded<P> read_payload(JsonSource& src) {
    if constexpr (X::kShape == Shape::Struct) {
      return read_struct_body<P>(src, kSurplus);
    } else {
      return X::C::read(src);
    }
  }

  // Internally tagged, from what the tag left.
  static Decoded<T> read_internal(JsonSource& src, Content&& rest) {
    if constexpr (X::kShape == Shape::Unit) {
      // Members beside the tag are skipped; elements after it are refused.
      if (const auto* seq = rest.seq(); seq != nullptr && !seq->empty()) {
        return src.fail(surplus_message(seq->size(), 0));
      }
      return X::make_unit();
    } else {
      auto p = read_tagged_struct<P>(src, std::move(rest), kSurplus);
      if (!p) return tl::unexpected(std::move(p.error()));
      if (std::string refused = X::refused(*p); !refused.empty()) return src.fail(std::move(refused));
      return X::make(std::move(*p));
    }
  }

  // Untagged: one attempt on the buffered value; struct alternatives take an
  // object only.
  static bool try_read(const Content& content, std::optional<T>& out) {
    ContentSource buffered(content, ContentSource::Mode::Buffer);
    Decoded<P> p = try_payload(buffered);
    if (!p || !X::refused(*p).empty()) return false;
    out.emplace(X::make(std::move(*p)));
    return true;
  }
  static Decoded<P> try_payload(JsonSource& src) {
    if constexpr (X::kShape == Shape::Struct) {
      return X::C::read_as(src, false, X::C::expecting());
    } else {
      return X::C::read(src);
    }
  }

  static std::size_t size(const T& v) {
    if constexpr (X::kShape == Shape::Unit) {
      return 0;
    } else {
      return X::C::size(X::get(v));
    }
  }

  static void encode(compact::Writer& w, const T& v) {
    if constexpr (X::kShape != Shape::Unit) X::C::encode(w, X::get(v));
  }

  static Decoded<T> decode(compact::Reader& r) {
    if constexpr (X::kShape == Shape::Unit) {
      return X::make_unit();
    } else {
      auto p = X::C::decode(r);
      if (!p) return tl::unexpected(std::move(p.error()));
      if (std::string refused = X::refused(*p); !refused.empty()) return fail(std::move(refused));
      return X::make(std::move(*p));
    }
  }
};

}  // namespace variant_detail

template <VariantType T>
std::size_t VariantCodec<T>::index(const T& v) {
  if constexpr (requires { Declaration::index(v); }) {
    return Declaration::index(v);
  } else {
    using Held = std::remove_cvref_t<decltype(variant_detail::held(v))>;
    static_assert(std::variant_size_v<Held> == kCount, "one alternative for each of the variant's alternatives");
    return variant_detail::held(v).index();
  }
}

template <VariantType T>
void VariantCodec<T>::write(JsonTextWriter& w, const T& v)
  requires kJson
{
  variant_detail::with_index<kCount>(index(v), [&](auto i) { variant_detail::Ops<T, i>::write(w, v); });
}

template <VariantType T>
void VariantCodec<T>::write(JsonValueBuilder& b, const T& v)
  requires kJson
{
  variant_detail::with_index<kCount>(index(v), [&](auto i) { variant_detail::Ops<T, i>::write(b, v); });
}

template <VariantType T>
Decoded<T> VariantCodec<T>::read(JsonSource& src)
  requires kJson
{
  constexpr Tagging kTagging = tagging_of<T>();
  if constexpr (kTagging == Tagging::External) {
    auto head = read_variant_head(src, Declaration::name, Declaration::names);
    if (!head) return tl::unexpected(std::move(head.error()));
    return variant_detail::with_index<kCount>(
        head->index, [&](auto i) { return variant_detail::Ops<T, i>::read_external(src, head->head); });
  } else if constexpr (kTagging == Tagging::Internal) {
    auto tagged = read_internally_tagged(src, Declaration::tag, Declaration::name, Declaration::names);
    if (!tagged) return tl::unexpected(std::move(tagged.error()));
    return variant_detail::with_index<kCount>(
        tagged->index,
        [&](auto i) { return variant_detail::Ops<T, i>::read_internal(src, std::move(tagged->rest)); });
  } else {
    // Each alternative in turn on the buffered value; the first that reads wins.
    auto content = src.capture();
    if (!content) return tl::unexpected(std::move(content.error()));
    std::optional<T> out;
    const bool found = [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (variant_detail::Ops<T, I>::try_read(*content, out) || ...);
    }(std::make_index_sequence<kCount>{});
    if (!found) return src.fail(messages::no_untagged_match(Declaration::name));
    return std::move(*out);
  }
}

template <VariantType T>
std::size_t VariantCodec<T>::size(const T& v) {
  const std::size_t n = index(v);
  return compact::varint_size(n) +
         variant_detail::with_index<kCount>(n, [&](auto i) { return variant_detail::Ops<T, i>::size(v); });
}

template <VariantType T>
void VariantCodec<T>::encode(compact::Writer& w, const T& v) {
  const std::size_t n = index(v);
  w.varint(n);
  variant_detail::with_index<kCount>(n, [&](auto i) { variant_detail::Ops<T, i>::encode(w, v); });
}

template <VariantType T>
Decoded<T> VariantCodec<T>::decode(compact::Reader& r) {
  auto n = r.variant_index(static_cast<std::uint32_t>(kCount));
  if (!n) return tl::unexpected(std::move(n.error()));
  return variant_detail::with_index<kCount>(*n, [&](auto i) { return variant_detail::Ops<T, i>::decode(r); });
}

}  // namespace corvane::core::encoding
