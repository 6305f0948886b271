/*
 * Matches a record against a capability, and converts decoded text to capabilities and times to
 * and from nanosecond counts. Both decoding steps pass an earlier failure through unchanged before
 * they convert anything.
 */
#include "corvane-integration/discovery/discovered_ambrel.hpp"

#include <algorithm>
#include <limits>

namespace corvane::integration::discovery {

bool DiscoveredAmbrel::offers(const core::identity::Capability& capability) const {
  // Compares whole values, so a record with no capabilities offers nothing.
  return std::ranges::find(capabilities, capability) != capabilities.end();
}

namespace enc = core::encoding;

enc::Decoded<core::identity::Capability> CapabilityTextCodec::from_text(enc::Decoded<std::string> text) {
  if (!text) return tl::unexpected(std::move(text.error()));
  auto capability = core::identity::Capability::from_string(*text);
  if (!capability) return enc::fail("invalid capability: the empty text names none");
  return std::move(*capability);
}

std::uint64_t SystemTimeCodec::nanos(const T& v) {
  const auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(v.time_since_epoch()).count();
  // The unsigned result cannot hold a time before the epoch: -5 becomes 0 and reads back as the
  // epoch itself.
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

enc::Decoded<SystemTimeCodec::T> SystemTimeCodec::from_nanos(enc::Decoded<std::uint64_t> n) {
  if (!n) return tl::unexpected(std::move(n.error()));
  // The clock counts nanoseconds in a signed 64-bit number: a later time is
  // cut to the latest one it can hold.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The limit is applied before the signed cast, as 2^63 would otherwise become a negative count
  // and so a time before the epoch.
  const auto clamped = static_cast<std::int64_t>(*n < kMax ? *n : kMax);
  return T(std::chrono::duration_cast<T::duration>(std::chrono::nanoseconds(clamped)));
}

}  // namespace corvane::integration::discovery
