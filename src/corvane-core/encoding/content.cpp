/*
 * Builds a Content tree from a JSON library value and words a single node for error messages.
 * from_value() recurses through arrays and objects and copies every key and string, so the tree
 * does not depend on its source afterwards. describe() does not descend: a list or map gets a
 * fixed text whatever it holds.
 */
#include "corvane-core/encoding/content.hpp"

#include <nlohmann/json.hpp>

#include "corvane-core/encoding/messages.hpp"

namespace corvane::core::encoding {

std::string Content::describe() const {
  struct Describe {
    std::string operator()(std::monostate) const { return std::string(messages::kFoundNull); }
    std::string operator()(bool b) const { return messages::found_bool(b); }
    std::string operator()(std::uint64_t u) const { return messages::found_unsigned(u); }
    std::string operator()(std::int64_t i) const { return messages::found_signed(i); }
    std::string operator()(double d) const { return messages::found_float(d); }
    std::string operator()(const std::string& s) const { return messages::found_string(s); }
    std::string operator()(const Seq&) const { return std::string(messages::kFoundSequence); }
    std::string operator()(const Map&) const { return std::string(messages::kFoundMap); }
  };
  return std::visit(Describe{}, value);
}

Content Content::from_value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      return {};
    case T::boolean:
      return {v.get<bool>()};
    case T::number_unsigned:
      return {v.get<std::uint64_t>()};
    case T::number_integer: {
      const auto i = v.get<std::int64_t>();
      // Non-negative integers are stored unsigned whichever way the library held them, so a signed
      // alternative made here is negative. ContentSource::read_unsigned() refuses the signed
      // alternative without looking at its sign.
      if (i >= 0) return {static_cast<std::uint64_t>(i)};
      return {i};
    }
    case T::number_float:
      return {v.get<double>()};
    case T::string:
      return {v.get<std::string>()};
    // Binary data has no JSON counterpart, so its bytes are dropped and an empty list stands in.
    case T::binary:
      return {Seq{}};
    case T::array: {
      Seq seq;
      seq.reserve(v.size());
      for (const auto& e : v) seq.push_back(from_value(e));
      return {std::move(seq)};
    }
    case T::object: {
      Map map;
      map.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) map.emplace_back(it.key(), from_value(it.value()));
      return {std::move(map)};
    }
  }
  return {};
}

}  // namespace corvane::core::encoding
