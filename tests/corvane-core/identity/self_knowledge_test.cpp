/*
 * Checks how a SelfKnowledge is built from named variables, which it reads through a lookup
 * function that env() makes from a literal list. The port parser is tested alone first, then
 * from_reader, which asks for the name, instance id, capabilities, RPC port and REST port in that
 * order and stops at the first bad port. Only a bad port makes the read fail in these tests; other
 * variables fall back to a default or are taken as they stand. The last tests start from
 * defaults() and check offers() and the uptime arithmetic.
 */
#include <gtest/gtest.h>

#include <regex>

#include "corvane-core/identity/self_knowledge.hpp"
#include "env_fixture.hpp"

namespace corvane::core::identity {
namespace {

using testing::env;

// A port is an optional single plus sign followed by ASCII decimal digits, with a value of at most
// 65535. The value is limited, not the length: 65535 behind twenty zeros is accepted, while a long
// run of nines must be refused and not wrap round. Leading zeros do not mean octal, so 0080 is 80.
// A minus sign is refused even for -0, and no blank is trimmed from either end.
TEST(SelfKnowledge, PortGrammar) {
  struct Case {
    std::string value;
    std::optional<std::uint16_t> port;  // nothing: refused
  };
  const Case cases[] = {
      {"0", 0},          {"80", 80},        {"+80", 80},      {"0080", 80},     {"08080", 8080},
      {"65535", 65535},  {"+0", 0},         {"0000000000000000000065535", 65535},
      {"65536", {}},     {"99999999999999999999999", {}}, {"-1", {}},      {"-0", {}},
      {"+", {}},         {"-", {}},         {"", {}},         {"++80", {}},     {"+-80", {}},
      {" 80", {}},       {"80 ", {}},       {"8 0", {}},      {"\t80", {}},     {"80\n", {}},
      {"80a", {}},       {"0x50", {}},      {"8e1", {}},      {"80.0", {}},     {"\xEF\xBC\x98\xEF\xBC\x90", {}},
  };
  for (const auto& c : cases) {
    auto port = SelfKnowledge::parse_port_from(env({{"RPC_PORT", c.value}}), "RPC_PORT");
    if (c.port) {
      ASSERT_TRUE(port.has_value()) << "value: '" << c.value << "'";
      EXPECT_EQ(*port, *c.port) << "value: '" << c.value << "'";
    } else {
      // Has to be an assertion, because error() may only be read when there is no value.
      ASSERT_FALSE(port.has_value()) << "value: '" << c.value << "'";
      // The error keeps the value exactly as set, blanks included.
      EXPECT_EQ(port.error(), (BootstrapEnvError{"RPC_PORT", c.value}));
    }
  }
}

TEST(SelfKnowledge, PortErrorTexts) {
  auto blank = SelfKnowledge::parse_port_from(env({{"REST_PORT", " 80"}}), "REST_PORT");
  ASSERT_FALSE(blank);
  // Two blanks follow the colon: one belongs to the message, the other is the first character of
  // the value.
  EXPECT_EQ(blank.error().to_string(), "REST_PORT must be a valid port number (0-65535), got:  80");
  // Set but empty is an error, unlike an unset port, which from_reader turns into 0.
  auto empty = SelfKnowledge::parse_port_from(env({{"RPC_PORT", ""}}), "RPC_PORT");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "RPC_PORT must be a valid port number (0-65535), got: ");
}

TEST(SelfKnowledge, UnsetOrNonUtf8VariablesTakeTheirDefaults) {
  // The second lookup sets four variables to bytes that are not valid UTF-8; the last is an
  // encoded surrogate, which UTF-8 forbids. Such a value counts as unset as a whole: the readable
  // "signing" before the bad byte is dropped too, and "80\xFF" gives port 0 where "80a" would give
  // an error.
  for (const auto& lookup : {env({}), env({{"AMBREL_NAME", "\xFF"},
                                           {"AMBREL_CAPABILITIES", "signing,\xC3"},
                                           {"RPC_PORT", "80\xFF"},
                                           {"REST_PORT", "\xED\xA0\x80"}})}) {
    auto sk = SelfKnowledge::from_reader(lookup);
    ASSERT_TRUE(sk.has_value());
    EXPECT_EQ(sk->name, "corvane");
    EXPECT_TRUE(sk->capabilities.empty());
    EXPECT_EQ(sk->rpc_port, 0);
    EXPECT_EQ(sk->rest_port, 0);
  }
}

TEST(SelfKnowledge, ReadsEveryVariable) {
  auto sk = SelfKnowledge::from_reader(env({{"AMBREL_NAME", " corvane-b "},
                                            {"AMBREL_INSTANCE_ID", "not-a-uuid"},
                                            {"AMBREL_CAPABILITIES", "compute"},
                                            {"RPC_PORT", "9000"},
                                            {"REST_PORT", "+8080"}}));
  ASSERT_TRUE(sk.has_value());
  EXPECT_EQ(sk->name, " corvane-b ");  // verbatim, not trimmed
  // The instance id is taken as given, with no check that it is a UUID; the UUID form holds only
  // for ids made when the variable is unset.
  EXPECT_EQ(sk->instance_id, "not-a-uuid");
  EXPECT_EQ(sk->capabilities, std::vector<Capability>{Capability(Capability::Kind::Compute)});
  EXPECT_EQ(sk->rpc_port, 9000);
  EXPECT_EQ(sk->rest_port, 8080);
}

// Empty is a value of its own here. Only an unset name becomes "corvane", and only an unset
// instance id is replaced by a fresh one.
TEST(SelfKnowledge, EmptyNameAndInstanceIdStayEmpty) {
  auto sk = SelfKnowledge::from_reader(env({{"AMBREL_NAME", ""}, {"AMBREL_INSTANCE_ID", ""}}));
  ASSERT_TRUE(sk.has_value());
  EXPECT_EQ(sk->name, "");
  EXPECT_EQ(sk->instance_id, "");
}

TEST(SelfKnowledge, FreshInstanceIdsAreDistinctVersionFourUuids) {
  // The fixed 4 is the UUID version, and the 8, 9, a or b that opens the fourth group is the
  // variant. regex_match must cover the whole string, so surplus characters fail, as do upper-case
  // digits.
  static const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  auto a = SelfKnowledge::from_reader(env({}));
  auto b = SelfKnowledge::from_reader(env({}));
  const SelfKnowledge c = SelfKnowledge::defaults();
  ASSERT_TRUE(a && b);
  for (const auto& id : {a->instance_id, b->instance_id, c.instance_id}) {
    EXPECT_TRUE(std::regex_match(id, form)) << id;
  }
  EXPECT_NE(a->instance_id, b->instance_id);
  EXPECT_NE(a->instance_id, c.instance_id);
  EXPECT_EQ(c.name, "corvane");
  EXPECT_TRUE(c.capabilities.empty());
  EXPECT_EQ(c.rpc_port, 0);
  EXPECT_EQ(c.rest_port, 0);
}

// The list is split at commas, each entry is trimmed, and entries left empty are skipped. Order
// and repeats are kept, so "signing,signing" gives two capabilities. Blanks inside an entry stay,
// as in "session events". The entry "custom:" is not blank, so it is kept as a custom capability
// with an empty name.
TEST(SelfKnowledge, CapabilityList) {
  const Capability signing(Capability::Kind::Signing);
  struct Case {
    std::string value;
    std::vector<Capability> expected;
  };
  const Case cases[] = {
      {"", {}},
      {",", {}},
      {" , \t,", {}},
      // A blank entry and the empty last entry are skipped; unknown words
      // become custom capabilities.
      {"signing,   ,custom:x,attribution,",
       {signing, Capability::custom("x"), Capability::custom("attribution")}},
      {"signing,signing", {signing, signing}},
      {"\xE3\x80\x80SIGNING\xC2\xA0", {signing}},  // trimmed of Unicode white space
      {"session events", {Capability::custom("session events")}},
      {"custom:", {Capability::custom("")}},
  };
  for (const auto& c : cases) {
    auto sk = SelfKnowledge::from_reader(env({{"AMBREL_CAPABILITIES", c.value}}));
    ASSERT_TRUE(sk.has_value());
    EXPECT_EQ(sk->capabilities, c.expected) << "value: '" << c.value << "'";
  }
}

TEST(SelfKnowledge, FirstBadPortEndsTheRead) {
  // Both ports are bad, yet only the RPC port is reported because it is read first.
  auto both = SelfKnowledge::from_reader(env({{"RPC_PORT", "x"}, {"REST_PORT", "y"}}));
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), (BootstrapEnvError{"RPC_PORT", "x"}));

  std::vector<std::string> asked;
  const auto base = env({{"RPC_PORT", "-1"}, {"REST_PORT", "80"}});
  // Wraps the lookup to record each name asked for; the names are copied into strings, so they
  // outlive the views passed in.
  auto rest_unread = SelfKnowledge::from_reader([&](std::string_view name) {
    asked.emplace_back(name);
    return base(name);
  });
  ASSERT_FALSE(rest_unread);
  EXPECT_EQ(rest_unread.error().to_string(), "RPC_PORT must be a valid port number (0-65535), got: -1");
  // REST_PORT is absent: once RPC_PORT is refused, nothing more is looked up.
  EXPECT_EQ(asked, (std::vector<std::string>{"AMBREL_NAME", "AMBREL_INSTANCE_ID", "AMBREL_CAPABILITIES", "RPC_PORT"}));

  auto rest_bad = SelfKnowledge::from_reader(env({{"RPC_PORT", "80"}, {"REST_PORT", "65536"}}));
  ASSERT_FALSE(rest_bad);
  EXPECT_EQ(rest_bad.error(), (BootstrapEnvError{"REST_PORT", "65536"}));
}

// A named kind and a custom capability never match here, even when they spell the same word:
// custom("signing") does not offer Kind::Signing, and Kind::Compute does not offer
// custom("compute"). Custom names also compare by case.
TEST(SelfKnowledge, OffersComparesNamedByKindAndCustomByExactName) {
  SelfKnowledge sk = SelfKnowledge::defaults();
  sk.capabilities = {Capability::custom("signing"), Capability::custom("Attribution"),
                     Capability(Capability::Kind::Compute)};
  EXPECT_FALSE(sk.offers(Capability(Capability::Kind::Signing)));
  EXPECT_TRUE(sk.offers(Capability::custom("signing")));
  EXPECT_TRUE(sk.offers(Capability::custom("Attribution")));
  EXPECT_FALSE(sk.offers(Capability::custom("attribution")));
  EXPECT_TRUE(sk.offers(Capability(Capability::Kind::Compute)));
  EXPECT_FALSE(sk.offers(Capability::custom("compute")));
  EXPECT_FALSE(SelfKnowledge::defaults().offers(Capability(Capability::Kind::Compute)));
}

TEST(SelfKnowledge, UptimeNeverGoesNegative) {
  SelfKnowledge sk = SelfKnowledge::defaults();
  const auto t0 = sk.started_at;
  // Passing the time in keeps these checks free of the real clock: 90 seconds after the start must
  // give exactly 90 seconds.
  EXPECT_EQ(sk.uptime_at(t0 + std::chrono::seconds(90)), std::chrono::seconds(90));
  EXPECT_EQ(sk.uptime_at(t0), SelfKnowledge::Clock::duration::zero());
  // The clock was set back before the start.
  EXPECT_EQ(sk.uptime_at(t0 - std::chrono::hours(1)), SelfKnowledge::Clock::duration::zero());
  // uptime() takes no time argument, so the start is moved an hour ahead to make the difference
  // negative.
  sk.started_at = SelfKnowledge::Clock::now() + std::chrono::hours(1);
  EXPECT_EQ(sk.uptime(), SelfKnowledge::Clock::duration::zero());
}

}  // namespace
}  // namespace corvane::core::identity
