/*
 * Formats a request's trace id and deadline as text for its info-level span, reading the system
 * clock as the span opens so that a relative deadline shows as an absolute instant.
 */
#include "corvane-service/rpc/request_span.hpp"

#include <ctime>
#include <iterator>

#include <fmt/format.h>

namespace corvane::service::rpc {

std::string trace_id_text(const std::array<std::uint8_t, 16>& id) {
  std::string out;
  out.reserve(32);
  // The array holds the least significant byte first, so it is walked backwards: id[15] gives the
  // first two digits.
  for (auto it = id.rbegin(); it != id.rend(); ++it) fmt::format_to(std::back_inserter(out), "{:02x}", *it);
  return out;
}

std::string deadline_text(const RelativeDeadline& deadline, std::chrono::system_clock::time_point now) {
  constexpr std::uint64_t kLastSecond = 253402300799;  // 9999-12-31T23:59:59Z
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const auto now_seconds = static_cast<std::uint64_t>(since_epoch < 0 ? 0 : since_epoch / 1'000'000'000);
  std::uint64_t nanos = static_cast<std::uint64_t>(since_epoch < 0 ? 0 : since_epoch % 1'000'000'000) + deadline.nanos;
  // Carries whole seconds out of the summed fractions: 0.7 s and 0.6 s give one more second and
  // 300000000 nanoseconds.
  std::uint64_t seconds = now_seconds + nanos / 1'000'000'000;
  nanos %= 1'000'000'000;
  // The deadline is tested alone first, since a huge one could wrap the unsigned sum and slip
  // under the limit.
  if (deadline.seconds > kLastSecond || seconds + deadline.seconds > kLastSecond) {
    seconds = kLastSecond;
    nanos = 999'999'999;
  } else {
    seconds += deadline.seconds;
  }
  const auto whole = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&whole, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, nanos);
}

core::trace::Span open_request_span(const RequestContext& context) {
  using core::trace::Level;
  // Checked first so that a disabled level costs no formatting.
  if (!core::trace::enabled(Level::info)) return {};
  return core::trace::Span::open(Level::info, kRpcTarget, "RPC",
                                 {{"rpc.trace_id", trace_id_text(context.trace.trace_id)},
                                  {"rpc.deadline", deadline_text(context.deadline, std::chrono::system_clock::now())},
                                  {"otel.kind", "server"},
                                  {"otel.name", std::nullopt}});
}

}  // namespace corvane::service::rpc
