#pragma once

// The lengths the texts of a write of several braids are held to (the
// recordings, and a compression that stores), so that what one request
// makes the persistent store write stays within a multiple of what it
// sent plus a fixed amount per braid. Each check answers why a text is
// refused (the member, its size and the limit), for the front end to
// answer as the caller's error before anything of the request is built
// or stored.
//
// Texts the request gives once and each braid carries, some of them more
// than once: a session's identifier, source, niche and ledger entry, a
// dehydration's witnesses, a pipeline's agent. Braids held in memory share
// such a text, but each braid's record on disk holds copies of its own: a
// request of n braids makes the store write it n times. Each is held to a
// length fit for an identifier or a hash (the witnesses to a few
// signatures).
//
// The content hash each braid is made of and the agent it is attributed
// to: both go into the store's index keys (its identifier is made of the
// hash), and each braid the store writes rewrites the index pages its keys
// fall in, so that what storing a braid writes grows with the length of
// the keys near it. Each is held to a length fit for an identifier. So is
// each of a braid's tags, which has an index key of its own, to the length
// of a text given once for every braid.

#include <cstddef>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-core/witness/witness.hpp"

namespace corvane::factory {

// The longest text, in bytes, that a request may give once for every
// braid.
inline constexpr std::size_t kCopiedTextMax = 1024;
// The most a dehydration's witnesses, which every braid of it carries, may
// count (witnesses_size).
inline constexpr std::size_t kCopiedWitnessesMax = 16 * 1024;
// What each witness counts beyond its texts: its member names, its time and
// the punctuation its record's JSON text writes around them.
inline constexpr std::size_t kWitnessFrame = 128;
// The longest content hash a braid of such a write may be made of, and the
// longest agent it may be attributed to.
inline constexpr std::size_t kIdentifierMax = 512;
// The longest tag a braid may carry.
inline constexpr std::size_t kIndexedTextMax = kCopiedTextMax;

// Why `text`, given as `member` and copied into every braid, is refused:
// "`<member>` is <n> bytes, more than the <limit> bytes allowed for what is
// copied into every braid of the call"; none when it fits.
[[nodiscard]] std::optional<std::string> copied_text_refusal(std::string_view member, std::string_view text);

// What `witnesses` count against kCopiedWitnessesMax: about their JSON
// text, never less: each text as JSON writes it (quoted and escaped, null
// when absent) and kWitnessFrame for each witness.
[[nodiscard]] std::size_t witnesses_size(const std::vector<core::witness::Witness>& witnesses) noexcept;
// Why such witnesses are refused, the same way; none when they fit.
[[nodiscard]] std::optional<std::string> copied_witnesses_refusal(
    const std::vector<core::witness::Witness>& witnesses);

// Why the braid made of `item` (a member of the request, or an element of
// one: "contributions[3]") is refused when its content hash (`hash` bytes)
// or its agent (`agent` bytes) is longer than kIdentifierMax: "`<item>`
// makes a braid whose content hash is <n> bytes, more than the <limit>
// bytes allowed for an identifier"; none when both fit.
[[nodiscard]] std::optional<std::string> identifiers_refusal(std::string_view item, std::size_t hash,
                                                             std::size_t agent);
// The same for the i-th element of the list `list`: its name is made only
// when it is refused.
[[nodiscard]] std::optional<std::string> identifiers_refusal(std::string_view list, std::size_t i, std::size_t hash,
                                                             std::size_t agent);

// Why `member` (`size` bytes), which goes into a braid's content hash
// beside other texts of `frame` bytes at the least (a composed hash, such
// as "pipeline:" session ":" agent), is refused when that hash would be
// longer than kIdentifierMax: "`<member>` is <n> bytes, more than the
// <left> bytes left for it in a content hash of at most <limit> bytes";
// none when it fits. The member's own limit is then kIdentifierMax less
// its frame, whatever longer limit it has as a text of its own.
[[nodiscard]] std::optional<std::string> composed_text_refusal(std::string_view member, std::size_t size,
                                                               std::size_t frame);

// Why the braid made of the list `list` of tags is refused when the i-th of
// them (`size` bytes) is longer than kIndexedTextMax: "`<list>[<i>]` makes
// a braid whose tag is <n> bytes, more than the <limit> bytes allowed for a
// tag"; none when it fits.
[[nodiscard]] std::optional<std::string> tag_refusal(std::string_view list, std::size_t i, std::size_t size);
// The same for the first of `tags` that is too long (each a std::string or
// a text with view()); none when all fit.
template <std::ranges::input_range Tags>
[[nodiscard]] std::optional<std::string> tags_refusal(std::string_view list, const Tags& tags) {
  std::size_t i = 0;
  for (const auto& tag : tags) {
    std::size_t size = 0;
    if constexpr (requires { tag.view(); }) {
      size = tag.view().size();
    } else {
      size = std::string_view(tag).size();
    }
    if (auto refused = tag_refusal(list, i++, size)) return refused;
  }
  return std::nullopt;
}

// The most tags a braid may carry. Each tag is a row of the store's tag
// index, and a write copies the whole path of index pages down to each row
// it adds, however short the tag: on a store whose index keys are at their
// limits (keys of about 1.5 KB, two or three to a branch page) that path is
// about ten pages, some 40 KB for each tag spread away from the others,
// growing with the depth of the index (the log of the store's size). One
// create of 20,000 short tags (201 KB) made the store write 51.5 MB. What a
// create may write for its tags is bounded by this number (the stated
// bound counts 64 KiB for each tag; 64 short tags over an index of 5,500
// braids of such keys wrote 2.4-2.8 MB), while ordinary braids, of a few
// tags or tens, are accepted. With kIndexedTextMax this also bounds the
// bytes of a braid's index keys.
inline constexpr std::size_t kTagsMax = 64;

// Why the braid made of the list `list` of tags is refused: for more than
// kTagsMax tags, "`<list>` holds <n> tags, more than the <limit> a braid may
// carry"; or, as tags_refusal, for the first tag longer than
// kIndexedTextMax. None when they fit.
[[nodiscard]] std::optional<std::string> tag_count_refusal(std::string_view list, std::size_t count);
template <std::ranges::sized_range Tags>
[[nodiscard]] std::optional<std::string> index_tags_refusal(std::string_view list, const Tags& tags) {
  if (auto refused = tag_count_refusal(list, std::ranges::size(tags))) return refused;
  return tags_refusal(list, tags);
}

}  // namespace corvane::factory
