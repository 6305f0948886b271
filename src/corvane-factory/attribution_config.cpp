/*
 * Supplies the default role weights, looks weights up, and carries the role table through JSON and
 * the compact binary shape. Both writers go through one sorted view of the hash table, so their
 * output does not depend on its iteration order, while both readers insert entry by entry and let
 * a later duplicate win. The size, encode, decode and measure functions describe one byte layout
 * and have to change together.
 */
#include "corvane-factory/attribution_config.hpp"

#include <algorithm>
#include <vector>
#include <nlohmann/json.hpp>

namespace corvane::factory {

namespace enc = core::encoding;
using core::agents::AgentRole;

// The five weights sum to 1, but nothing relies on that: chains are normalised after weighting.
RoleWeights AttributionConfig::default_role_weights() {
  return RoleWeights{{AgentRole::creator(), 0.4},
                     {AgentRole::contributor(), 0.25},
                     {AgentRole::transformer(), 0.2},
                     {AgentRole::curator(), 0.1},
                     {AgentRole::publisher(), 0.05}};
}

namespace {

// The table's entries in one fixed order (role kind, then a custom role's
// text), so equal tables are always written alike whatever order their
// entries were inserted in.
std::vector<const RoleWeights::value_type*> in_order(const RoleWeights& m) {
  // Pointers into `m`, to avoid copying roles; they hold only while `m` lives and its entries are
  // not erased.
  std::vector<const RoleWeights::value_type*> out;
  out.reserve(m.size());
  for (const auto& entry : m) out.push_back(&entry);
  std::sort(out.begin(), out.end(), [](const auto* a, const auto* b) {
    // Kind decides first, so names are compared only between roles of the same kind, which is what
    // separates two custom roles.
    if (a->first.kind() != b->first.kind()) return a->first.kind() < b->first.kind();
    return a->first.custom_name() < b->first.custom_name();
  });
  return out;
}

}  // namespace

double AttributionConfig::weight_for_role(const AgentRole& role) const {
  const auto it = role_weights.find(role);
  return it == role_weights.end() ? kUnlistedRoleWeight : it->second;
}

namespace {

// One body for the text writer and the value builder, so both produce the same structure.
template <enc::JsonSink S>
void write_role_weights(S& s, const RoleWeights& m) {
  s.begin_array();
  bool first = true;
  for (const auto* entry : in_order(m)) {
    const auto& [role, weight] = *entry;
    s.element(first);
    first = false;
    s.begin_array();
    // The flag marks the first element of the inner pair, separate from `first`, which tracks the
    // outer array.
    s.element(true);
    enc::write_json<enc::Codec<AgentRole>>(s, role);
    s.element(false);
    s.floating(weight);
    s.end_array();
  }
  s.end_array();
}

}  // namespace

void RoleWeightsCodec::write(enc::JsonTextWriter& w, const RoleWeights& m) { write_role_weights(w, m); }
void RoleWeightsCodec::write(enc::JsonValueBuilder& b, const RoleWeights& m) { write_role_weights(b, m); }

enc::Decoded<RoleWeights> RoleWeightsCodec::read(enc::JsonSource& src) {
  if (auto ok = src.begin_array(); !ok) return tl::unexpected(ok.error());
  RoleWeights out;
  while (true) {
    auto more = src.next_element();
    if (!more) return tl::unexpected(more.error());
    if (!*more) break;
    if (auto ok = src.begin_array(); !ok) return tl::unexpected(ok.error());
    auto has_role = src.next_element();
    if (!has_role) return tl::unexpected(has_role.error());
    // An empty inner array is refused here and a lone role below, so no entry gets a made-up
    // weight.
    if (!*has_role) return src.fail("invalid length 0, expected a role and its weight");
    auto role = enc::Codec<AgentRole>::read(src);
    if (!role) return tl::unexpected(role.error());
    auto has_weight = src.next_element();
    if (!has_weight) return tl::unexpected(has_weight.error());
    if (!*has_weight) return src.fail("invalid length 1, expected a role and its weight");
    auto weight = src.read_float();
    if (!weight) return tl::unexpected(weight.error());
    if (auto ok = src.end_array(); !ok) return tl::unexpected(ok.error());
    // A repeated role is no error: reading creator with 0.4 and then creator with 0.3 leaves 0.3.
    out.insert_or_assign(std::move(*role), *weight);
  }
  if (auto ok = src.end_array(); !ok) return tl::unexpected(ok.error());
  return out;
}

// Has to equal the bytes `encode` writes: the count, then each role plus 8 bytes of weight. The
// order of entries cannot change a sum, so the table is not sorted here.
std::size_t RoleWeightsCodec::size(const RoleWeights& m) {
  std::size_t n = enc::compact::varint_size(m.size());
  for (const auto& [role, weight] : m) n += enc::Codec<AgentRole>::size(role) + 8;
  return n;
}

void RoleWeightsCodec::encode(enc::compact::Writer& w, const RoleWeights& m) {
  w.varint(m.size());
  for (const auto* entry : in_order(m)) {
    const auto& [role, weight] = *entry;
    enc::Codec<AgentRole>::encode(w, role);
    w.f64(weight);
  }
}

enc::Decoded<RoleWeights> RoleWeightsCodec::decode(enc::compact::Reader& r) {
  RoleWeights out;
  if (auto ok = decode_into(r, out); !ok) return tl::unexpected(std::move(ok.error()));
  return out;
}

// Reuses the caller's table. A count that cannot be read leaves `out` untouched; a failure further
// on leaves it with the entries read so far.
enc::Decoded<void> RoleWeightsCodec::decode_into(enc::compact::Reader& r, RoleWeights& out) {
  auto count = r.count();
  if (!count) return tl::unexpected(std::move(count.error()));
  out.clear();
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto role = enc::Codec<AgentRole>::decode(r);
    if (!role) return tl::unexpected(std::move(role.error()));
    auto weight = r.f64();
    if (!weight) return tl::unexpected(std::move(weight.error()));
    out.insert_or_assign(std::move(*role), *weight);
  }
  return {};
}

// Walks the same bytes as `decode_into` but builds no table, adding up in `heap` what decoding
// would allocate.
enc::Decoded<void> RoleWeightsCodec::measure(enc::compact::Reader& r, enc::HeapTally& heap) {
  auto count = r.count();
  if (!count) return tl::unexpected(std::move(count.error()));
  enc::GrowingHashTable entries(core::memory::heap::kHashNode<RoleWeights::value_type>);
  for (std::uint64_t i = 0; i < *count; ++i) {
    // Adds what the role itself holds; the node is counted separately once the weight has been
    // read.
    if (auto role = enc::measure<enc::Codec<AgentRole>>(r, heap); !role) return role;
    auto weight = r.f64();
    if (!weight) return tl::unexpected(std::move(weight.error()));
    entries.insert(heap);
  }
  entries.settle(heap);
  return {};
}

}  // namespace corvane::factory
