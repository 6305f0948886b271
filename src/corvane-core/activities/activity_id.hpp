#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "corvane-core/types/shared_text.hpp"

namespace corvane::core::activities {

// An activity's identifier: "urn:activity:uuid:" and a fresh version-4 UUID,
// or "urn:activity:task:" and a task text. Any other text is taken
// unchanged, the empty text included; nothing checks the form.
class ActivityId : public types::SharedText {
 public:
  static constexpr std::string_view kUuidPrefix = "urn:activity:uuid:";
  static constexpr std::string_view kTaskPrefix = "urn:activity:task:";

  // A fresh "urn:activity:uuid:" identifier, different on every call; the
  // default is one too.
  ActivityId() : SharedText(generate_text()) {}
  explicit ActivityId(std::string text) : SharedText(std::move(text)) {}
  explicit ActivityId(std::string_view text) : SharedText(text) {}
  explicit ActivityId(const char* text) : SharedText(text) {}

  [[nodiscard]] static ActivityId generate() { return ActivityId(); }
  // "urn:activity:task:" followed by the task text exactly as given.
  [[nodiscard]] static ActivityId from_task(std::string_view task);

  // ActivityId("text") with the text escaped.
  [[nodiscard]] std::string debug() const;

 private:
  static std::string generate_text();
};

// Writes the identifier text unchanged.
std::ostream& operator<<(std::ostream& os, const ActivityId& id);

}  // namespace corvane::core::activities

template <>
struct corvane::core::encoding::Codec<corvane::core::activities::ActivityId>
    : corvane::core::types::SharedTextCodec<corvane::core::activities::ActivityId> {};

template <>
struct std::hash<corvane::core::activities::ActivityId> {
  std::size_t operator()(const corvane::core::activities::ActivityId& id) const noexcept {
    return std::hash<std::string_view>{}(id.view());
  }
};
