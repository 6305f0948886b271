#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "corvane-core/braid/fennick/content_category.hpp"
#include "corvane-core/encoding/record.hpp"

namespace corvane::core::braid::fennick {

// A line to put beside reused content: the work, who made it, the licence
// and what kind of content it is.
struct AttributionNotice {
  std::string title;
  std::string license;  // licence text, e.g. LicenseExpression::text()
  std::vector<std::string> contributors;
  ContentCategory category = ContentCategory::MixedContent;

  // "{title} by {contributors} — licensed under {license} ({category})",
  // the contributors joined with ", " or "Unknown contributors" when there
  // are none.
  [[nodiscard]] std::string generate_notice_text() const;

  friend bool operator==(const AttributionNotice&, const AttributionNotice&) = default;
};

// Writes generate_notice_text().
std::ostream& operator<<(std::ostream& os, const AttributionNotice& n);

}  // namespace corvane::core::braid::fennick

template <>
struct corvane::core::encoding::Record<corvane::core::braid::fennick::AttributionNotice> {
  using N = corvane::core::braid::fennick::AttributionNotice;
  static constexpr std::string_view name = "AttributionNotice";
  static constexpr auto fields =
      std::make_tuple(field("title", &N::title), field("license", &N::license),
                      field("contributors", &N::contributors), field("category", &N::category));
};
