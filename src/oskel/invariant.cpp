/*
 * Prints a failed check with its source position to stderr, then aborts the process.
 */
#include "oskel/invariant.hpp"

#include <cstdio>
#include <cstdlib>

namespace oskel {

void invariant_failed(const std::string& message, const char* file, int line) {
  std::fprintf(stderr, "oskel: %s (%s:%d)\n", message.c_str(), file, line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace oskel
