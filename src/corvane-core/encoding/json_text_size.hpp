#pragma once

// The length of the JSON text the text writer (json_text_writer.hpp) writes
// for a value, found without writing it: what a front end keeps room for
// before it does work whose answer must not be refused afterwards.

#include <cstddef>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvane::core::encoding {

// Bytes JsonTextWriter::string(s) writes: the quotes and every byte, escaped
// by the writer's rules.
[[nodiscard]] std::size_t json_string_text_size(std::string_view s) noexcept;

// Bytes JsonTextWriter::value(v) writes. Allocates nothing.
[[nodiscard]] std::size_t json_text_size(const nlohmann::json& v);

}  // namespace corvane::core::encoding
