/*
 * Compares sizes in bytes with fixed limits and words a refusal when one is exceeded. Every limit
 * is inclusive, and an empty optional means the text fits, so message text is built only on the
 * refusing path. Nothing is kept between calls, so the checks may run in any order. Most messages
 * come from two shared helpers, while the composed-hash and tag-count checks word their own.
 */
#include "corvane-factory/copy_limits.hpp"

#include <fmt/format.h>

#include "corvane-core/encoding/json_text_size.hpp"

namespace corvane::factory {

namespace {

// `what` carries the verb, "is" or "come to", so that the sentence agrees with a singular or
// plural member.
std::string too_long(std::string_view member, std::string_view what, std::size_t size, std::size_t limit) {
  return fmt::format("`{}` {} {} bytes, more than the {} bytes allowed for what is copied into every braid of the call",
                     member, what, size, limit);
}

std::string makes_too_long(std::string_view item, std::string_view what, std::size_t size, std::size_t limit,
                          std::string_view allowed_for) {
  return fmt::format("`{}` makes a braid whose {} is {} bytes, more than the {} bytes allowed for {}", item, what, size,
                     limit, allowed_for);
}

std::size_t optional_text_size(const std::optional<std::string>& text) noexcept {
  // The four characters of an unquoted JSON null.
  constexpr std::size_t kNull = 4;
  return text ? core::encoding::json_string_text_size(*text) : kNull;
}

}  // namespace

// Counts raw bytes, without JSON quotes or escapes, unlike the witnesses: 1024 passes and 1025 is
// refused.
std::optional<std::string> copied_text_refusal(std::string_view member, std::string_view text) {
  if (text.size() <= kCopiedTextMax) return std::nullopt;
  return too_long(member, "is", text.size(), kCopiedTextMax);
}

std::size_t witnesses_size(const std::vector<core::witness::Witness>& witnesses) noexcept {
  using core::encoding::json_string_text_size;
  // A witness with four empty texts and its three optional ones absent counts 128 + 4 * 2 + 3 * 4
  // = 148, so 110 of them (16280) fit in 16384 and 111 (16428) do not.
  std::size_t n = 0;
  for (const auto& w : witnesses) {
    n += kWitnessFrame + json_string_text_size(w.agent.view()) + json_string_text_size(w.kind) +
         json_string_text_size(w.evidence) + json_string_text_size(w.encoding) + optional_text_size(w.algorithm) +
         optional_text_size(w.tier) + optional_text_size(w.context);
  }
  return n;
}

std::optional<std::string> copied_witnesses_refusal(const std::vector<core::witness::Witness>& witnesses) {
  const std::size_t size = witnesses_size(witnesses);
  if (size <= kCopiedWitnessesMax) return std::nullopt;
  return too_long("witnesses", "come to", size, kCopiedWitnessesMax);
}

std::optional<std::string> identifiers_refusal(std::string_view item, std::size_t hash, std::size_t agent) {
  const auto refused = [&](std::string_view what, std::size_t size) {
    return makes_too_long(item, what, size, kIdentifierMax, "an identifier");
  };
  // When both are too long, only the hash is reported.
  if (hash > kIdentifierMax) return refused("content hash", hash);
  if (agent > kIdentifierMax) return refused("agent", agent);
  return std::nullopt;
}

std::optional<std::string> identifiers_refusal(std::string_view list, std::size_t i, std::size_t hash,
                                               std::size_t agent) {
  // Must test the same limits as the overload below, or an element that one refuses could pass
  // here.
  if (hash <= kIdentifierMax && agent <= kIdentifierMax) return std::nullopt;
  return identifiers_refusal(fmt::format("{}[{}]", list, i), hash, agent);
}

std::optional<std::string> composed_text_refusal(std::string_view member, std::size_t size, std::size_t frame) {
  // Sizes are unsigned, so a frame above the limit would wrap to a huge allowance; it leaves 0
  // instead, and only an empty member fits. A frame of 10 leaves 502.
  const std::size_t left = frame < kIdentifierMax ? kIdentifierMax - frame : 0;
  if (size <= left) return std::nullopt;
  return fmt::format("`{}` is {} bytes, more than the {} bytes left for it in a content hash of at most {} bytes",
                     member, size, left, kIdentifierMax);
}

// `i` counts from zero, so the third tag of `tags` is named `tags[2]`.
std::optional<std::string> tag_refusal(std::string_view list, std::size_t i, std::size_t size) {
  if (size <= kIndexedTextMax) return std::nullopt;
  return makes_too_long(fmt::format("{}[{}]", list, i), "tag", size, kIndexedTextMax, "a tag");
}

std::optional<std::string> tag_count_refusal(std::string_view list, std::size_t count) {
  if (count <= kTagsMax) return std::nullopt;
  return fmt::format("`{}` holds {} tags, more than the {} a braid may carry", list, count, kTagsMax);
}

}  // namespace corvane::factory
