#include "corvane-service/net/answer_memory.hpp"

#include <algorithm>

namespace corvane::service::net {

bool AnswerMemory::try_take(std::size_t bytes) {
  if (!connection_->try_grow(bytes)) return false;
  taken_.fetch_add(bytes);
  return true;
}

void AnswerMemory::return_bytes(std::size_t bytes) {
  std::size_t held = taken_.load();
  std::size_t back = 0;
  do {
    back = std::min(bytes, held);
  } while (!taken_.compare_exchange_weak(held, held - back));
  connection_->shrink(back);
}

bool AnswerMemory::settle(std::size_t bytes) {
  const std::size_t held = taken_.load();
  if (bytes < held) {
    give_back(held - bytes);
    return true;
  }
  return take(bytes - held);
}

}  // namespace corvane::service::net
