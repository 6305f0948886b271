/*
 * Maps a reason to its variant name or its readable sentence, both found by numeric value;
 * streaming prints the sentence.
 */
#include "corvane-compression/discard_reason.hpp"

namespace corvane::compression {

namespace {

// Entries follow the enumerator order: ExploratoryOnly is 2 and reads the third text. Reordering
// the enum without this table would silently pair reasons with wrong texts.
constexpr std::array<std::string_view, 6> kDisplay = {
    "session was rolled back", "session has no vertices", "all branches were exploratory",
    "content below threshold", "duplicate provenance",    "session marked as ephemeral",
};

}  // namespace

std::string_view name_of(DiscardReason reason) noexcept {
  return core::encoding::UnitEnum<DiscardReason>::names[static_cast<std::size_t>(reason)];
}

std::string_view display_text(DiscardReason reason) noexcept { return kDisplay[static_cast<std::size_t>(reason)]; }

std::ostream& operator<<(std::ostream& os, DiscardReason reason) { return os << display_text(reason); }

}  // namespace corvane::compression
