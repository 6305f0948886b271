#pragma once

// What the readers that look at a value twice (untagged and internally
// tagged enumerations, struct variants given as arrays) hold for the neutral
// buffer they capture it into, counted from the text without building it
// (the codecs' measure_text).

#include <cstddef>

#include "corvane-core/encoding/content.hpp"
#include "corvane-core/encoding/decode_error.hpp"
#include "corvane-core/encoding/heap_tally.hpp"
#include "corvane-core/memory/heap_size.hpp"

namespace corvane::core::encoding {

class TextSource;

// What capturing the value at a counting source's cursor into the neutral
// buffer (capture() of a text) makes and frees, told to `heap` in the order
// the reader does. Answers what a copy of that buffer holds (the copy's
// lists at their size, where the capture's grew), which a reader holds
// beside it for the members it keeps. Fails where capture() would.
[[nodiscard]] Decoded<std::size_t> measure_content(TextSource& src, HeapTally& heap);

// A member of a captured object, copied: its key and what its value's copy
// holds.
[[nodiscard]] constexpr std::size_t copied_member(std::size_t key_length, std::size_t value_copy) noexcept {
  return memory::heap::exact_text(key_length) + value_copy;
}

}  // namespace corvane::core::encoding
