/*
 * Prints requests and their enums as debug text, and holds the single explicit instantiation of
 * the request codec that the header declares extern.
 */
#include "corvane-core/privacy/data_subject_request.hpp"

#include <ostream>

#include "corvane-core/encoding/variant_codec.hpp"
#include "corvane-core/text/debug_quote.hpp"

template struct corvane::core::encoding::VariantCodec<corvane::core::privacy::DataSubjectRequest>;

namespace corvane::core::privacy {

std::ostream& operator<<(std::ostream& os, ErasureReason r) {
  // The cast needs r to be a declared enumerator: LegalObligation has the value 3 and so prints
  // names[3].
  return os << encoding::UnitEnum<ErasureReason>::names[static_cast<std::size_t>(r)];
}

std::ostream& operator<<(std::ostream& os, ExportFormat f) {
  return os << encoding::UnitEnum<ExportFormat>::names[static_cast<std::size_t>(f)];
}

std::ostream& operator<<(std::ostream& os, const DataSubjectRequest& r) {
  // The active index picks the name, so kNames must keep the order of Value. One generic visitor
  // can print the subject because all five alternatives have a member of that name.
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
