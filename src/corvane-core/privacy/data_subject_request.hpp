/*
 * Models a data subject's request as a variant of five kinds and describes each kind's layout to
 * the encoding layer. The position of a kind in Value ties the parts together: it indexes kNames
 * for the debug text and must match the position in the Variant specialisation's alternatives.
 * Each Record specialisation pairs field names with member pointers, and Variant reaches those
 * records through fields<>(). A new kind therefore needs entries at the same position in Value,
 * kNames and alternatives, plus a Record of its own.
 */
#pragma once

#include <array>
#include <ostream>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "corvane-core/agents/did.hpp"
#include "corvane-core/encoding/enum.hpp"
#include "corvane-core/encoding/record.hpp"
#include "corvane-core/encoding/variant.hpp"
#include "corvane-core/privacy/processing_type.hpp"

namespace corvane::core::privacy {

// Why a data subject asks for erasure.
enum class ErasureReason : std::uint8_t {
  // Values count from 0 in this order and index UnitEnum<ErasureReason>::names, so the two lists
  // must change together; UnlawfulProcessing is 2 and matches names[2].
  ConsentWithdrawn,
  NoLongerNecessary,
  UnlawfulProcessing,
  LegalObligation,
  // A reason for erasing data, distinct from the DataSubjectRequest::Objection kind, although both
  // print the same word.
  Objection,
};

// The format of a data export.
enum class ExportFormat : std::uint8_t { Json, JsonLd, Csv };

// A request made by a data subject. Externally tagged; each kind carries
// the subject's identifier and what the request needs.
struct DataSubjectRequest {
  struct Access {
    agents::Did subject;
    friend bool operator==(const Access&, const Access&) = default;
  };
  struct Portability {
    agents::Did subject;
    // A Portability built from a subject alone asks for Json.
    ExportFormat format = ExportFormat::Json;
    friend bool operator==(const Portability&, const Portability&) = default;
  };
  struct Objection {
    agents::Did subject;
    // Left unset, the objection has the widest scope, since All stands for every kind of
    // processing.
    ProcessingType processing = ProcessingType::All;
    friend bool operator==(const Objection&, const Objection&) = default;
  };
  struct Erasure {
    agents::Did subject;
    ErasureReason reason = ErasureReason::ConsentWithdrawn;
    friend bool operator==(const Erasure&, const Erasure&) = default;
  };
  struct Rectification {
    agents::Did subject;
    // Free text: this type does not check that it names a known field, and an empty string is
    // accepted.
    std::string field;
    std::string corrected_value;
    friend bool operator==(const Rectification&, const Rectification&) = default;
  };
  using Value = std::variant<Access, Portability, Objection, Erasure, Rectification>;

  // Entry i names alternative i of Value. The size is written out, so a new alternative means
  // raising the 5 as well as adding its name.
  static constexpr std::array<std::string_view, 5> kNames = {"Access", "Portability", "Objection", "Erasure",
                                                             "Rectification"};

  Value value;

  // Compares the active kind first and then its fields, so an Access and an Erasure for the same
  // subject are unequal.
  friend bool operator==(const DataSubjectRequest&, const DataSubjectRequest&) = default;
};

// Debug text: the variant by its name, a request's fields by name, e.g.
// Erasure { subject: Did("did:key:a"), reason: ConsentWithdrawn }.
std::ostream& operator<<(std::ostream& os, ErasureReason r);
std::ostream& operator<<(std::ostream& os, ExportFormat f);
std::ostream& operator<<(std::ostream& os, const DataSubjectRequest& r);

}  // namespace corvane::core::privacy

namespace corvane::core::encoding {

// The specialisation sits beside the enum so that it is visible wherever the enum is printed or
// encoded; a use before it would pick the primary template instead.
template <>
struct UnitEnum<privacy::ErasureReason> {
  static constexpr std::string_view name = "ErasureReason";
  static constexpr std::array<std::string_view, 5> names = {"ConsentWithdrawn", "NoLongerNecessary",
                                                            "UnlawfulProcessing", "LegalObligation", "Objection"};
};
template <>
struct UnitEnum<privacy::ExportFormat> {
  static constexpr std::string_view name = "ExportFormat";
  static constexpr std::array<std::string_view, 3> names = {"Json", "JsonLd", "Csv"};
};

template <>
struct Record<privacy::DataSubjectRequest::Access> {
  using V = privacy::DataSubjectRequest::Access;
  static constexpr std::string_view name = "Access";
  static constexpr std::string_view expecting = "struct variant DataSubjectRequest::Access";
  // Pairs the field's external name with the member that holds it, so the member can be renamed
  // without changing the name.
  static constexpr auto fields = std::make_tuple(field("subject", &V::subject));
};
template <>
struct Record<privacy::DataSubjectRequest::Portability> {
  using V = privacy::DataSubjectRequest::Portability;
  static constexpr std::string_view name = "Portability";
  static constexpr std::string_view expecting = "struct variant DataSubjectRequest::Portability";
  static constexpr auto fields = std::make_tuple(field("subject", &V::subject), field("format", &V::format));
};
template <>
struct Record<privacy::DataSubjectRequest::Objection> {
  using V = privacy::DataSubjectRequest::Objection;
  static constexpr std::string_view name = "Objection";
  static constexpr std::string_view expecting = "struct variant DataSubjectRequest::Objection";
  static constexpr auto fields = std::make_tuple(field("subject", &V::subject), field("processing", &V::processing));
};
template <>
struct Record<privacy::DataSubjectRequest::Erasure> {
  using V = privacy::DataSubjectRequest::Erasure;
  static constexpr std::string_view name = "Erasure";
  static constexpr std::string_view expecting = "struct variant DataSubjectRequest::Erasure";
  static constexpr auto fields = std::make_tuple(field("subject", &V::subject), field("reason", &V::reason));
};
template <>
struct Record<privacy::DataSubjectRequest::Rectification> {
  using V = privacy::DataSubjectRequest::Rectification;
  static constexpr std::string_view name = "Rectification";
  static constexpr std::string_view expecting = "struct variant DataSubjectRequest::Rectification";
  static constexpr auto fields = std::make_tuple(field("subject", &V::subject), field("field", &V::field),
                                                 field("corrected_value", &V::corrected_value));
};

// Externally tagged, every kind a struct variant; compact: the index, then
// the fields.
template <>
struct Variant<privacy::DataSubjectRequest> {
  using T = privacy::DataSubjectRequest;
  static constexpr std::string_view name = "DataSubjectRequest";
  // A reference to the request's own table, so the debug text and the codec cannot drift apart in
  // their spelling of the kinds.
  static constexpr auto& names = T::kNames;
  // Must follow the order of Value: value.index() is 1 for a Portability, so the second entry has
  // to describe Portability. Swapping two entries would pair an index with the wrong record.
  static constexpr auto alternatives = std::make_tuple(fields<T::Access>(), fields<T::Portability>(),
                                                       fields<T::Objection>(), fields<T::Erasure>(),
                                                       fields<T::Rectification>());
};
// Keeps including files from instantiating the codec themselves; they link to the instantiation in
// data_subject_request.cpp, which must therefore stay in the build.
extern template struct VariantCodec<privacy::DataSubjectRequest>;

}  // namespace corvane::core::encoding
