#pragma once

#include <memory>
#include <string_view>

#include "corvane-core/types/content_hash.hpp"

namespace corvane::factory {

// A running SHA-256: pieces fed one after another hash exactly like their
// concatenation, without a joined copy ever being made.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::string_view bytes);
  // "sha256:" and the 64 lower-case hex digits of the digest of everything
  // fed so far. The stream may not be fed afterwards.
  [[nodiscard]] core::types::ContentHash finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace corvane::factory
