/*
 * Collects the names from the first list form the answer has, flat or grouped by domain, and
 * passes them through one sort that also drops duplicates.
 */
#include "corvane-integration/discovery/extract_capabilities.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace corvane::integration::discovery {

namespace {

std::vector<std::string> sorted_unique(std::vector<std::string> v) {
  std::ranges::sort(v);
  // std::unique drops only adjacent equals, hence the sort first: b, a, b becomes a, b, b and then
  // a, b.
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// The pointer refers into `v` and is valid only as long as that is. A member holding JSON null is
// still found.
const nlohmann::json* member(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

}  // namespace

std::vector<std::string> extract_capabilities(const nlohmann::json& document) {
  const nlohmann::json* result = member(document, "result");
  const nlohmann::json& v = result != nullptr ? *result : document;
  const nlohmann::json* m = member(v, "methods");
  if (m == nullptr) m = member(v, "capabilities");
  // An empty array ends here with an empty result; a non-array falls through to "domains".
  if (m != nullptr && m->is_array()) {
    std::vector<std::string> out;
    for (const auto& e : *m) {
      if (e.is_string()) out.push_back(e.get<std::string>());
    }
    return sorted_unique(std::move(out));
  }
  if (const nlohmann::json* domains = member(v, "domains"); domains != nullptr && domains->is_object()) {
    std::vector<std::string> out;
    for (const auto& [key, list] : domains->items()) {
      if (!list.is_array()) continue;
      for (const auto& e : list) {
        // {"domains": {"a": ["x", 1]}} gives "a.x"; the number is skipped.
        if (e.is_string()) out.push_back(key + "." + e.get<std::string>());
      }
    }
    return sorted_unique(std::move(out));
  }
  return {};
}

}  // namespace corvane::integration::discovery
