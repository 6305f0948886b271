#pragma once

// The in-memory JSON value as the codec templates name it. Headers see only
// the declaration of nlohmann::json; its full definition (a large header) is
// included by the sources that build or take apart JSON values.
//
// JsonValue<T> is nlohmann::json, named through a template parameter so that
// a codec template may return it while the type is still incomplete: the
// definition is needed only where a to_value is instantiated.

#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace corvane::core::encoding {

template <class...>
struct JsonValueOf {
  using type = nlohmann::json;
};

template <class... T>
using JsonValue = typename JsonValueOf<T...>::type;

// Free-form JSON values by key, as records carry them. It is the standard
// map; its special members and comparison are compiled once in json_map.cpp,
// so a record holding one can be copied, compared and destroyed where the
// JSON value type is only declared. Reading or changing the values needs
// <nlohmann/json.hpp>.
struct JsonMap : std::map<std::string, nlohmann::json> {
  using Base = std::map<std::string, nlohmann::json>;
  using Base::Base;

  JsonMap() noexcept;
  JsonMap(Base members) noexcept;  // NOLINT(google-explicit-constructor): a map is a JsonMap
  JsonMap(const JsonMap& other);
  JsonMap(JsonMap&& other) noexcept;
  JsonMap& operator=(const JsonMap& other);
  JsonMap& operator=(JsonMap&& other) noexcept;
  ~JsonMap();

  friend bool operator==(const JsonMap& a, const JsonMap& b);
};

}  // namespace corvane::core::encoding
