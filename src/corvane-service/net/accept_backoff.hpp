#pragma once

#include <chrono>

namespace corvane::service::net {

// The pause after a failed accept: 50 ms, doubling after each further
// failure up to 1 s, back to 50 ms after a success. A listener that keeps
// failing (out of descriptors, say) must not spin.
class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{50};
  static constexpr std::chrono::milliseconds kMax{1000};

  // The pause to take after this failure.
  std::chrono::milliseconds failed() {
    const auto pause = next_;
    next_ = std::min(next_ * 2, kMax);
    return pause;
  }
  void succeeded() { next_ = kFirst; }

 private:
  std::chrono::milliseconds next_ = kFirst;
};

}  // namespace corvane::service::net
