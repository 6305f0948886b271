#include "corvane-service/net/answer_memory.hpp"

#include <algorithm>

namespace corvane::service::net {

std::size_t AnswerMemory::taken() const {
  std::lock_guard lock(mu_);
  return taken_;
}

bool AnswerMemory::try_take(std::size_t bytes) {
  std::lock_guard lock(mu_);
  if (bytes > ahead_) {
    // Once the answer is large, a step ahead when the budget has it; else
    // just what is asked (a small answer draws no more than it holds).
    const std::size_t shortfall = bytes - ahead_;
    if (taken_ >= kStep && connection_->try_grow(shortfall + kStep)) {
      ahead_ += shortfall + kStep;
    } else if (connection_->try_grow(shortfall)) {
      ahead_ += shortfall;
    } else {
      return false;
    }
  }
  ahead_ -= bytes;
  taken_ += bytes;
  return true;
}

void AnswerMemory::return_bytes(std::size_t bytes) {
  std::lock_guard lock(mu_);
  const std::size_t back = std::min(bytes, taken_);
  taken_ -= back;
  ahead_ += back;
  // What is drawn ahead stays within two steps.
  if (ahead_ > 2 * kStep) {
    connection_->shrink(ahead_ - kStep);
    ahead_ = kStep;
  }
}

void AnswerMemory::keep() {
  std::lock_guard lock(mu_);
  connection_->shrink(ahead_);
  ahead_ = 0;
  taken_ = 0;
}

bool AnswerMemory::settle(std::size_t bytes) {
  const std::size_t held = taken();
  if (bytes < held) {
    give_back(held - bytes);
    return true;
  }
  return take(bytes - held);
}

}  // namespace corvane::service::net
