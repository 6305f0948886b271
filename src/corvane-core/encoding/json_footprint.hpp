#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "corvane-core/encoding/decode_error.hpp"

namespace corvane::core::encoding {

class HeapTally;
class TextSource;

// The heap memory a JSON value tree holds, as the allocator counts it: its
// containers, their element storage, object members and the text of long
// strings and keys. A value's own slot is counted by its parent.
[[nodiscard]] std::size_t json_footprint(const nlohmann::json& value);

// The least a JSON value tree equal to `value` holds, however it was made:
// json_footprint() with each array's storage at its length rather than its
// capacity (and a binary value, which no text reads back as one, as
// nothing). A tree parsed from the value's text (measure_json) never holds
// less.
[[nodiscard]] std::size_t json_floor(const nlohmann::json& value);

// The most the heap holds at once while `text` is parsed into a JSON value
// tree (parse_json): the tree as it is built, an array's old and new
// storage at once while it grows, and the reader's own scratch. Never less
// than json_footprint() of the parsed value, which is held at the end. Found
// without building anything: one pass over the text, holding a bounded
// scratch. It may be many times the text's size (`[[],[],…]`). Text that
// does not parse counts what is held up to its fault, which is as far as a
// parser builds, and the error it answers.
[[nodiscard]] std::size_t parsed_json_footprint(std::string_view text);

// What building the JSON value at the cursor of a counting source makes and
// frees, told to `heap` in the order the reader does (codec measures of
// free-form values). The reader's scratch is the caller's to count (the
// source's scratch_footprint() and passing_footprint()). Fails where reading
// the value would, having counted what was built up to there.
[[nodiscard]] Decoded<void> measure_json(TextSource& src, HeapTally& heap);

}  // namespace corvane::core::encoding
