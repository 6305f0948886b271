#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "corvane-core/encoding/record.hpp"
#include "corvane-core/encoding/variant.hpp"
#include "corvane-core/entities/inline_entity.hpp"
#include "corvane-core/types/braid_id.hpp"
#include "corvane-core/types/content_hash.hpp"

namespace corvane::core::entities {

// The alternatives of EntityReference with named fields.
namespace reference {

struct ById {
  types::BraidId braid_id{std::string()};
  friend bool operator==(const ById&, const ById&) = default;
};
struct ByHash {
  types::ContentHash data_hash;
  std::optional<std::string> mime_type;
  friend bool operator==(const ByHash&, const ByHash&) = default;
};
struct ByDunmereEntry {
  std::string tholk_id;
  types::ContentHash entry_hash;
  friend bool operator==(const ByDunmereEntry&, const ByDunmereEntry&) = default;
};
struct External {
  std::string url;
  std::optional<types::ContentHash> hash;
  friend bool operator==(const External&, const External&) = default;
};

}  // namespace reference

// Which content a provenance record points at: another braid, content by its
// hash, an entry of the ledger's chain, an outside URL, or the content itself.
// The alternative's position is the variant index of the compact shape and
// the order in which the JSON reader tries them. Nothing checks the form of
// any text.
//
// JSON: an object without a tag, the variant showing only in its keys.
// Compact: the variant index and the fields.
class EntityReference {
 public:
  using ById = reference::ById;
  using ByHash = reference::ByHash;
  using ByDunmereEntry = reference::ByDunmereEntry;
  using External = reference::External;
  using Inline = InlineEntity;

  using Variant = std::variant<ById, ByHash, ByDunmereEntry, External, Inline>;
  static constexpr std::size_t kVariants = std::variant_size_v<Variant>;

  // An empty ById.
  EntityReference() = default;
  EntityReference(Variant value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  EntityReference(ById v) : value_(std::move(v)) {}             // NOLINT(google-explicit-constructor)
  EntityReference(ByHash v) : value_(std::move(v)) {}           // NOLINT(google-explicit-constructor)
  EntityReference(ByDunmereEntry v) : value_(std::move(v)) {}   // NOLINT(google-explicit-constructor)
  EntityReference(External v) : value_(std::move(v)) {}         // NOLINT(google-explicit-constructor)
  EntityReference(Inline v) : value_(std::move(v)) {}           // NOLINT(google-explicit-constructor)

  // ByHash with no MIME type; the hash text is taken unchecked.
  [[nodiscard]] static EntityReference by_hash(types::ContentHash hash) { return ByHash{std::move(hash), {}}; }
  [[nodiscard]] static EntityReference by_hash(std::string_view hash) { return by_hash(types::ContentHash(hash)); }
  [[nodiscard]] static EntityReference by_hash(std::string hash) {
    return by_hash(types::ContentHash(std::move(hash)));
  }
  [[nodiscard]] static EntityReference by_hash(const char* hash) { return by_hash(std::string_view(hash)); }
  // ByDunmereEntry with a copy of the chain identifier.
  [[nodiscard]] static EntityReference by_ledger_entry(std::string_view tholk_id, types::ContentHash entry_hash) {
    return ByDunmereEntry{std::string(tholk_id), std::move(entry_hash)};
  }

  [[nodiscard]] const Variant& value() const noexcept { return value_; }
  [[nodiscard]] std::size_t index() const noexcept { return value_.index(); }
  template <class V>
  [[nodiscard]] const V* get_if() const noexcept {
    return std::get_if<V>(&value_);
  }

  friend bool operator==(const EntityReference&, const EntityReference&) = default;

 private:
  Variant value_;
};

// The variant name, then its fields in order, e.g.
// ByHash { data_hash: "sha256:…", mime_type: None }.
std::ostream& operator<<(std::ostream& os, const EntityReference& ref);

}  // namespace corvane::core::entities

template <>
struct std::hash<corvane::core::entities::EntityReference> {
  std::size_t operator()(const corvane::core::entities::EntityReference& ref) const noexcept;
};

namespace corvane::core::encoding {

// Field tables of the four variants with named fields, as read from the JSON
// object of the reference (their expecting texts name the JSON mirror).
template <>
struct Record<entities::EntityReference::ById> {
  using T = entities::EntityReference::ById;
  static constexpr std::string_view name = "ById";
  static constexpr std::string_view expecting = "struct variant EntityReferenceHuman::ById";
  static constexpr auto fields = std::make_tuple(field("braid_id", &T::braid_id));
};
template <>
struct Record<entities::EntityReference::ByHash> {
  using T = entities::EntityReference::ByHash;
  static constexpr std::string_view name = "ByHash";
  static constexpr std::string_view expecting = "struct variant EntityReferenceHuman::ByHash";
  // An absent MIME type is left out of the JSON object, never written null.
  static constexpr auto fields = std::make_tuple(field("data_hash", &T::data_hash),
                                                 field("mime_type", &T::mime_type).omit_when(is_absent));
};
template <>
struct Record<entities::EntityReference::ByDunmereEntry> {
  using T = entities::EntityReference::ByDunmereEntry;
  static constexpr std::string_view name = "ByDunmereEntry";
  static constexpr std::string_view expecting = "struct variant EntityReferenceHuman::ByDunmereEntry";
  static constexpr auto fields =
      std::make_tuple(field("tholk_id", &T::tholk_id), field("entry_hash", &T::entry_hash));
};
template <>
struct Record<entities::EntityReference::External> {
  using T = entities::EntityReference::External;
  static constexpr std::string_view name = "External";
  static constexpr std::string_view expecting = "struct variant EntityReferenceHuman::External";
  static constexpr auto fields =
      std::make_tuple(field("url", &T::url), field("hash", &T::hash).omit_when(is_absent));
};

// Untagged: the reader tries ById, ByHash, ByDunmereEntry and External
// (each an object only) and then Inline on the buffered value and keeps the
// first that reads; when none does it names the JSON shape
// "EntityReferenceHuman". Compact: the variant index, then the fields.
template <>
struct Variant<entities::EntityReference> {
  using T = entities::EntityReference;
  static constexpr std::string_view name = "EntityReferenceHuman";
  static constexpr std::array<std::string_view, 5> names = {"ById", "ByHash", "ByDunmereEntry", "External",
                                                            "Inline"};
  static constexpr Tagging tagging = Tagging::Untagged;
  static constexpr auto alternatives = std::make_tuple(fields<T::ById>(), fields<T::ByHash>(),
                                                       fields<T::ByDunmereEntry>(), fields<T::External>(),
                                                       newtype<T::Inline>());
};
extern template struct VariantCodec<entities::EntityReference>;

}  // namespace corvane::core::encoding
