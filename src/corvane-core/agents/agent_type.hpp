#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "corvane-core/encoding/enum.hpp"
#include "corvane-core/encoding/record.hpp"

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

// The JSON shape of an agent type: internally tagged, the kind's name under
// "type" beside the kind's own fields.
struct AgentTypeJson {
  static constexpr std::string_view kTagKey = "type";
  AgentType::Value value;

  [[nodiscard]] static AgentTypeJson from(const AgentType& t) { return AgentTypeJson{t.value}; }
  [[nodiscard]] AgentType into() && { return AgentType{std::move(value)}; }
};

// The compact shape of an agent type: the kind's variant index, then its
// fields in order.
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

// JSON only: the mirror describes itself through its tag.
template <>
struct Codec<agents::AgentTypeJson> {
  static void write_text(JsonTextWriter& w, const agents::AgentTypeJson& v);
  static nlohmann::json to_value(const agents::AgentTypeJson& v);
  static Decoded<agents::AgentTypeJson> read(JsonSource& src);
};

// Compact only.
template <>
struct Codec<agents::AgentTypeBin> {
  static std::size_t size(const agents::AgentTypeBin& v);
  static void encode(compact::Writer& w, const agents::AgentTypeBin& v);
  static Decoded<agents::AgentTypeBin> decode(compact::Reader& r);
};

// Each shape through its mirror.
template <>
struct Codec<agents::AgentType> {
  using T = agents::AgentType;
  static void write_text(JsonTextWriter& w, const T& v) {
    Codec<agents::AgentTypeJson>::write_text(w, agents::AgentTypeJson::from(v));
  }
  static nlohmann::json to_value(const T& v) {
    return Codec<agents::AgentTypeJson>::to_value(agents::AgentTypeJson::from(v));
  }
  static Decoded<T> read(JsonSource& src) {
    auto m = Codec<agents::AgentTypeJson>::read(src);
    if (!m) return tl::unexpected(m.error());
    return std::move(*m).into();
  }
  static std::size_t size(const T& v) { return Codec<agents::AgentTypeBin>::size(agents::AgentTypeBin::from(v)); }
  static void encode(compact::Writer& w, const T& v) {
    Codec<agents::AgentTypeBin>::encode(w, agents::AgentTypeBin::from(v));
  }
  static Decoded<T> decode(compact::Reader& r) {
    auto m = Codec<agents::AgentTypeBin>::decode(r);
    if (!m) return tl::unexpected(m.error());
    return std::move(*m).into();
  }
};

}  // namespace corvane::core::encoding
