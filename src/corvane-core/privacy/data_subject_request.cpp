#include "corvane-core/privacy/data_subject_request.hpp"

#include <ostream>

#include "corvane-core/text/debug_quote.hpp"

namespace corvane::core::encoding {

using privacy::DataSubjectRequest;

namespace {

template <class V>
using Fields = RecordCodec<V>;

// Calls fn.template operator()<V>() with the alternative type at `index`.
template <class F>
auto with_kind(std::size_t index, F&& fn) {
  using R = DataSubjectRequest;
  switch (index) {
    case 0: return fn.template operator()<R::Access>();
    case 1: return fn.template operator()<R::Portability>();
    case 2: return fn.template operator()<R::Objection>();
    case 3: return fn.template operator()<R::Erasure>();
    default: return fn.template operator()<R::Rectification>();
  }
}

}  // namespace

void Codec<DataSubjectRequest>::write_text(JsonTextWriter& w, const T& v) {
  write_variant_text(w, T::kNames[v.value.index()], [&] {
    std::visit([&](const auto& f) { Fields<std::decay_t<decltype(f)>>::write_text(w, f); }, v.value);
  });
}

nlohmann::json Codec<DataSubjectRequest>::to_value(const T& v) {
  return variant_value(T::kNames[v.value.index()],
                       std::visit([](const auto& f) { return Fields<std::decay_t<decltype(f)>>::to_value(f); },
                                  v.value));
}

Decoded<DataSubjectRequest> Codec<DataSubjectRequest>::read(JsonSource& src) {
  auto head = read_variant_head(src, "DataSubjectRequest", T::kNames);
  if (!head) return tl::unexpected(head.error());
  if (auto ok = expect_payload(src, head->head, true); !ok) return tl::unexpected(ok.error());
  return with_kind(head->index, [&]<class V>() -> Decoded<T> {
    auto fields = read_struct_variant<V>(src);
    if (!fields) return tl::unexpected(fields.error());
    if (auto ok = src.end_enum(head->head); !ok) return tl::unexpected(ok.error());
    return T{std::move(*fields)};
  });
}

std::size_t Codec<DataSubjectRequest>::size(const T& v) {
  return compact::varint_size(v.value.index()) +
         std::visit([](const auto& f) { return Fields<std::decay_t<decltype(f)>>::size(f); }, v.value);
}

void Codec<DataSubjectRequest>::encode(compact::Writer& w, const T& v) {
  w.varint(v.value.index());
  std::visit([&](const auto& f) { Fields<std::decay_t<decltype(f)>>::encode(w, f); }, v.value);
}

Decoded<DataSubjectRequest> Codec<DataSubjectRequest>::decode(compact::Reader& r) {
  auto index = r.variant_index(static_cast<std::uint32_t>(T::kNames.size()));
  if (!index) return tl::unexpected(index.error());
  return with_kind(*index, [&]<class V>() -> Decoded<T> {
    auto fields = Fields<V>::decode(r);
    if (!fields) return tl::unexpected(fields.error());
    return T{std::move(*fields)};
  });
}

}  // namespace corvane::core::encoding

namespace corvane::core::privacy {

std::ostream& operator<<(std::ostream& os, ErasureReason r) {
  return os << encoding::UnitEnum<ErasureReason>::names[static_cast<std::size_t>(r)];
}

std::ostream& operator<<(std::ostream& os, ExportFormat f) {
  return os << encoding::UnitEnum<ExportFormat>::names[static_cast<std::size_t>(f)];
}

std::ostream& operator<<(std::ostream& os, const DataSubjectRequest& r) {
  os << DataSubjectRequest::kNames[r.value.index()] << " { subject: ";
  std::visit([&](const auto& v) { os << v.subject.debug(); }, r.value);
  if (const auto* p = std::get_if<DataSubjectRequest::Portability>(&r.value)) os << ", format: " << p->format;
  if (const auto* o = std::get_if<DataSubjectRequest::Objection>(&r.value)) os << ", processing: " << o->processing;
  if (const auto* e = std::get_if<DataSubjectRequest::Erasure>(&r.value)) os << ", reason: " << e->reason;
  if (const auto* f = std::get_if<DataSubjectRequest::Rectification>(&r.value)) {
    os << ", field: " << text::debug_quote(f->field) << ", corrected_value: " << text::debug_quote(f->corrected_value);
  }
  return os << " }";
}

}  // namespace corvane::core::privacy
