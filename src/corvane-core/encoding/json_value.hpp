#pragma once

// The in-memory JSON value as the codec templates name it. Headers see only
// the declaration of nlohmann::json; its full definition (a large header) is
// included by the sources that build or take apart JSON values.
//
// JsonValue<T> is nlohmann::json, named through a template parameter so that
// a codec template may return it while the type is still incomplete: the
// definition is needed only where a to_value is instantiated.

#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace corvane::core::encoding {

template <class...>
struct JsonValueOf {
  using type = nlohmann::json;
};

template <class... T>
using JsonValue = typename JsonValueOf<T...>::type;

// A free-form JSON value behind a shared count: copies share one value,
// which never changes once made (a value given once and carried by many
// braids, such as a pipeline's agent, is held once between them). It is
// made from anything a JSON value is made from, and reads as that value;
// a new value is assigned whole. A default-made one is null. The last copy
// to go takes the value apart one element at a time (drop_json).
class SharedJson {
 public:
  SharedJson() noexcept = default;
  SharedJson(nlohmann::json v);  // NOLINT(google-explicit-constructor): a JSON value is a SharedJson
  template <class V>
    requires(!std::is_same_v<std::remove_cvref_t<V>, SharedJson> &&
             !std::is_same_v<std::remove_cvref_t<V>, JsonValue<V>> && std::is_constructible_v<JsonValue<V>, V &&>)
  SharedJson(V&& v)  // NOLINT(google-explicit-constructor): so is anything a JSON value is made from
      : SharedJson(JsonValue<V>(std::forward<V>(v))) {}

  [[nodiscard]] const nlohmann::json& value() const noexcept;
  operator const nlohmann::json&() const noexcept { return value(); }  // NOLINT(google-explicit-constructor)
  // How many copies share the value now (0 for a default-made null, which
  // holds no block; a figure other threads may change as soon as it is read).
  [[nodiscard]] long holders() const noexcept { return value_.use_count(); }

  friend bool operator==(const SharedJson& a, const SharedJson& b);
  // Compared with a JSON value, or anything one is made from, as a JSON
  // value is.
  template <class V>
    requires(!std::is_same_v<V, SharedJson>)
  friend bool operator==(const SharedJson& a, const V& b) {
    return a.value() == b;
  }

 private:
  std::shared_ptr<const nlohmann::json> value_;
};

// Free-form JSON values by key, as records carry them. It is the standard
// map, of values that copies of the map share; its special members and
// comparison are compiled once in json_map.cpp, so a record holding one can
// be copied, compared and destroyed where the JSON value type is only
// declared. Reading or changing the values needs <nlohmann/json.hpp>.
struct JsonMap : std::map<std::string, SharedJson> {
  using Base = std::map<std::string, SharedJson>;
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
