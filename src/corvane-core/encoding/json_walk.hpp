#pragma once

#include <boost/container/small_vector.hpp>
#include <nlohmann/json.hpp>

namespace corvane::core::encoding {

// Visits every value of `root`, containers before what they hold, in the
// order its text gives them: visit(value) for each value, and key(name)
// for each member's name just before its value. The walk keeps one entry
// for each level of nesting it is inside, however many elements a level
// holds, so that a wide array costs it nothing and a value up to 32 levels
// deep allocates nothing; it never recurses.
template <class Visit, class Key>
void walk_json(const nlohmann::json& root, Visit&& visit, Key&& key) {
  using Members = nlohmann::json::object_t::const_iterator;
  // A container the walk is inside, with what it has yet to visit.
  struct Open {
    const nlohmann::json* next;  // an array's elements
    const nlohmann::json* end;
    Members member;  // an object's members
    Members members_end;
  };
  boost::container::small_vector<Open, 32> open;
  const nlohmann::json* v = &root;
  while (v != nullptr) {
    visit(*v);
    if (v->is_array()) {
      const auto& items = v->get_ref<const nlohmann::json::array_t&>();
      open.push_back({items.data(), items.data() + items.size(), Members(), Members()});
    } else if (v->is_object()) {
      const auto& members = v->get_ref<const nlohmann::json::object_t&>();
      open.push_back({nullptr, nullptr, members.begin(), members.end()});
    }
    // The next value: the next element or member of the innermost
    // container that has one left.
    v = nullptr;
    while (v == nullptr && !open.empty()) {
      Open& o = open.back();
      if (o.next != o.end) {
        v = o.next++;
      } else if (o.member != o.members_end) {
        key(o.member->first);
        v = &o.member->second;
        ++o.member;
      } else {
        open.pop_back();
      }
    }
  }
}

}  // namespace corvane::core::encoding
