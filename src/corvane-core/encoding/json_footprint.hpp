#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvane::core::encoding {

// The heap memory a JSON value tree holds, as the allocator counts it: its
// containers, their element storage, object members and the text of long
// strings and keys. A value's own slot is counted by its parent.
[[nodiscard]] std::size_t json_footprint(const nlohmann::json& value);

// The heap memory parsing `text` would build, found without building it
// (one pass over the text, holding one token at a time): it may be many
// times the text's size (`[[],[],…]`). Text that does not parse counts
// what it holds up to its fault, which is as far as a parser builds. Never
// less than json_footprint() of the parsed value (element storage counted
// at the most a growing array holds, twice its elements).
[[nodiscard]] std::size_t parsed_json_footprint(std::string_view text);

}  // namespace corvane::core::encoding
