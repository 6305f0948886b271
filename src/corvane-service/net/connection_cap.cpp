/*
 * Works out how many connections a listener may hold, from descriptors and from memory, and hands
 * out slots against such a limit through a shared atomic count.
 */
#include "corvane-service/net/connection_cap.hpp"

#include <algorithm>

#include <sys/resource.h>

namespace corvane::service::net {

std::size_t listener_connection_cap() {
  constexpr std::size_t kMin = 8;
  constexpr std::size_t kMax = 65'536;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMax;
  const auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
  // Also keeps the unsigned subtraction below from wrapping. A limit of 1024 gives (1024 - 64) / 3
  // = 320.
  if (descriptors <= kReservedDescriptors) return kMin;
  return std::clamp((descriptors - kReservedDescriptors) / kListenerShares, kMin, kMax);
}

std::size_t memory_connection_cap(std::size_t budget, std::size_t outside) {
  constexpr std::size_t kMin = 8;
  return std::max(kMin, budget / kListenerShares / std::max<std::size_t>(outside, 1));
}

std::optional<ConnectionCap::Slot> ConnectionCap::try_take() {
  std::size_t open = count_->load();
  do {
    // A failed exchange reloads `open`, so the limit is checked again before each attempt.
    if (open >= limit_) return std::nullopt;
  } while (!count_->compare_exchange_weak(open, open + 1));
  refusing_.store(false);
  return Slot(count_);
}

}  // namespace corvane::service::net
