#pragma once

#include <array>
#include <string>
#include <string_view>
#include <variant>

#include "corvane-core/agents/did.hpp"
#include "corvane-core/encoding/record.hpp"
#include "corvane-core/encoding/variant.hpp"
#include "corvane-core/types/timestamp.hpp"

namespace corvane::core::braid {

// How a Collection braid summarises its members. Every variant carries data;
// none is validated (a Temporal window may end before it starts).
struct SummaryType {
  struct Session {
    std::string session_id;
    friend bool operator==(const Session&, const Session&) = default;
  };
  struct Temporal {
    types::Timestamp start;
    types::Timestamp end;
    friend bool operator==(const Temporal&, const Temporal&) = default;
  };
  struct ActivityGroup {
    std::string activity_type;  // free text
    friend bool operator==(const ActivityGroup&, const ActivityGroup&) = default;
  };
  struct AgentContributions {
    agents::Did agent;
    friend bool operator==(const AgentContributions&, const AgentContributions&) = default;
  };
  struct Custom {
    std::string criteria;
    friend bool operator==(const Custom&, const Custom&) = default;
  };

  // Variant names in index order (the compact shape's index).
  static constexpr std::array<std::string_view, 5> kNames = {"Session", "Temporal", "ActivityGroup",
                                                             "AgentContributions", "Custom"};

  std::variant<Session, Temporal, ActivityGroup, AgentContributions, Custom> value;

  SummaryType(Session v) : value(std::move(v)) {}
  SummaryType(Temporal v) : value(v) {}
  SummaryType(ActivityGroup v) : value(std::move(v)) {}
  SummaryType(AgentContributions v) : value(std::move(v)) {}
  SummaryType(Custom v) : value(std::move(v)) {}

  [[nodiscard]] std::size_t index() const noexcept { return value.index(); }
  [[nodiscard]] std::string_view variant_name() const noexcept { return kNames[value.index()]; }

  // An empty Session; the type has no meaningful default, this exists for
  // readers that fill a value in place.
  SummaryType() = default;

  friend bool operator==(const SummaryType&, const SummaryType&) = default;
};

// Diagnostic text: the variant name and its fields, e.g.
// Temporal { start: 1, end: 2 }.
[[nodiscard]] std::string debug_text(const SummaryType& s);

}  // namespace corvane::core::braid

namespace corvane::core::encoding {

template <>
struct Record<braid::SummaryType::Session> {
  static constexpr std::string_view name = "Session";
  static constexpr std::string_view expecting = "struct variant SummaryType::Session";
  static constexpr auto fields = std::make_tuple(field("session_id", &braid::SummaryType::Session::session_id));
};
template <>
struct Record<braid::SummaryType::Temporal> {
  static constexpr std::string_view name = "Temporal";
  static constexpr std::string_view expecting = "struct variant SummaryType::Temporal";
  static constexpr auto fields = std::make_tuple(field("start", &braid::SummaryType::Temporal::start),
                                                 field("end", &braid::SummaryType::Temporal::end));
};
template <>
struct Record<braid::SummaryType::ActivityGroup> {
  static constexpr std::string_view name = "ActivityGroup";
  static constexpr std::string_view expecting = "struct variant SummaryType::ActivityGroup";
  static constexpr auto fields =
      std::make_tuple(field("activity_type", &braid::SummaryType::ActivityGroup::activity_type));
};
template <>
struct Record<braid::SummaryType::AgentContributions> {
  static constexpr std::string_view name = "AgentContributions";
  static constexpr std::string_view expecting = "struct variant SummaryType::AgentContributions";
  static constexpr auto fields = std::make_tuple(field("agent", &braid::SummaryType::AgentContributions::agent));
};
template <>
struct Record<braid::SummaryType::Custom> {
  static constexpr std::string_view name = "Custom";
  static constexpr std::string_view expecting = "struct variant SummaryType::Custom";
  static constexpr auto fields = std::make_tuple(field("criteria", &braid::SummaryType::Custom::criteria));
};

// JSON: {"Variant": {fields}}. The fields may also come as an array by
// position where struct variants may (inside a braid type, JSON text), never
// from a standalone in-memory value; an array longer than the fields is
// refused before they are read. Compact: the index, then the fields.
template <>
struct Variant<braid::SummaryType> {
  using T = braid::SummaryType;
  static constexpr std::string_view name = "SummaryType";
  static constexpr auto& names = T::kNames;
  static constexpr Surplus surplus = Surplus::First;
  static constexpr auto alternatives =
      std::make_tuple(fields<T::Session>(), fields<T::Temporal>(), fields<T::ActivityGroup>(),
                      fields<T::AgentContributions>(), fields<T::Custom>());
};
extern template struct VariantCodec<braid::SummaryType>;

}  // namespace corvane::core::encoding
