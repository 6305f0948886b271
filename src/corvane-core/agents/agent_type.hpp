#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "corvane-core/encoding/record.hpp"
#include "corvane-core/encoding/variant.hpp"

namespace corvane::core::agents {

// What kind of agent an Agent is. The alternative's position is its variant
// index in the compact shape.
struct AgentType {
  struct Person {
    std::optional<std::string> name;
    friend bool operator==(const Person&, const Person&) = default;
  };
  struct Organization {
    std::string name;
    std::string domain;
    friend bool operator==(const Organization&, const Organization&) = default;
  };
  struct SoftwareAgent {
    std::string name;
    std::optional<std::string> version;
    friend bool operator==(const SoftwareAgent&, const SoftwareAgent&) = default;
  };
  struct Device {
    std::string device_id;
    std::optional<std::string> model;
    friend bool operator==(const Device&, const Device&) = default;
  };
  using Value = std::variant<Person, Organization, SoftwareAgent, Device>;

  static constexpr std::array<std::string_view, 4> kNames = {"Person", "Organization", "SoftwareAgent", "Device"};

  Value value;

  friend bool operator==(const AgentType&, const AgentType&) = default;
};

// The two shapes of an agent type, as copies of its value; the codec of
// AgentType writes and reads both without them.
// JSON: internally tagged, the kind's name under "type" beside the kind's own
// fields.
struct AgentTypeJson {
  static constexpr std::string_view kTagKey = "type";
  AgentType::Value value;

  [[nodiscard]] static AgentTypeJson from(const AgentType& t) { return AgentTypeJson{t.value}; }
  [[nodiscard]] AgentType into() && { return AgentType{std::move(value)}; }
};

// Compact: the kind's variant index, then its fields in order.
struct AgentTypeBin {
  AgentType::Value value;

  [[nodiscard]] static AgentTypeBin from(const AgentType& t) { return AgentTypeBin{t.value}; }
  [[nodiscard]] AgentType into() && { return AgentType{std::move(value)}; }
};

}  // namespace corvane::core::agents

namespace corvane::core::encoding {

template <>
struct Record<agents::AgentType::Person> {
  using V = agents::AgentType::Person;
  static constexpr std::string_view name = "Person";
  static constexpr std::string_view expecting = "struct variant AgentTypeJson::Person";
  static constexpr auto fields = std::make_tuple(field("name", &V::name));
};
template <>
struct Record<agents::AgentType::Organization> {
  using V = agents::AgentType::Organization;
  static constexpr std::string_view name = "Organization";
  static constexpr std::string_view expecting = "struct variant AgentTypeJson::Organization";
  static constexpr auto fields = std::make_tuple(field("name", &V::name), field("domain", &V::domain));
};
template <>
struct Record<agents::AgentType::SoftwareAgent> {
  using V = agents::AgentType::SoftwareAgent;
  static constexpr std::string_view name = "SoftwareAgent";
  static constexpr std::string_view expecting = "struct variant AgentTypeJson::SoftwareAgent";
  static constexpr auto fields = std::make_tuple(field("name", &V::name), field("version", &V::version));
};
template <>
struct Record<agents::AgentType::Device> {
  using V = agents::AgentType::Device;
  static constexpr std::string_view name = "Device";
  static constexpr std::string_view expecting = "struct variant AgentTypeJson::Device";
  static constexpr auto fields = std::make_tuple(field("device_id", &V::device_id), field("model", &V::model));
};

// JSON: internally tagged by "type" ({"type":"Organization","name":…,
// "domain":…} or ["Organization",…]); compact: the index, then the fields.
template <>
struct Variant<agents::AgentType> {
  using T = agents::AgentType;
  static constexpr std::string_view name = "AgentTypeJson";
  static constexpr auto& names = T::kNames;
  static constexpr Tagging tagging = Tagging::Internal;
  static constexpr std::string_view tag = agents::AgentTypeJson::kTagKey;
  static constexpr auto alternatives = std::make_tuple(fields<T::Person>(), fields<T::Organization>(),
                                                       fields<T::SoftwareAgent>(), fields<T::Device>());
};
extern template struct VariantCodec<agents::AgentType>;

}  // namespace corvane::core::encoding
