#include "corvane-integration/discovery/discovered_ambrel.hpp"

#include <algorithm>
#include <limits>

namespace corvane::integration::discovery {

bool DiscoveredAmbrel::offers(const core::identity::Capability& capability) const {
  return std::ranges::find(capabilities, capability) != capabilities.end();
}

namespace enc = core::encoding;

enc::Decoded<core::identity::Capability> CapabilityTextCodec::from_text(enc::Decoded<std::string> text) {
  if (!text) return tl::unexpected(std::move(text.error()));
  auto capability = core::identity::Capability::from_string(*text);
  if (!capability) return enc::fail("invalid capability: the empty text names none");
  return std::move(*capability);
}

enc::Decoded<CapabilityListCodec::T> CapabilityListCodec::read(enc::JsonSource& src) {
  if (auto ok = src.begin_array(); !ok) return tl::unexpected(ok.error());
  T out;
  while (true) {
    auto more = src.next_element();
    if (!more) return tl::unexpected(more.error());
    if (!*more) break;
    auto e = Inner::read(src);
    if (!e) return tl::unexpected(e.error());
    out.push_back(std::move(*e));
  }
  if (auto ok = src.end_array(); !ok) return tl::unexpected(ok.error());
  return out;
}

std::size_t CapabilityListCodec::size(const T& v) {
  std::size_t n = enc::compact::varint_size(v.size());
  for (const auto& e : v) n += Inner::size(e);
  return n;
}

void CapabilityListCodec::encode(enc::compact::Writer& w, const T& v) {
  w.varint(v.size());
  for (const auto& e : v) Inner::encode(w, e);
}

enc::Decoded<CapabilityListCodec::T> CapabilityListCodec::decode(enc::compact::Reader& r) {
  auto count = r.count();
  if (!count) return tl::unexpected(std::move(count.error()));
  T out;
  out.reserve(enc::compact::Reader::reserve_for(*count, sizeof(core::identity::Capability)));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto e = Inner::decode(r);
    if (!e) return tl::unexpected(std::move(e.error()));
    out.push_back(std::move(*e));
  }
  return out;
}

std::uint64_t SystemTimeCodec::nanos(const T& v) {
  const auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(v.time_since_epoch()).count();
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

enc::Decoded<SystemTimeCodec::T> SystemTimeCodec::from_nanos(enc::Decoded<std::uint64_t> n) {
  if (!n) return tl::unexpected(std::move(n.error()));
  // The clock counts nanoseconds in a signed 64-bit number: a later time is
  // cut to the latest one it can hold.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto clamped = static_cast<std::int64_t>(*n < kMax ? *n : kMax);
  return T(std::chrono::duration_cast<T::duration>(std::chrono::nanoseconds(clamped)));
}

}  // namespace corvane::integration::discovery
