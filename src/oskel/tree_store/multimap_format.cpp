/*
 * Checks and decodes the bytes stored under one multimap key, and builds them. Parsing looks at
 * the form byte first: an inline image is bounds-checked before it is handed out, while a subtree
 * record is just decoded, so its root page is not read here. Scanning an outer leaf runs that same
 * parse on each pair and adds the page number to the error. The two builders write what the parser
 * accepts, so a change to either layout has to be made on both sides.
 */
#include "oskel/tree_store/multimap_format.hpp"

#include <algorithm>
#include <string>

#include "oskel/invariant.hpp"
#include "oskel/tree_store/btree_mutator.hpp"
#include "oskel/tree_store/page_builders.hpp"
#include "oskel/tree_store/page_format.hpp"

namespace oskel::tree_store {

StorageError damaged_collection(const std::string& what) {
  return StorageError::corrupted("Multimap value corrupted. " + what);
}

// Checks lengths and offsets, not contents: values that are out of order or repeated still pass.
// The size test comes first because the type byte and the count are read from the header.
tl::expected<std::size_t, StorageError> check_inline_image(Bytes image, std::optional<std::size_t> value_width) {
  if (image.size() < PAGE_HEADER_SIZE) {
    return tl::unexpected(damaged_collection("Inline set of " + std::to_string(image.size()) +
                                             " bytes is shorter than its 4-byte header"));
  }
  if (image[0] != LEAF) {
    return tl::unexpected(damaged_collection("Inline set has page type " + std::to_string(image[0]) +
                                             " instead of 1"));
  }
  const LeafAccessor leaf(image, value_width, std::size_t{0});
  const std::size_t n = leaf.num_pairs();
  if (n == 0) return tl::unexpected(damaged_collection("Inline set holds no value"));
  const auto runs_past = [&] {
    return damaged_collection("Inline set of " + std::to_string(n) + " values does not end where its " +
                              std::to_string(image.size()) + " bytes end");
  };
  if (value_width) {
    // With a fixed width there are no end offsets, so the count alone decides the length: 3 values
    // of 8 bytes need 4 + 24 = 28 bytes, and 27 or 29 are both refused.
    if (inline_image_length(n, n * *value_width, value_width) != image.size()) return tl::unexpected(runs_past());
    return n;
  }
  // Every end offset lies between the previous one and the image's end, and
  // the last one is the end: then every value lies inside the image.
  std::size_t previous = leaf.data_start();
  // A count too large for the image is caught here, before an end offset is read.
  if (previous > image.size()) return tl::unexpected(runs_past());
  // For the values "ab" and "cde" the data starts at 4 + 2 * 4 = 12 and the ends are 14 and 17, so
  // the image must be 17 bytes long. Equal neighbouring ends are accepted and mean an empty value.
  for (std::size_t i = 0; i < n; ++i) {
    const auto end = leaf.key_end(i);
    if (!end || *end < previous || *end > image.size()) {
      return tl::unexpected(damaged_collection("Value " + std::to_string(i) + " of an inline set of " +
                                               std::to_string(n) + " lies outside its " +
                                               std::to_string(image.size()) + " bytes"));
    }
    previous = *end;
  }
  if (previous != image.size()) return tl::unexpected(runs_past());
  return n;
}

tl::expected<DynamicCollection, StorageError> DynamicCollection::parse(Bytes stored,
                                                                       std::optional<std::size_t> value_width) {
  if (stored.empty()) return tl::unexpected(damaged_collection("Stored value is empty"));
  DynamicCollection out;
  switch (stored[0]) {
    case static_cast<std::uint8_t>(DynamicCollectionType::Inline): {
      out.type = DynamicCollectionType::Inline;
      out.image = stored.subspan(1);
      auto n = check_inline_image(out.image, value_width);
      if (!n) return tl::unexpected(std::move(n.error()));
      out.count = *n;
      return out;
    }
    case static_cast<std::uint8_t>(DynamicCollectionType::SubtreeV2):
      // The header is decoded from a bare pointer that carries no length, so this test is what
      // keeps the 32 bytes after the form byte inside `stored`.
      if (stored.size() < SUBTREE_RECORD_SIZE) {
        return tl::unexpected(damaged_collection("Subtree record of " + std::to_string(stored.size()) +
                                                 " bytes is shorter than 33"));
      }
      out.type = DynamicCollectionType::SubtreeV2;
      out.subtree = BtreeHeader::from_le_bytes(stored.data() + 1);
      return out;
    default:
      return tl::unexpected(damaged_collection("Type byte " + std::to_string(stored[0]) +
                                               " is neither inline (1) nor subtree (3)"));
  }
}

std::array<std::uint8_t, SUBTREE_RECORD_SIZE> DynamicCollection::subtree_record(const BtreeHeader& header) {
  std::array<std::uint8_t, SUBTREE_RECORD_SIZE> out{};
  out[0] = static_cast<std::uint8_t>(DynamicCollectionType::SubtreeV2);
  const auto bytes = header.to_le_bytes();
  std::copy(bytes.begin(), bytes.end(), out.begin() + 1);
  return out;
}

std::vector<std::uint8_t> inline_collection(std::span<const Bytes> values, std::size_t value_bytes,
                                            std::optional<std::size_t> value_width) {
  // An empty set has no inline form: `check_inline_image` rejects a count of zero.
  OSKEL_ASSERT(!values.empty());
  // The buffer must be exact, since the parser refuses slack after the last value. Two
  // variable-width values of 2 and 3 bytes take 1 + 4 + 8 + 5 = 18 bytes.
  std::vector<std::uint8_t> out(1 + inline_image_length(values.size(), value_bytes, value_width), 0);
  out[0] = static_cast<std::uint8_t>(DynamicCollectionType::Inline);
  RawLeafBuilder builder(std::span<std::uint8_t>(out).subspan(1), values.size(), value_width, std::size_t{0},
                         value_bytes);
  for (const Bytes value : values) builder.append(value, Bytes());
  builder.finish();
  return out;
}

tl::expected<std::vector<BtreeHeader>, StorageError> parse_subtree_roots(Bytes page, page_store::PageNumber number,
                                                                         std::optional<std::size_t> key_width,
                                                                         std::optional<std::size_t> value_width) {
  std::vector<BtreeHeader> out;
  if (page.size() < PAGE_HEADER_SIZE) return tl::unexpected(damaged_page(number, "Page shorter than its header"));
  if (page[0] == BRANCH) return out;
  if (page[0] != LEAF) {
    return tl::unexpected(damaged_page(number, "Type byte " + std::to_string(page[0]) + " is neither leaf nor branch"));
  }
  // The outer values are collections of differing lengths, so the leaf is read with variable-width
  // values even when the set's own values have a fixed width; `value_width` matters one level
  // down, in the parse.
  const LeafAccessor leaf(page, key_width, std::nullopt);
  for (std::size_t i = 0; i < leaf.num_pairs(); ++i) {
    const auto entry = leaf.entry(i);
    if (!entry) return tl::unexpected(damaged_page(number, "Pair " + std::to_string(i) + " lies outside the page"));
    auto collection = DynamicCollection::parse(entry->second, value_width);
    if (!collection) {
      return tl::unexpected(damaged_page(number, "Pair " + std::to_string(i) + ": " +
                                                     collection.error().corrupted_text()));
    }
    // Headers are copied out, so the result stays usable after the page is released.
    if (collection->type == DynamicCollectionType::SubtreeV2) out.push_back(collection->subtree);
  }
  return out;
}

}  // namespace oskel::tree_store
