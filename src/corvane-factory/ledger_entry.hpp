#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane-core/encoding/record.hpp"
#include "corvane-core/types/braid_metadata.hpp"
#include "corvane-core/types/content_hash.hpp"
#include "corvane-core/types/ledger_commit_ref.hpp"

namespace corvane::factory {

// An entry of the ledger's chain that a braid is to be made for: where the
// entry sits (chain, entry hash, position) and the content it records.
// Nothing is checked for form.
struct LedgerEntryRecord {
  std::string tholk_id;
  core::types::ContentHash entry_hash;
  std::uint64_t index = 0;
  core::types::ContentHash data_hash;
  std::string mime_type;
  std::uint64_t size = 0;
  std::optional<core::types::BraidMetadata> metadata;
};

// Reads a session's ledger entry text "chain|entry hash|index": exactly three
// pieces split at every '|', the third an unsigned 64-bit decimal number (an
// optional leading '+', then digits only). Anything else, and an absent text,
// gives nothing; the first two pieces are taken as they are.
[[nodiscard]] std::optional<core::types::LedgerCommitRef> parse_ledger_entry(std::optional<std::string_view> text);

}  // namespace corvane::factory

template <>
struct corvane::core::encoding::Record<corvane::factory::LedgerEntryRecord> {
  using L = corvane::factory::LedgerEntryRecord;
  static constexpr std::string_view name = "LedgerEntryRecord";
  static constexpr auto fields =
      std::make_tuple(field("tholk_id", &L::tholk_id), field("entry_hash", &L::entry_hash),
                      field("index", &L::index), field("data_hash", &L::data_hash),
                      field("mime_type", &L::mime_type), field("size", &L::size),
                      field("metadata", &L::metadata).with_default());
};
