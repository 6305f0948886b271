#pragma once

// The lengths a recording's texts are held to (factory/copy_limits.hpp),
// as the recording methods refuse them: -32602 "Invalid params: " and why,
// before anything of the call is built or stored.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "corvane-core/witness/witness.hpp"
#include "corvane-factory/copy_limits.hpp"
#include "corvane-service/jsonrpc/dispatch_outcome.hpp"

namespace corvane::service::jsonrpc {

using factory::kCopiedTextMax;
using factory::kCopiedWitnessesMax;
using factory::kIdentifierMax;

// Refuses the call with `refusal` when there is one (-32602 "Invalid
// params: " and it).
[[nodiscard]] tl::expected<void, DispatchError> fits_unless(std::optional<std::string> refusal);

// A text of the call's params copied into every braid: the member it was
// given as, and the text (none when it was not given).
struct CopiedText {
  std::string_view member;
  std::optional<std::string_view> text;
};

// Refuses the first of `texts` longer than kCopiedTextMax.
[[nodiscard]] tl::expected<void, DispatchError> copied_texts_fit(std::initializer_list<CopiedText> texts);
// Refuses witnesses that count more than kCopiedWitnessesMax.
[[nodiscard]] tl::expected<void, DispatchError> copied_witnesses_fit(
    const std::vector<core::witness::Witness>& witnesses);
// Refuses the braid made of `item`, or of the i-th element of `list`, when
// its content hash (`hash` bytes) or agent (`agent` bytes) is longer than
// kIdentifierMax.
[[nodiscard]] tl::expected<void, DispatchError> braid_identifiers_fit(std::string_view item, std::size_t hash,
                                                                      std::size_t agent);
[[nodiscard]] tl::expected<void, DispatchError> braid_identifiers_fit(std::string_view list, std::size_t i,
                                                                      std::size_t hash, std::size_t agent);
// Refuses `member` (`size` bytes), composed into a braid's content hash
// beside `frame` bytes of other texts, when that hash would be longer than
// kIdentifierMax (factory::composed_text_refusal).
[[nodiscard]] tl::expected<void, DispatchError> composed_text_fits(std::string_view member, std::size_t size,
                                                                   std::size_t frame);

}  // namespace corvane::service::jsonrpc
