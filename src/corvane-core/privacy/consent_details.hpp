/*
 * Defines the consent record and describes it to the encoding layer. UnitEnum gives the mechanisms
 * their texts, which the stream operator prints too, and Record pairs the names of the fields with
 * the members.
 */
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-core/encoding/enum.hpp"
#include "corvane-core/encoding/record.hpp"
#include "corvane-core/privacy/seconds.hpp"

namespace corvane::core::privacy {

// How consent was obtained.
enum class ConsentMechanism : std::uint8_t { ExplicitOptIn, ImplicitAction, ContractNecessity, LegalObligation };

std::ostream& operator<<(std::ostream& os, ConsentMechanism m);

// The consent record of privacy terms. `purposes` are free texts.
struct ConsentDetails {
  SystemTimeSecs obtained_at;
  // A record made without setting this reads as an explicit opt-in.
  ConsentMechanism mechanism = ConsentMechanism::ExplicitOptIn;
  std::string policy_version;
  std::vector<std::string> purposes;

  // Purposes compare in order, so the same texts arranged differently make two records unequal.
  friend bool operator==(const ConsentDetails&, const ConsentDetails&) = default;
};

// ConsentDetails { obtained_at: SystemTimeSecs(n), mechanism: …, policy_version: "…", purposes: [...] }
std::ostream& operator<<(std::ostream& os, const ConsentDetails& c);

}  // namespace corvane::core::privacy

template <>
struct corvane::core::encoding::UnitEnum<corvane::core::privacy::ConsentMechanism> {
  static constexpr std::string_view name = "ConsentMechanism";
  // Indexed by the enumerator's number, so both orders must match: ContractNecessity is 2 and
  // finds its text at names[2].
  static constexpr std::array<std::string_view, 4> names = {"ExplicitOptIn", "ImplicitAction", "ContractNecessity",
                                                            "LegalObligation"};
};

template <>
struct corvane::core::encoding::Record<corvane::core::privacy::ConsentDetails> {
  using C = corvane::core::privacy::ConsentDetails;
  static constexpr std::string_view name = "ConsentDetails";
  // A member added to the struct stays out of this description until it is listed here.
  static constexpr auto fields =
      std::make_tuple(field("obtained_at", &C::obtained_at), field("mechanism", &C::mechanism),
                      field("policy_version", &C::policy_version), field("purposes", &C::purposes));
};
