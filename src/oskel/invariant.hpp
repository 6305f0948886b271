#pragma once

// Fatal checks of the engine's in-memory invariants. A broken invariant means
// a bug in the engine itself, never bad input: bytes read from the file are
// answered with error values instead.

#include <string>

namespace oskel {

[[noreturn]] void invariant_failed(const std::string& message, const char* file, int line);

}  // namespace oskel

#define OSKEL_ASSERT(cond)                                                        \
  do {                                                                            \
    if (!(cond)) ::oskel::invariant_failed("assertion failed: " #cond, __FILE__, __LINE__); \
  } while (false)

#define OSKEL_ASSERT_MSG(cond, message)                                           \
  do {                                                                            \
    if (!(cond)) ::oskel::invariant_failed((message), __FILE__, __LINE__);        \
  } while (false)

#define OSKEL_ASSERT_EQ(a, b)                                                     \
  do {                                                                            \
    const auto oskel_lhs_ = (a);                                                  \
    const auto oskel_rhs_ = (b);                                                  \
    if (!(oskel_lhs_ == oskel_rhs_))                                              \
      ::oskel::invariant_failed("assertion `left == right` failed: " #a " == " #b \
                                    " (left: " + std::to_string(oskel_lhs_) +     \
                                    ", right: " + std::to_string(oskel_rhs_) + ")", \
                                __FILE__, __LINE__);                              \
  } while (false)
