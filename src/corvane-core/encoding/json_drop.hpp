#pragma once

// Taking a JSON value tree apart without a list of its elements.
//
// The JSON library's own destructor never recurses: it first moves every
// element of a container it drops into a list of its own, and the
// elements of each container it meets there after them. Dropping a wide
// array or a deep tree thus allocates a list as large as the array's own
// storage (and more for the arrays beneath it) that no memory budget sees,
// just as the memory the tree held is about to be given back.

#include <nlohmann/json_fwd.hpp>

namespace corvane::core::encoding {

// Empties `value` element by element, the last element of the deepest
// container first, and leaves it null: each element is dropped once it holds
// nothing itself. Nothing is allocated but a list of the containers on the
// way down (as long as the tree is deep). Safe on any value.
void drop_json(nlohmann::json& value) noexcept;

}  // namespace corvane::core::encoding
