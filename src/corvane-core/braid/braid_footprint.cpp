#include "corvane-core/braid/braid_footprint.hpp"

#include <algorithm>
#include <tuple>

#include <nlohmann/json.hpp>

#include "corvane-core/encoding/api.hpp"

namespace corvane::core::braid {

namespace {

using namespace footprint_detail;

template <class T>
constexpr std::size_t largest_element();

template <class Fields, std::size_t... I>
constexpr std::size_t largest_of_fields(std::index_sequence<I...>) {
  return std::max({std::size_t{0}, largest_element<typename std::tuple_element_t<I, Fields>::Member>()...});
}

template <class... A>
constexpr std::size_t largest_of_alternatives(const std::variant<A...>*) {
  return std::max({std::size_t{0}, largest_element<A>()...});
}

// The largest element any list inside a T may hold, in bytes of the list's
// storage: the same walk as footprint(), over the types.
template <class T>
constexpr std::size_t largest_element() {
  if constexpr (std::is_same_v<T, std::string> || std::is_base_of_v<types::SharedText, T>) {
    return 0;
  } else if constexpr (std::is_same_v<T, nlohmann::json> || std::is_same_v<T, encoding::JsonMap>) {
    return sizeof(nlohmann::json);  // the elements of JSON arrays; map members are nodes
  } else if constexpr (kIsOptional<T>) {
    return largest_element<typename T::value_type>();
  } else if constexpr (kIsPair<T>) {
    return std::max(largest_element<typename T::first_type>(), largest_element<typename T::second_type>());
  } else if constexpr (kIsVector<T>) {
    return std::max(sizeof(typename T::value_type), largest_element<typename T::value_type>());
  } else if constexpr (kIsVariant<T>) {
    return largest_of_alternatives(static_cast<const T*>(nullptr));
  } else if constexpr (std::is_trivially_copyable_v<T>) {
    return 0;
  } else if constexpr (encoding::RecordType<T>) {
    using Fields = std::remove_cvref_t<decltype(encoding::Record<T>::fields)>;
    return largest_of_fields<Fields>(std::make_index_sequence<std::tuple_size_v<Fields>>{});
  } else if constexpr (requires { encoding::Variant<T>::payload(std::declval<const T&>()); }) {
    return largest_element<std::remove_cvref_t<decltype(encoding::Variant<T>::payload(std::declval<const T&>()))>>();
  } else if constexpr (requires { std::declval<const T&>().value(); }) {
    return largest_element<std::remove_cvref_t<decltype(std::declval<const T&>().value())>>();
  } else if constexpr (requires { std::declval<const T&>().value; }) {
    return largest_element<std::remove_cvref_t<decltype(std::declval<const T&>().value)>>();
  } else if constexpr (std::is_same_v<T, BraidContext>) {
    return sizeof(BraidContext::Terms::value_type);
  } else {
    static_assert(!sizeof(T), "largest_element: a type the walk does not know");
    return 0;
  }
}

// What one token of a braid's text can make on the heap at most:
// - a string: a shared text's block (larger than a JSON string's) and the
//   slack of its text's block (a text grown once past its inline capacity
//   holds at most twice that capacity, and a block rounds up by less than
//   its header and alignment); the text's own bytes are counted by the
//   text's length;
constexpr std::size_t kPerString = kSharedTextBlock + 64;
// - an element of a list (after "[" or ","), or a member that becomes an
//   element (a context term, after ":"): its slot, in storage grown by
//   doubling, which holds at most twice its elements;
constexpr std::size_t kPerElement = 2 * largest_element<Braid>();
// - a member of a free-form map or JSON object (after ":"): its tree node;
constexpr std::size_t kPerMember = kTreeNode<encoding::JsonMap::Base>;
// - a list or object ("[" or "{"): a JSON container's own block, and the
//   slack of its storage's block.
constexpr std::size_t kPerContainer =
    std::max(memory::heap::block(sizeof(nlohmann::json::object_t)),
             memory::heap::block(sizeof(nlohmann::json::array_t))) +
    32;

}  // namespace

std::size_t footprint(const Braid& braid, Texts texts) { return footprint<Braid>(braid, texts); }

encoding::Decoded<std::size_t> decoded_footprint(std::string_view json_text) {
  return encoding::decoded_text_footprint<Braid>(json_text);
}

std::size_t decoded_footprint_bound(std::string_view json_text) {
  // Only what stands outside strings is structure; a quote inside one is
  // escaped, and so is a backslash.
  std::size_t strings = 0, separators = 0, lists = 0, objects = 0, members = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < json_text.size(); ++i) {
    const char c = json_text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true, ++strings; break;
      case ',': ++separators; break;
      case '[': ++lists; break;
      case '{': ++objects; break;
      case ':': ++members; break;
      default: break;
    }
  }
  return json_text.size() + strings * kPerString + (separators + lists + members) * kPerElement +
         members * kPerMember + (lists + objects) * kPerContainer;
}

}  // namespace corvane::core::braid
