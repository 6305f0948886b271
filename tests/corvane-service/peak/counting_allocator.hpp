#pragma once

// What the process holds from the global operator new, counted by the
// replacement operators of counting_allocator.cpp: every form of new and
// delete (sized, aligned, nothrow, arrays) adds or takes away what its block
// holds. Safe from any thread; nothing here allocates.

#include <cstddef>

namespace corvane::service::peak {

// Bytes held now from operator new.
[[nodiscard]] std::size_t allocator_held() noexcept;

// The most allocator_held() has been since the last reset.
[[nodiscard]] std::size_t allocator_peak() noexcept;

// Starts the peak afresh from what is held now.
void reset_allocator_peak() noexcept;

}  // namespace corvane::service::peak
