#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "corvane-core/encoding/record.hpp"
#include "corvane-core/identity/capability.hpp"

namespace corvane::integration::discovery {

// One service instance as discovery knows it. A plain value: copied when
// stored, owned by whoever holds it.
struct DiscoveredAmbrel {
  std::string id;  // the key of every local registry
  std::string name;
  std::vector<core::identity::Capability> capabilities;  // in the order given
  std::optional<std::string> rpc_address;                // "host:port"
  std::optional<std::string> rest_address;               // "host:port"
  std::chrono::system_clock::time_point last_seen{};
  bool healthy = true;

  // Whether any listed capability equals `capability` (named kinds by kind,
  // custom ones by name, byte for byte).
  [[nodiscard]] bool offers(const core::identity::Capability& capability) const;

  friend bool operator==(const DiscoveredAmbrel&, const DiscoveredAmbrel&) = default;
};

// A capability in its text form ("signing", "custom:x"), in JSON and in the
// compact shape alike. The empty text names no capability and is refused.
struct CapabilityTextCodec : core::encoding::WritesJson<CapabilityTextCodec, core::identity::Capability> {
  using T = core::identity::Capability;
  using Text = core::encoding::Codec<std::string>;
  template <core::encoding::JsonSink S>
  static void write(S& s, const T& v) {
    Text::write(s, v.to_string());
  }
  static core::encoding::Decoded<T> read(core::encoding::JsonSource& src) { return from_text(Text::read(src)); }
  static std::size_t size(const T& v) { return Text::size(v.to_string()); }
  static void encode(core::encoding::compact::Writer& w, const T& v) { Text::encode(w, v.to_string()); }
  static core::encoding::Decoded<T> decode(core::encoding::compact::Reader& r) { return from_text(Text::decode(r)); }

 private:
  static core::encoding::Decoded<T> from_text(core::encoding::Decoded<std::string> text);
};

// A list of capabilities, each in its text form.
using CapabilityListCodec = core::encoding::ListCodec<core::identity::Capability, CapabilityTextCodec>;

// The wall clock as whole nanoseconds since the Unix epoch (0 before it).
struct SystemTimeCodec : core::encoding::WritesJson<SystemTimeCodec, std::chrono::system_clock::time_point> {
  using T = std::chrono::system_clock::time_point;
  using U = core::encoding::Codec<std::uint64_t>;
  template <core::encoding::JsonSink S>
  static void write(S& s, const T& v) {
    U::write(s, nanos(v));
  }
  static core::encoding::Decoded<T> read(core::encoding::JsonSource& src) { return from_nanos(U::read(src)); }
  static std::size_t size(const T& v) { return U::size(nanos(v)); }
  static void encode(core::encoding::compact::Writer& w, const T& v) { U::encode(w, nanos(v)); }
  static core::encoding::Decoded<T> decode(core::encoding::compact::Reader& r) { return from_nanos(U::decode(r)); }

 private:
  static std::uint64_t nanos(const T& v);
  static core::encoding::Decoded<T> from_nanos(core::encoding::Decoded<std::uint64_t> n);
};

}  // namespace corvane::integration::discovery

// Nothing in the service writes or reads a record in this form; it is there
// for callers of the library. Capabilities travel in their text forms and
// `last_seen` as nanoseconds since the epoch.
template <>
struct corvane::core::encoding::Record<corvane::integration::discovery::DiscoveredAmbrel> {
  using D = corvane::integration::discovery::DiscoveredAmbrel;
  static constexpr std::string_view name = "DiscoveredAmbrel";
  static constexpr auto fields = std::make_tuple(
      field("id", &D::id), field("name", &D::name),
      field<corvane::integration::discovery::CapabilityListCodec>("capabilities", &D::capabilities),
      field("rpc_address", &D::rpc_address), field("rest_address", &D::rest_address),
      field<corvane::integration::discovery::SystemTimeCodec>("last_seen", &D::last_seen), field("healthy", &D::healthy));
};
