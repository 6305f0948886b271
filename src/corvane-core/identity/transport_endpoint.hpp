#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "corvane-core/encoding/api.hpp"
#include "corvane-core/encoding/variant.hpp"

namespace corvane::core::identity {

// The address of an ambrel as the family passes it around. No field is
// checked for form; any text, the empty text too, is kept as given.
//
// JSON: one object whose member "transport" names the variant ("uds", "tcp",
// "mesh_relay") beside one member per field. Readers take the members in any
// order and ignore members of other names; they also take an array of the tag
// followed by the fields in order.
struct TransportEndpoint {
  // A local socket.
  struct Uds {
    std::string path;
    friend bool operator==(const Uds&, const Uds&) = default;
  };
  // A TCP host name or IP address and port.
  struct Tcp {
    std::string host;
    std::uint16_t port = 0;
    friend bool operator==(const Tcp&, const Tcp&) = default;
  };
  // A relay through the family's mesh to a peer's capability (plain text, not
  // a Capability).
  struct MeshRelay {
    std::string peer_id;
    std::string capability;
    friend bool operator==(const MeshRelay&, const MeshRelay&) = default;
  };

  std::variant<Uds, Tcp, MeshRelay> value;

  // "unix://{path}", "tcp://{host}:{port}" or "mesh://{peer_id}/{capability}".
  // A host holding a ":" (an IPv6 address) is put in brackets,
  // "tcp://[::1]:8080", unless it already stands in brackets.
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const TransportEndpoint&, const TransportEndpoint&) = default;
};

std::ostream& operator<<(std::ostream& os, const TransportEndpoint& e);

// Reads one endpoint from JSON text: the value alone, surrounded by nothing
// but white space. Errors carry their position.
[[nodiscard]] encoding::Decoded<TransportEndpoint> parse_transport_endpoint(std::string_view json);

}  // namespace corvane::core::identity

// The JSON shape above; in the compact shape the variant index followed by
// the fields. encoding::to_json_value gives the form the family exchanges.
// An array longer than the variant's fields is refused once they have read.
template <>
struct corvane::core::encoding::Variant<corvane::core::identity::TransportEndpoint> {
  using T = corvane::core::identity::TransportEndpoint;
  static constexpr std::string_view name = "TransportEndpoint";
  static constexpr std::array<std::string_view, 3> names = {"uds", "tcp", "mesh_relay"};
  static constexpr Tagging tagging = Tagging::Internal;
  static constexpr std::string_view tag = "transport";
  static constexpr auto alternatives = std::make_tuple(fields<T::Uds>(), fields<T::Tcp>(), fields<T::MeshRelay>());
};
extern template struct corvane::core::encoding::VariantCodec<corvane::core::identity::TransportEndpoint>;
