#pragma once

// Page checksums: XXH3-128 (seed 0) of a page's bytes up to its used length.

#include <optional>

#include <tl/expected.hpp>

#include "oskel/error.hpp"
#include "oskel/tree_store/page_store/page_number.hpp"
#include "oskel/tree_store/tree_layout.hpp"

namespace oskel::tree_store {

[[nodiscard]] tl::expected<u128, StorageError> leaf_checksum(page_store::PageNumber page, Bytes bytes,
                                                             std::optional<std::size_t> key_width,
                                                             std::optional<std::size_t> value_width);

[[nodiscard]] tl::expected<u128, StorageError> branch_checksum(page_store::PageNumber page, Bytes bytes,
                                                               std::optional<std::size_t> key_width);

}  // namespace oskel::tree_store
