/*
 * Converts a caller's relative wait to and from clock types and normalises it once decoded. The
 * instantiations at the end pair with the header's extern declarations.
 */
#include "corvane-service/rpc/envelope.hpp"

#include "corvane-core/encoding/variant_codec.hpp"

namespace corvane::service::rpc {

namespace {
constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
}

RelativeDeadline RelativeDeadline::from(std::chrono::nanoseconds d) {
  // A negative count cast to unsigned would become a huge wait, so it yields zero.
  if (d.count() <= 0) return {};
  const auto n = static_cast<std::uint64_t>(d.count());
  return {n / kNanosPerSecond, static_cast<std::uint32_t>(n % kNanosPerSecond)};
}

std::chrono::steady_clock::time_point RelativeDeadline::after(std::chrono::steady_clock::time_point now) const {
  using Clock = std::chrono::steady_clock;
  // The headroom the clock has left after `now`, in whole seconds.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
  // room is cut to whole seconds, so nonzero nanos cost one of them: with room 10 and nanos 1, 9
  // seconds are added but 10 give the maximum.
  if (room <= 0 || seconds > static_cast<std::uint64_t>(room) - (nanos > 0 ? 1 : 0)) {
    return Clock::time_point::max();
  }
  return now + std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(static_cast<std::int64_t>(seconds))) +
         std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nanos));
}

}  // namespace corvane::service::rpc

namespace corvane::core::encoding {

Decoded<void> Record<service::rpc::RelativeDeadline>::settle(service::rpc::RelativeDeadline& v) {
  constexpr std::uint32_t kPerSecond = 1'000'000'000;
  // 3 seconds and 2,500,000,000 nanos settle to 5 seconds and 500,000,000.
  const std::uint64_t carry = v.nanos / kPerSecond;
  if (v.seconds > UINT64_MAX - carry) return fail("overflow deserializing Duration");
  v.seconds += carry;
  v.nanos %= kPerSecond;
  return {};
}

template struct VariantCodec<service::rpc::ClientMessage>;
template struct VariantCodec<service::rpc::ResponseOutcome>;

}  // namespace corvane::core::encoding
