/*
 * Tells the codec which fields each kind of endpoint has and renders endpoints as URL-like text.
 * The three Record specializations pair field names with members; the variant codec instantiated
 * after them serves parse_transport_endpoint. Printing takes another path: operator<< calls
 * to_string, which visits the variant with DisplayText.
 */
#include "corvane-core/identity/transport_endpoint.hpp"

#include <fmt/format.h>

#include "corvane-core/encoding/variant_codec.hpp"

namespace corvane::core::encoding {

using identity::TransportEndpoint;

template <>
struct Record<TransportEndpoint::Uds> {
  static constexpr std::string_view name = "Uds";
  static constexpr std::string_view expecting = "struct variant TransportEndpoint::Uds";
  static constexpr auto fields = std::make_tuple(field("path", &TransportEndpoint::Uds::path));
};

template <>
struct Record<TransportEndpoint::Tcp> {
  static constexpr std::string_view name = "Tcp";
  static constexpr std::string_view expecting = "struct variant TransportEndpoint::Tcp";
  static constexpr auto fields =
      std::make_tuple(field("host", &TransportEndpoint::Tcp::host), field("port", &TransportEndpoint::Tcp::port));
};

template <>
struct Record<TransportEndpoint::MeshRelay> {
  static constexpr std::string_view name = "MeshRelay";
  static constexpr std::string_view expecting = "struct variant TransportEndpoint::MeshRelay";
  static constexpr auto fields = std::make_tuple(field("peer_id", &TransportEndpoint::MeshRelay::peer_id),
                                                 field("capability", &TransportEndpoint::MeshRelay::capability));
};

// The header declares this instantiation extern, so its code is emitted here. It stands after the
// Records because a specialization must be declared before the first use that would instantiate
// it.
template struct VariantCodec<TransportEndpoint>;

}  // namespace corvane::core::encoding

namespace corvane::core::identity {

namespace {

bool needs_brackets(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return false;
  return !(host.size() >= 2 && host.front() == '[' && host.back() == ']');
}

struct DisplayText {
  std::string operator()(const TransportEndpoint::Uds& e) const { return "unix://" + e.path; }
  std::string operator()(const TransportEndpoint::Tcp& e) const {
    if (needs_brackets(e.host)) return fmt::format("tcp://[{}]:{}", e.host, e.port);
    return fmt::format("tcp://{}:{}", e.host, e.port);
  }
  std::string operator()(const TransportEndpoint::MeshRelay& e) const {
    return "mesh://" + e.peer_id + "/" + e.capability;
  }
};

}  // namespace

std::string TransportEndpoint::to_string() const { return std::visit(DisplayText{}, value); }

std::ostream& operator<<(std::ostream& os, const TransportEndpoint& e) { return os << e.to_string(); }

encoding::Decoded<TransportEndpoint> parse_transport_endpoint(std::string_view json) {
  return encoding::from_json_text<TransportEndpoint>(json);
}

}  // namespace corvane::core::identity
