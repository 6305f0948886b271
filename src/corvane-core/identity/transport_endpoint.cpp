#include "corvane-core/identity/transport_endpoint.hpp"

#include <array>

#include <fmt/format.h>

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

namespace {

constexpr std::string_view kTagKey = "transport";
constexpr std::string_view kEnumName = "TransportEndpoint";
// In variant order.
constexpr std::array<std::string_view, 3> kTags = {"uds", "tcp", "mesh_relay"};

// "1 element in sequence", "2 elements in sequence".
std::string in_sequence(std::size_t n) { return fmt::format("{} element{} in sequence", n, n == 1 ? "" : "s"); }

// Reads variant V's fields from what remained of the tagged value: the other
// members of the object, or the elements after the tag.
template <class V>
Decoded<TransportEndpoint> read_fields(JsonSource& outer, const Content& rest) {
  constexpr std::size_t kFields = RecordCodec<V>::kFields;
  const Content::Seq* seq = rest.seq();
  // Surplus elements are refused only after the fields themselves read well,
  // as "invalid length {given}, expected {n} element(s) in sequence".
  const bool surplus = seq != nullptr && seq->size() > kFields;
  const Content fields = surplus ? Content{Content::Seq(seq->begin(), seq->begin() + kFields)} : Content{};
  ContentSource src(surplus ? fields : rest, ContentSource::Mode::Buffer);
  auto v = read_struct_variant<V>(src);
  if (!v) return tl::unexpected(outer.locate(v.error()));
  if (surplus) return outer.fail(messages::invalid_length(seq->size(), in_sequence(kFields)));
  return TransportEndpoint{std::move(*v)};
}

}  // namespace

void Codec<TransportEndpoint>::write_text(JsonTextWriter& w, const T& v) {
  w.raw('{');
  w.key(kTagKey);
  w.string(kTags[v.value.index()]);
  std::visit([&](const auto& fields) { RecordCodec<std::decay_t<decltype(fields)>>::write_members(w, fields, false); },
             v.value);
  w.raw('}');
}

nlohmann::json Codec<TransportEndpoint>::to_value(const T& v) {
  nlohmann::json o =
      std::visit([](const auto& fields) { return RecordCodec<std::decay_t<decltype(fields)>>::to_value(fields); }, v.value);
  o[std::string(kTagKey)] = std::string(kTags[v.value.index()]);
  return o;
}

Decoded<TransportEndpoint> Codec<TransportEndpoint>::read(JsonSource& src) {
  auto tagged = read_internally_tagged(src, kTagKey, kEnumName, kTags);
  if (!tagged) return tl::unexpected(tagged.error());
  // The tag may stand only once; the shared reader keeps a second one among
  // the remaining members, where it would pass unnoticed.
  if (const auto* members = tagged->rest.map()) {
    for (const auto& member : *members) {
      if (member.first == kTagKey) return src.fail(messages::duplicate_field(kTagKey));
    }
  }
  switch (tagged->index) {
    case 0: return read_fields<TransportEndpoint::Uds>(src, tagged->rest);
    case 1: return read_fields<TransportEndpoint::Tcp>(src, tagged->rest);
    default: return read_fields<TransportEndpoint::MeshRelay>(src, tagged->rest);
  }
}

std::size_t Codec<TransportEndpoint>::size(const T& v) {
  return compact::varint_size(v.value.index()) +
         std::visit([](const auto& fields) { return RecordCodec<std::decay_t<decltype(fields)>>::size(fields); },
                    v.value);
}

void Codec<TransportEndpoint>::encode(compact::Writer& w, const T& v) {
  w.varint(v.value.index());
  std::visit([&](const auto& fields) { RecordCodec<std::decay_t<decltype(fields)>>::encode(w, fields); }, v.value);
}

Decoded<TransportEndpoint> Codec<TransportEndpoint>::decode(compact::Reader& r) {
  auto index = r.variant_index(static_cast<std::uint32_t>(kTags.size()));
  if (!index) return tl::unexpected(index.error());
  auto decode_as = [&]<class V>() -> Decoded<TransportEndpoint> {
    auto v = RecordCodec<V>::decode(r);
    if (!v) return tl::unexpected(v.error());
    return TransportEndpoint{std::move(*v)};
  };
  switch (*index) {
    case 0: return decode_as.template operator()<TransportEndpoint::Uds>();
    case 1: return decode_as.template operator()<TransportEndpoint::Tcp>();
    default: return decode_as.template operator()<TransportEndpoint::MeshRelay>();
  }
}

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
