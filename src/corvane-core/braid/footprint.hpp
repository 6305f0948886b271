#pragma once

// What a value holds on the heap, found by walking its declarations: the
// field tables of records, the alternatives of sum types and the standard
// containers, texts and JSON values they are made of. Builders take this
// from an allowance before they keep a value (a braid read from a store, an
// activity put in a graph, a share put in a chain).
//
// The count is never less than what the value holds, as the allocator
// counts it (memory::heap::block): storage is counted at its capacity,
// texts past their inline capacity at theirs. A type the walk does not know
// is a compile error, so a new member cannot be counted as nothing by
// mistake.
//
// The same walk gives the least an equal value holds once read back from
// its record (decoded_floor): known before the value is built only to be
// stored, from the parts it will be made of.

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>  // the walk reads into free-form JSON values

#include "corvane-core/activities/usage_extent.hpp"
#include "corvane-core/braid/context.hpp"
#include "corvane-core/encoding/json_footprint.hpp"
#include "corvane-core/encoding/json_heap_size.hpp"
#include "corvane-core/encoding/json_value.hpp"
#include "corvane-core/encoding/record.hpp"
#include "corvane-core/encoding/variant.hpp"
#include "corvane-core/memory/allocation.hpp"
#include "corvane-core/types/shared_list.hpp"
#include "corvane-core/types/shared_text.hpp"

namespace corvane::core::braid {

// How shared texts count (and shared lists, alike). A value made afresh
// (decoded from a record, built by a walk that may outlive the braids it
// copied) owns each of its texts, and each counts with its shared block.
// A copy of a value that stays stored shares the stored texts: copying
// them allocates nothing. A value among others that share its texts (what
// a store keeps: braids and the keys of their indexes) counts its part of
// each text, the text's block divided among all that hold it, so that they
// count it once between them.
enum class Texts { Owned, Shared, Apportioned };

namespace footprint_detail {

// The block make_shared makes for a text.
inline constexpr std::size_t kSharedTextBlock = memory::heap::kSharedBlock<std::string>;

// The node of an ordered map.
template <class Map>
inline constexpr std::size_t kTreeNode = memory::heap::kTreeNode<typename Map::value_type>;

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool kIsVector = false;
template <class T, class A>
inline constexpr bool kIsVector<std::vector<T, A>> = true;
template <class T>
inline constexpr bool kIsPair = false;
template <class A, class B>
inline constexpr bool kIsPair<std::pair<A, B>> = true;
template <class T>
inline constexpr bool kIsVariant = false;
template <class... T>
inline constexpr bool kIsVariant<std::variant<T...>> = true;
template <class T>
inline constexpr bool kIsHashed = false;
template <class K, class V, class H, class E, class A>
inline constexpr bool kIsHashed<std::unordered_map<K, V, H, E, A>> = true;
template <class K, class H, class E, class A>
inline constexpr bool kIsHashed<std::unordered_set<K, H, E, A>> = true;
template <class T>
inline constexpr bool kIsTree = false;
template <class K, class V, class C, class A>
inline constexpr bool kIsTree<std::map<K, V, C, A>> = true;
template <class T>
inline constexpr bool kIsSharedList = false;
template <class T>
inline constexpr bool kIsSharedList<types::SharedList<T>> = true;

// The block make_shared makes for a shared list's items.
template <class L>
inline constexpr std::size_t kSharedListBlock = memory::heap::kSharedBlock<std::vector<typename L::value_type>>;

// How a walk counts the blocks a value is made of.
// Held: what the value holds now, its texts as `texts` says.
struct HeldBlocks {
  Texts texts;
  [[nodiscard]] static std::size_t text(const std::string& v) {
    // A string's text lives inside the object up to its inline capacity.
    const char* inside = reinterpret_cast<const char*>(&v);
    const bool inline_text = v.data() >= inside && v.data() < inside + sizeof(std::string);
    return inline_text ? 0 : memory::heap::block(v.capacity() + 1);
  }
  [[nodiscard]] std::size_t shared_text(const types::SharedText& v) const {
    return shared(kSharedTextBlock + text(v.str()), v.holders());
  }
  // Whether a shared value counts nothing here, whatever it holds.
  [[nodiscard]] bool skips_shared() const { return texts == Texts::Shared; }
  // A shared value whose block and contents come to `whole`, held by
  // `holders` copies.
  [[nodiscard]] std::size_t shared(std::size_t whole, long holders) const {
    if (texts == Texts::Shared) return 0;
    return texts == Texts::Owned ? whole : whole / static_cast<std::size_t>(std::max<long>(1, holders));
  }
  [[nodiscard]] static std::size_t json(const nlohmann::json& v) { return encoding::json_footprint(v); }
  // A default-made null holds no block.
  [[nodiscard]] std::size_t shared_json(const encoding::SharedJson& v) const {
    if (v.holders() == 0 || skips_shared()) return 0;
    return shared(encoding::json_heap::kShared + json(v.value()), v.holders());
  }
  template <class V>
  [[nodiscard]] static std::size_t storage(const V& v) {
    return memory::storage_bytes(v);
  }
  template <class H>
  [[nodiscard]] static std::size_t buckets(const H& h) {
    return memory::bucket_bytes(h);
  }
};
// Floor: the least an equal value holds once decoded: each text copied at
// its length and owned, each list's storage at its length, no buckets.
struct FloorBlocks {
  [[nodiscard]] static std::size_t text(const std::string& v) { return memory::heap::exact_text(v.size()); }
  [[nodiscard]] static std::size_t shared_text(const types::SharedText& v) {
    return kSharedTextBlock + text(v.str());
  }
  // A decoded value shares nothing: each copy has the whole.
  [[nodiscard]] static bool skips_shared() { return false; }
  [[nodiscard]] static std::size_t shared(std::size_t whole, long /*holders*/) { return whole; }
  [[nodiscard]] static std::size_t json(const nlohmann::json& v) { return encoding::json_floor(v); }
  // Decoding makes every value's block.
  [[nodiscard]] static std::size_t shared_json(const encoding::SharedJson& v) {
    return encoding::json_heap::kShared + json(v.value());
  }
  template <class V>
  [[nodiscard]] static std::size_t storage(const V& v) {
    return memory::heap::vector_storage(v.size(), sizeof(typename V::value_type));
  }
  template <class H>
  [[nodiscard]] static std::size_t buckets(const H&) {
    return 0;
  }
};

// The heap bytes of `v` as `blocks` counts them (its own object not
// counted: whoever holds it counts that).
template <class Blocks, class T>
[[nodiscard]] std::size_t walk(const T& v, const Blocks& blocks) {
  using encoding::JsonMap;
  if constexpr (std::is_same_v<T, std::string>) {
    return blocks.text(v);
  } else if constexpr (std::is_base_of_v<types::SharedText, T>) {
    return blocks.shared_text(v);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return blocks.json(v);
  } else if constexpr (std::is_same_v<T, encoding::SharedJson>) {
    return blocks.shared_json(v);
  } else if constexpr (std::is_same_v<T, JsonMap>) {
    std::size_t n = 0;
    for (const auto& [key, value] : v) n += kTreeNode<JsonMap::Base> + walk(key, blocks) + walk(value, blocks);
    return n;
  } else if constexpr (kIsOptional<T>) {
    return v ? walk(*v, blocks) : 0;
  } else if constexpr (kIsPair<T>) {
    return walk(v.first, blocks) + walk(v.second, blocks);
  } else if constexpr (kIsSharedList<T>) {
    // An empty list holds no block.
    if (v.empty() || blocks.skips_shared()) return 0;
    return blocks.shared(kSharedListBlock<T> + walk(v.items(), blocks), v.holders());
  } else if constexpr (kIsVector<T>) {
    std::size_t n = blocks.storage(v);
    if constexpr (!std::is_trivially_copyable_v<typename T::value_type>) {
      for (const auto& e : v) n += walk(e, blocks);
    }
    return n;
  } else if constexpr (kIsTree<T>) {
    std::size_t n = 0;
    for (const auto& e : v) n += kTreeNode<T> + walk(e, blocks);
    return n;
  } else if constexpr (kIsHashed<T>) {
    std::size_t n = blocks.buckets(v);
    for (const auto& e : v) n += memory::hashed_node_bytes<T>() + walk(e, blocks);
    return n;
  } else if constexpr (kIsVariant<T>) {
    return std::visit([&](const auto& alternative) { return walk(alternative, blocks); }, v);
  } else if constexpr (std::is_trivially_copyable_v<T>) {
    return 0;  // numbers, enumerations, times, alternatives without data
  } else if constexpr (encoding::RecordType<T>) {
    std::size_t n = 0;
    encoding::RecordCodec<T>::for_each_field([&](const auto& f) { n += walk(v.*(f.member), blocks); });
    return n;
  } else if constexpr (requires { encoding::Variant<T>::payload(v); }) {
    return walk(encoding::Variant<T>::payload(v), blocks);  // counted whatever the kind
  } else if constexpr (requires { v.value(); }) {
    return walk(v.value(), blocks);
  } else if constexpr (requires { v.value; }) {
    return walk(v.value, blocks);
  } else if constexpr (std::is_same_v<T, BraidContext>) {
    return walk(v.base, blocks) + walk(v.terms, blocks);
  } else {
    static_assert(!sizeof(T), "footprint: a type the walk does not know; say what it holds");
    return 0;
  }
}

}  // namespace footprint_detail

// The heap bytes `v` holds (its own object not counted: whoever holds it
// counts that).
template <class T>
[[nodiscard]] std::size_t footprint(const T& v, Texts texts) {
  return footprint_detail::walk(v, footprint_detail::HeldBlocks{texts});
}

// The least an equal value holds once decoded from its record, whatever it
// holds now: each text copied at its length and owned (a decoded value
// shares nothing), each list and JSON array at its length, a hashed
// container's nodes without their buckets. A reader allocates every one of
// these blocks, so the count of what decoding the value's text holds
// (encoding's decoded_text_footprint) is never less.
template <class T>
[[nodiscard]] std::size_t decoded_floor(const T& v) {
  return footprint_detail::walk(v, footprint_detail::FloorBlocks{});
}

// The same for parts not made yet: a shared text of `length` bytes, and
// the storage of a list of `count` elements of type T (what its elements
// hold apart).
[[nodiscard]] constexpr std::size_t text_floor(std::size_t length) noexcept {
  return footprint_detail::kSharedTextBlock + memory::heap::exact_text(length);
}
template <class T>
[[nodiscard]] constexpr std::size_t list_floor(std::size_t count) noexcept {
  return memory::heap::vector_storage(count, sizeof(T));
}

// The least a braid's own texts hold once decoded, for a braid not made
// yet: its content hash twice (the hash, and the identifier named by it)
// and its MIME type.
[[nodiscard]] constexpr std::size_t identity_floor(std::size_t hash_length, std::size_t mime_length) noexcept {
  return 2 * text_floor(hash_length) + text_floor(mime_length);
}

}  // namespace corvane::core::braid
