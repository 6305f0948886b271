#pragma once

// The numbers of the fields the store reads from a braid's record text
// without decoding it: for a page's filter and order, for a change's access
// terms and for the texts of its index rows.

#include <cstddef>

#include "corvane-core/braid/braid.hpp"
#include "corvane-store-oskel/record_text.hpp"

namespace corvane::store_oskel::record_fields {

using core::braid::Braid;
using core::braid::BraidMetadata;
using core::braid::TessmarkAttributes;
using record_text::field_number;

inline constexpr std::size_t kType = field_number<Braid>("@type");
inline constexpr std::size_t kDataHash = field_number<Braid>("data_hash");
inline constexpr std::size_t kMimeType = field_number<Braid>("mime_type");
inline constexpr std::size_t kSize = field_number<Braid>("size");
inline constexpr std::size_t kDerivedFrom = field_number<Braid>("was_derived_from");
inline constexpr std::size_t kAttributedTo = field_number<Braid>("was_attributed_to");
inline constexpr std::size_t kGeneratedAt = field_number<Braid>("generated_at_time");
inline constexpr std::size_t kMetadata = field_number<Braid>("metadata");
inline constexpr std::size_t kTsmk = field_number<Braid>("tsmk");
inline constexpr std::size_t kTags = field_number<BraidMetadata>("tags");
inline constexpr std::size_t kPrivacy = field_number<BraidMetadata>("privacy");
inline constexpr std::size_t kVisibility = field_number<core::privacy::PrivacyMetadata>("visibility");
inline constexpr std::size_t kGranted = field_number<core::privacy::PrivacyMetadata>("granted_access");
inline constexpr std::size_t kSourceAmbrel = field_number<TessmarkAttributes>("source_ambrel");
inline constexpr std::size_t kSourceGate = field_number<TessmarkAttributes>("source_gate");
inline constexpr std::size_t kNiche = field_number<TessmarkAttributes>("niche");
inline constexpr std::size_t kInlineHash = field_number<core::entities::InlineEntity>("hash");

}  // namespace corvane::store_oskel::record_fields
