/*
 * Checks how Capability is parsed from text, printed and compared. from_string yields nothing for
 * empty text, one of the five built-in kinds for a known spelling, and otherwise a custom name
 * kept as written, apart from one leading prefix. Printing adds that prefix to custom names, which
 * is what lets to_string and from_string undo each other.
 */
#include <gtest/gtest.h>

#include "corvane-core/identity/capability.hpp"

namespace corvane::core::identity {
namespace {

using Kind = Capability::Kind;

TEST(Capability, FromString) {
  struct Case {
    std::string text;
    std::optional<Capability> expected;
  };
  // The checks run from specific to general. "signing" is a built-in kind, but "custom:signing" is
  // a custom name, since the text after the prefix is not matched against the built-in names
  // again. "custom:custom:x" loses one prefix and keeps "custom:x". A prefix in another letter
  // case, such as "cUSTOM:x", is not recognized, so the whole text becomes the name. Empty text
  // gives nothing, whereas "custom:" gives a custom capability with an empty name.
  const Case cases[] = {
      {"", std::nullopt},
      // Texts of one to six bytes are custom names, whatever they say.
      {" ", Capability::custom(" ")},
      {"custom", Capability::custom("custom")},
      {"SIGN", Capability::custom("SIGN")},
      // The five names, ASCII letters case-blind.
      {"signing", Capability(Kind::Signing)},
      {"SIGNING", Capability(Kind::Signing)},
      {"Signing", Capability(Kind::Signing)},
      {"anchoring", Capability(Kind::Anchoring)},
      {"AnChOrInG", Capability(Kind::Anchoring)},
      {"discovery", Capability(Kind::Discovery)},
      {"COMPUTE", Capability(Kind::Compute)},
      {"session_events", Capability(Kind::SessionEvents)},
      {"SESSION-EVENTS", Capability(Kind::SessionEvents)},
      {"SessionEvents", Capability(Kind::SessionEvents)},
      {"sessionevents", Capability(Kind::SessionEvents)},
      // No other spellings, and no trimming.
      {"session events", Capability::custom("session events")},
      {"session__events", Capability::custom("session__events")},
      {"session-Events ", Capability::custom("session-Events ")},
      {" signing", Capability::custom(" signing")},
      {"signings", Capability::custom("signings")},
      // Three prefix spellings only, stripped once.
      {"custom:x", Capability::custom("x")},
      {"Custom:x", Capability::custom("x")},
      {"CUSTOM:x", Capability::custom("x")},
      {"cUSTOM:x", Capability::custom("cUSTOM:x")},
      {"custom:", Capability::custom("")},
      {"custom:signing", Capability::custom("signing")},
      {"custom:custom:x", Capability::custom("custom:x")},
      {"custom: x ", Capability::custom(" x ")},
      {"attribution", Capability::custom("attribution")},
      {"Attribution", Capability::custom("Attribution")},
      {"caf\xC3\xA9-ai", Capability::custom("caf\xC3\xA9-ai")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Capability::from_string(c.text), c.expected) << "text: '" << c.text << "'";
  }
}

TEST(Capability, DisplayReadsBackToTheSameCapability) {
  struct Case {
    Capability capability;
    std::string display;
    std::string debug;
  };
  // Custom names print with the prefix even when they match a built-in name; without it,
  // custom("signing") would read back as the built-in kind. Quotes are escaped in the debug form
  // only, as the display form has to be readable by from_string.
  const Case cases[] = {
      {Capability(Kind::Signing), "signing", "Signing"},
      {Capability(Kind::Anchoring), "anchoring", "Anchoring"},
      {Capability(Kind::SessionEvents), "session_events", "SessionEvents"},
      {Capability(Kind::Discovery), "discovery", "Discovery"},
      {Capability(Kind::Compute), "compute", "Compute"},
      {Capability::custom("attribution"), "custom:attribution", R"(Custom("attribution"))"},
      {Capability::custom(""), "custom:", R"(Custom(""))"},
      {Capability::custom("signing"), "custom:signing", R"(Custom("signing"))"},
      {Capability::custom("x"), "custom:x", R"(Custom("x"))"},
      {Capability::custom("custom:x"), "custom:custom:x", R"(Custom("custom:x"))"},
      {Capability::custom("say \"hi\""), "custom:say \"hi\"", R"(Custom("say \"hi\""))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.capability.to_string(), c.display);
    EXPECT_EQ(c.capability.debug_string(), c.debug);
    // Starts from the printed text, so a change to either the printer or the parser alone breaks
    // this check.
    EXPECT_EQ(Capability::from_string(c.display), c.capability) << c.display;
  }
}

TEST(Capability, Equality) {
  EXPECT_EQ(Capability(Kind::Signing), Capability(Kind::Signing));
  EXPECT_NE(Capability(Kind::Signing), Capability(Kind::Compute));
  // The kind takes part in the comparison, so a custom name never equals the built-in capability
  // spelled the same way.
  EXPECT_NE(Capability(Kind::Signing), Capability::custom("signing"));
  EXPECT_EQ(Capability::custom("x"), Capability::custom("x"));
  // Case is ignored only when matching built-in names; custom names compare byte for byte.
  EXPECT_NE(Capability::custom("x"), Capability::custom("X"));
  EXPECT_NE(Capability::custom(""), Capability::custom(" "));
  EXPECT_EQ(Capability::custom("").custom_name(), "");
  EXPECT_EQ(Capability::custom("").kind(), Kind::Custom);
}

}  // namespace
}  // namespace corvane::core::identity
