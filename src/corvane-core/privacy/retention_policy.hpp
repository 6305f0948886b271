/*
 * Holds a retention rule as one of five alternatives and maps them to their encoded forms. Callers
 * build a policy through the static factories or by implicit conversion from an alternative, then
 * read it through value(), index() or name(); no setter exists, so a change means assigning a
 * whole new policy. The alternative's index links Value, kNames and the Variant specialisation,
 * which must all keep the same order.
 */
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "corvane-core/encoding/variant.hpp"
#include "corvane-core/privacy/seconds.hpp"

namespace corvane::core::privacy {

// How long a braid is retained. The alternative's position in the variant is
// its variant index.
class RetentionPolicy {
 public:
  // Carries no data, so two values of it compare equal.
  struct Indefinite {
    friend bool operator==(const Indefinite&, const Indefinite&) = default;
  };
  struct Duration {
    // A length of time, not a moment; the policy does not record when the period starts.
    DurationSecs duration;
    friend bool operator==(const Duration&, const Duration&) = default;
  };
  struct Until {
    // An absolute moment in seconds since the Unix epoch, unlike the relative length in Duration.
    SystemTimeSecs time;
    friend bool operator==(const Until&, const Until&) = default;
  };
  struct UntilOrphaned {
    friend bool operator==(const UntilOrphaned&, const UntilOrphaned&) = default;
  };
  struct LegalHold {
    std::string reason;
    SystemTimeSecs placed_at;
    friend bool operator==(const LegalHold&, const LegalHold&) = default;
  };
  using Value = std::variant<Indefinite, Duration, Until, UntilOrphaned, LegalHold>;

  // Entry i names alternative i of Value, so the "UntilOrphaned" at position 3 belongs to the
  // fourth alternative.
  static constexpr std::array<std::string_view, 5> kNames = {"Indefinite", "Duration", "Until", "UntilOrphaned",
                                                             "LegalHold"};

  // Gives Indefinite, because a variant starts out with its first alternative. The default terms
  // in PrivacyMetadata rest on this, so Indefinite must stay first.
  RetentionPolicy() = default;
  // Lets a factory return a bare alternative. The constraint removes this constructor for types
  // that Value cannot be built from, so they are rejected at the call and not inside the
  // initialiser.
  template <class A>
    requires std::is_constructible_v<Value, A>
  RetentionPolicy(A alternative) : value_(std::move(alternative)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] static RetentionPolicy indefinite() { return Indefinite{}; }
  // duration(3600) yields Duration{DurationSecs{3600}}, a period of one hour, with index 1.
  [[nodiscard]] static RetentionPolicy duration(std::uint64_t secs) { return Duration{DurationSecs{secs}}; }
  // Takes seconds since the epoch, not an offset from now: until(3600) means one hour into 1970.
  [[nodiscard]] static RetentionPolicy until(std::uint64_t secs) { return Until{SystemTimeSecs{secs}}; }
  [[nodiscard]] static RetentionPolicy until_orphaned() { return UntilOrphaned{}; }
  // The reason is taken by value and moved into the hold, so a caller passing a temporary pays for
  // no copy.
  [[nodiscard]] static RetentionPolicy legal_hold(std::string reason, std::uint64_t placed_at) {
    return LegalHold{std::move(reason), SystemTimeSecs{placed_at}};
  }

  [[nodiscard]] const Value& value() const noexcept { return value_; }
  [[nodiscard]] std::size_t index() const noexcept { return value_.index(); }
  // The view refers to a string literal, so it stays valid after this policy is gone.
  [[nodiscard]] std::string_view name() const noexcept { return kNames[value_.index()]; }

  friend bool operator==(const RetentionPolicy&, const RetentionPolicy&) = default;

 private:
  Value value_;
};

// Indefinite, Duration(DurationSecs(n)), Until(SystemTimeSecs(n)), UntilOrphaned,
// LegalHold { reason: "…", placed_at: SystemTimeSecs(n) }
std::ostream& operator<<(std::ostream& os, const RetentionPolicy& r);

}  // namespace corvane::core::privacy

// LegalHold alone needs a record, since it has two named fields; Duration and Until are described
// by their single member and the other two carry nothing.
template <>
struct corvane::core::encoding::Record<corvane::core::privacy::RetentionPolicy::LegalHold> {
  using F = corvane::core::privacy::RetentionPolicy::LegalHold;
  static constexpr std::string_view name = "LegalHold";
  static constexpr std::string_view expecting = "struct variant RetentionPolicy::LegalHold";
  static constexpr auto fields = std::make_tuple(field("reason", &F::reason), field("placed_at", &F::placed_at));
};

// Externally tagged: "Indefinite", {"Duration":n}, {"Until":n},
// "UntilOrphaned", {"LegalHold":{"reason":…,"placed_at":n}}; compact: the
// index, then the seconds or the hold's fields.
template <>
struct corvane::core::encoding::Variant<corvane::core::privacy::RetentionPolicy> {
  using T = corvane::core::privacy::RetentionPolicy;
  static constexpr std::string_view name = "RetentionPolicy";
  static constexpr auto& names = T::kNames;
  // Indexes 0 and 3 are units, 1 and 2 wrap the one member named by the pointer, and 4 uses the
  // LegalHold record; the order must match Value.
  static constexpr auto alternatives =
      std::make_tuple(unit(), newtype<&T::Duration::duration>(), newtype<&T::Until::time>(), unit(),
                      fields<T::LegalHold>());
};
extern template struct corvane::core::encoding::VariantCodec<corvane::core::privacy::RetentionPolicy>;
