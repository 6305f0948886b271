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
#include "corvane-core/encoding/json_value.hpp"
#include "corvane-core/encoding/record.hpp"
#include "corvane-core/encoding/variant.hpp"
#include "corvane-core/memory/allocation.hpp"
#include "corvane-core/types/shared_text.hpp"

namespace corvane::core::braid {

// How shared texts count. A value made afresh (decoded from a record, built
// by a walk that may outlive the braids it copied) owns each of its texts,
// and each counts with its shared block. A copy of a value that stays
// stored shares the stored texts: copying them allocates nothing. A value
// among others that share its texts (what a store keeps: braids and the
// keys of their indexes) counts its part of each text, the text's block
// divided among all that hold it, so that they count it once between them.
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

}  // namespace footprint_detail

// The heap bytes `v` holds (its own object not counted: whoever holds it
// counts that).
template <class T>
[[nodiscard]] std::size_t footprint(const T& v, Texts texts) {
  using namespace footprint_detail;
  using encoding::JsonMap;
  if constexpr (std::is_same_v<T, std::string>) {
    // A string's text lives inside the object up to its inline capacity.
    const char* inside = reinterpret_cast<const char*>(&v);
    const bool inline_text = v.data() >= inside && v.data() < inside + sizeof(std::string);
    return inline_text ? 0 : memory::heap::block(v.capacity() + 1);
  } else if constexpr (std::is_base_of_v<types::SharedText, T>) {
    if (texts == Texts::Shared) return 0;
    const std::size_t whole = kSharedTextBlock + footprint(v.str(), texts);
    return texts == Texts::Owned ? whole : whole / static_cast<std::size_t>(std::max<long>(1, v.holders()));
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return encoding::json_footprint(v);
  } else if constexpr (std::is_same_v<T, JsonMap>) {
    std::size_t n = 0;
    for (const auto& [key, value] : v) n += kTreeNode<JsonMap::Base> + footprint(key, texts) + footprint(value, texts);
    return n;
  } else if constexpr (kIsOptional<T>) {
    return v ? footprint(*v, texts) : 0;
  } else if constexpr (kIsPair<T>) {
    return footprint(v.first, texts) + footprint(v.second, texts);
  } else if constexpr (kIsVector<T>) {
    std::size_t n = memory::storage_bytes(v);
    if constexpr (!std::is_trivially_copyable_v<typename T::value_type>) {
      for (const auto& e : v) n += footprint(e, texts);
    }
    return n;
  } else if constexpr (kIsTree<T>) {
    std::size_t n = 0;
    for (const auto& e : v) n += kTreeNode<T> + footprint(e, texts);
    return n;
  } else if constexpr (kIsHashed<T>) {
    std::size_t n = memory::bucket_bytes(v);
    for (const auto& e : v) n += memory::hashed_node_bytes<T>() + footprint(e, texts);
    return n;
  } else if constexpr (kIsVariant<T>) {
    return std::visit([&](const auto& alternative) { return footprint(alternative, texts); }, v);
  } else if constexpr (std::is_trivially_copyable_v<T>) {
    return 0;  // numbers, enumerations, times, alternatives without data
  } else if constexpr (encoding::RecordType<T>) {
    std::size_t n = 0;
    encoding::RecordCodec<T>::for_each_field([&](const auto& f) { n += footprint(v.*(f.member), texts); });
    return n;
  } else if constexpr (requires { encoding::Variant<T>::payload(v); }) {
    return footprint(encoding::Variant<T>::payload(v), texts);  // counted whatever the kind
  } else if constexpr (requires { v.value(); }) {
    return footprint(v.value(), texts);
  } else if constexpr (requires { v.value; }) {
    return footprint(v.value, texts);
  } else if constexpr (std::is_same_v<T, BraidContext>) {
    return footprint(v.base, texts) + footprint(v.terms, texts);
  } else {
    static_assert(!sizeof(T), "footprint: a type the walk does not know; say what it holds");
    return 0;
  }
}

}  // namespace corvane::core::braid
