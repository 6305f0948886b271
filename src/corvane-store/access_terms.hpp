#pragma once

// What a conditional change asks of the braid stored under an identifier
// before it removes or replaces it: the braid's access terms, as they
// concern one reader. They hold nothing in proportion to the braid, and a
// store that keeps records rather than braids reads them from the record
// without decoding the braid, so a braid too large to be read back within
// the memory budget can still be tested, and so removed or replaced.

#include <functional>
#include <optional>

#include "corvane-core/agents/did.hpp"
#include "corvane-core/braid/braid.hpp"
#include "corvane-core/privacy/privacy_level.hpp"

namespace corvane::store {

struct AccessTerms {
  // The braid's visibility; none when it carries no privacy terms.
  std::optional<core::privacy::PrivacyLevel::Kind> visibility;
  // Whether the reader the terms were read for is the braid's owner (its
  // was_attributed_to) or one of those its privacy terms grant access to
  // (granted_access), identities compared byte for byte; false when they
  // were read for nobody.
  bool names_reader = false;

  friend bool operator==(const AccessTerms&, const AccessTerms&) = default;
};

// The terms of `braid` as they concern `reader` (none: nobody).
[[nodiscard]] AccessTerms access_terms(const core::braid::Braid& braid, const core::agents::Did* reader);

// A test of the access terms of the braid stored under an identifier, asked
// by the conditional changes of a store while it holds that identifier
// still: the terms are read for `reader`. What `accepts` reads must be its
// own (it may run on another thread than the one that made it), and it
// must not call the store.
struct BraidCondition {
  std::optional<core::agents::Did> reader;
  std::function<bool(const AccessTerms&)> accepts;

  [[nodiscard]] const core::agents::Did* reader_or_null() const noexcept { return reader ? &*reader : nullptr; }
};

}  // namespace corvane::store
