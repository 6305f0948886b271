#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "corvane-core/agents/did.hpp"
#include "corvane-core/braid/summary_type.hpp"
#include "corvane-core/encoding/record.hpp"
#include "corvane-core/encoding/variant.hpp"

namespace corvane::core::braid {

// What a braid describes. Nothing is validated: any count and any texts are
// carried as given. The default is Entity.
struct BraidType {
  struct Entity {
    friend bool operator==(const Entity&, const Entity&) = default;
  };
  struct Activity {
    friend bool operator==(const Activity&, const Activity&) = default;
  };
  struct Agent {
    friend bool operator==(const Agent&, const Agent&) = default;
  };
  // A braid that summarises `member_count` member braids.
  struct Collection {
    std::uint64_t member_count = 0;
    SummaryType summary_type;
    friend bool operator==(const Collection&, const Collection&) = default;
  };
  // `delegate` acts for `on_behalf_of`.
  struct Delegation {
    agents::Did delegate;
    agents::Did on_behalf_of;
    friend bool operator==(const Delegation&, const Delegation&) = default;
  };
  // A slice taken from the ledger chain `origin_tholk`.
  struct Slice {
    std::string slice_mode;
    std::string origin_tholk;
    friend bool operator==(const Slice&, const Slice&) = default;
  };

  // Variant names in index order (the compact shape's index).
  static constexpr std::array<std::string_view, 6> kNames = {"Entity",     "Activity",   "Agent",
                                                             "Collection", "Delegation", "Slice"};

  std::variant<Entity, Activity, Agent, Collection, Delegation, Slice> value;

  BraidType() = default;
  BraidType(Entity v) : value(v) {}
  BraidType(Activity v) : value(v) {}
  BraidType(Agent v) : value(v) {}
  BraidType(Collection v) : value(std::move(v)) {}
  BraidType(Delegation v) : value(std::move(v)) {}
  BraidType(Slice v) : value(std::move(v)) {}

  [[nodiscard]] std::size_t index() const noexcept { return value.index(); }
  [[nodiscard]] std::string_view variant_name() const noexcept { return kNames[value.index()]; }
  // Whether both are the same variant, whatever their fields (the query
  // filter's rule).
  [[nodiscard]] bool same_variant(const BraidType& other) const noexcept { return index() == other.index(); }

  template <class V>
  [[nodiscard]] bool is() const noexcept {
    return std::holds_alternative<V>(value);
  }
  template <class V>
  [[nodiscard]] const V* get_if() const noexcept {
    return std::get_if<V>(&value);
  }

  friend bool operator==(const BraidType&, const BraidType&) = default;
};

// Diagnostic text: Entity, Collection { member_count: 3, summary_type: … },
// Delegation { delegate: Did("…"), on_behalf_of: Did("…") }, ….
[[nodiscard]] std::string debug_text(const BraidType& t);

}  // namespace corvane::core::braid

namespace corvane::core::encoding {

template <>
struct Record<braid::BraidType::Collection> {
  static constexpr std::string_view name = "Collection";
  static constexpr std::string_view expecting = "struct variant BraidTypeJson::Collection";
  static constexpr auto fields = std::make_tuple(field("member_count", &braid::BraidType::Collection::member_count),
                                                 field("summary_type", &braid::BraidType::Collection::summary_type));
};
template <>
struct Record<braid::BraidType::Delegation> {
  static constexpr std::string_view name = "Delegation";
  static constexpr std::string_view expecting = "struct variant BraidTypeJson::Delegation";
  static constexpr auto fields = std::make_tuple(field("delegate", &braid::BraidType::Delegation::delegate),
                                                 field("on_behalf_of", &braid::BraidType::Delegation::on_behalf_of));
};
template <>
struct Record<braid::BraidType::Slice> {
  static constexpr std::string_view name = "Slice";
  static constexpr std::string_view expecting = "struct variant BraidTypeJson::Slice";
  static constexpr auto fields = std::make_tuple(field("slice_mode", &braid::BraidType::Slice::slice_mode),
                                                 field("origin_tholk", &braid::BraidType::Slice::origin_tholk));
};

// JSON: an object tagged by "type" ({"type":"Collection","member_count":3,
// "summary_type":{…}}), or an array whose first element is the tag and the
// rest the fields by position; an array longer than the variant's fields is
// refused before they are read. Compact: the index, then the fields.
template <>
struct Variant<braid::BraidType> {
  using T = braid::BraidType;
  static constexpr std::string_view name = "BraidTypeJson";
  static constexpr auto& names = T::kNames;
  static constexpr Tagging tagging = Tagging::Internal;
  static constexpr std::string_view tag = "type";
  static constexpr Surplus surplus = Surplus::First;
  static constexpr auto alternatives = std::make_tuple(unit(), unit(), unit(), fields<T::Collection>(),
                                                       fields<T::Delegation>(), fields<T::Slice>());
};
extern template struct VariantCodec<braid::BraidType>;

}  // namespace corvane::core::encoding
