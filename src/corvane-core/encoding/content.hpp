#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvane::core::encoding {

// A whole JSON value held in memory while a reader looks at it more than once
// (untagged and internally tagged enumerations) or walks an in-memory JSON
// value. Unlike the JSON value type it keeps object members in the order they
// came, duplicates included, so the record readers can still see them.
struct ContentMember;

struct Content {
  using Seq = std::vector<Content>;
  // Members as (first = key, second = value); a named struct rather than
  // std::pair so the recursive type stays incomplete-safe on every compiler.
  using Map = std::vector<ContentMember>;
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Seq, Map> value;

  [[nodiscard]] bool is_null() const noexcept { return value.index() == 0; }
  [[nodiscard]] const Seq* seq() const noexcept { return std::get_if<Seq>(&value); }
  [[nodiscard]] const Map* map() const noexcept { return std::get_if<Map>(&value); }
  [[nodiscard]] const std::string* str() const noexcept { return std::get_if<std::string>(&value); }

  // The found-text of this value in the type and value messages.
  [[nodiscard]] std::string describe() const;

  // Converts an in-memory JSON value, keeping its (key-sorted) member order.
  [[nodiscard]] static Content from_value(const nlohmann::json& v);
};

struct ContentMember {
  ContentMember(std::string k, Content v) : first(std::move(k)), second(std::move(v)) {}
  std::string first;
  Content second;
};

}  // namespace corvane::core::encoding
