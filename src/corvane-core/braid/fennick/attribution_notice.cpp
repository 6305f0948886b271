/*
 * Builds the notice in one left-to-right pass; streaming a notice goes through the same method, so
 * both give identical text.
 */
#include "corvane-core/braid/fennick/attribution_notice.hpp"

namespace corvane::core::braid::fennick {

std::string AttributionNotice::generate_notice_text() const {
  std::string out = title;
  out += " by ";
  if (contributors.empty()) {
    out += "Unknown contributors";
  } else {
    for (std::size_t i = 0; i < contributors.size(); ++i) {
      // The separator precedes every name but the first, so one contributor gets no comma.
      if (i) out += ", ";
      out += contributors[i];
    }
  }
  out += " \u2014 licensed under ";
  out += license;
  out += " (";
  out += notice_text(category);
  out += ')';
  return out;
}

std::ostream& operator<<(std::ostream& os, const AttributionNotice& n) { return os << n.generate_notice_text(); }

}  // namespace corvane::core::braid::fennick
