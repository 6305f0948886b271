/*
 * Checks how a caller's request is judged: method names are classed as public or protected, an
 * enforcement mode is chosen from the environment or the listeners' addresses, and the gate
 * combines the two with the caller's token. Environments are passed in as tables, so a test states
 * the variables it depends on. Tokens reach the gate through a TokenSet parsed from digest lines,
 * either built directly or read by from_env from a file.
 */
#include "corvane-service/gate/method_gate.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "corvane-core/hash/sha256.hpp"
#include "env_table.hpp"

namespace corvane::service::gate {
namespace {

using testing::env_of;

// Fields other than bearer_token keep their defaults, so the token alone tells this caller from a
// plain CallerContext.
CallerContext with_token(std::string token) {
  CallerContext c;
  c.bearer_token = std::move(token);
  return c;
}

// The token file line of a token: its digest, never the token itself.
std::string line_for(std::string_view token) { return core::hash::sha256(token).str(); }

// A name that matches nothing is Protected, the empty one included. Matching is case-sensitive, so
// "Tools.List" is not "tools.list", and a bare "health" or "auth" does not gain the public
// standing of "health.check" or "auth.mode".
TEST(MethodGate, ClassifiesByExactNameAndPrefix) {
  struct Case {
    std::string_view method;
    MethodClass expected;
  };
  const Case cases[] = {
      {"tools.list", MethodClass::Public},       {"identity.get", MethodClass::Public},
      {"capability.list", MethodClass::Public},  {"capabilities.list", MethodClass::Public},
      {"lifecycle.status", MethodClass::Public}, {"health.check", MethodClass::Public},
      {"health.liveness", MethodClass::Public},  {"auth.mode", MethodClass::Public},
      {"auth.peer_info", MethodClass::Public},   {"health", MethodClass::Protected},
      {"auth", MethodClass::Protected},          {"Tools.List", MethodClass::Protected},
      {"tools.call", MethodClass::Protected},    {"braid.create", MethodClass::Protected},
      {"attribution.chain", MethodClass::Protected}, {"", MethodClass::Protected},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_method(c.method), c.expected) << c.method;
}

// Letter case is ignored but the whole value must match: " strict" with its leading space and
// "enforcing" both fall back to Permissive, as does any other unrecognised value listed here.
TEST(MethodGate, ModeFromExplicitValue) {
  struct Case {
    std::string_view value;
    EnforcementMode expected;
  };
  const Case cases[] = {
      {"STRICT", EnforcementMode::Enforced},    {"Enforced", EnforcementMode::Enforced},
      {"enforce", EnforcementMode::Enforced},   {" strict", EnforcementMode::Permissive},
      {"enforcing", EnforcementMode::Permissive}, {"true", EnforcementMode::Permissive},
      {"", EnforcementMode::Permissive},
  };
  for (const auto& c : cases) EXPECT_EQ(mode_from_value(c.value), c.expected) << c.value;
}

// The default mode follows the listeners' addresses: a service reachable
// from other hosts must not run open just because the variable was
// forgotten. The reason names what was counted.
TEST(MethodGate, DefaultModeFollowsListenerAddresses) {
  const std::vector<GatedListener> loopback = {
      {"HTTP", "127.0.0.1"}, {"newline TCP JSON-RPC", "::1"}, {"typed RPC", "127.8.9.10"}, {"other", "::ffff:127.0.0.1"}};
  // One exposed listener among loopback ones is enough to enforce, and the reason checked below
  // names that one, not the HTTP listener before it.
  const std::vector<GatedListener> exposed = {{"HTTP", "127.0.0.1"}, {"typed RPC", "0.0.0.0"}};
  // "::" is the IPv6 wildcard address, not the loopback ::1, so it counts as reachable from other
  // hosts.
  const std::vector<GatedListener> remote6 = {{"HTTP", "::"}};
  EXPECT_EQ(choose_mode(env_of({}), loopback).mode, EnforcementMode::Permissive);
  EXPECT_EQ(choose_mode(env_of({{"CORVANE_AUTH_MODE", ""}}), loopback).mode, EnforcementMode::Permissive);
  EXPECT_EQ(choose_mode(env_of({}), exposed).mode, EnforcementMode::Enforced);
  EXPECT_EQ(choose_mode(env_of({}), remote6).mode, EnforcementMode::Enforced);
  EXPECT_EQ(choose_mode(env_of({}), exposed).reason,
            "CORVANE_AUTH_MODE is unset and the typed RPC listener is bound to the non-loopback address 0.0.0.0");
  // Fault: the permissive reason said "every JSON-RPC listener" though the
  // typed RPC listener was counted too.
  EXPECT_EQ(choose_mode(env_of({}), loopback).reason,
            "CORVANE_AUTH_MODE is unset and every listener (HTTP, newline TCP JSON-RPC, typed RPC, other) is bound "
            "to a loopback address");
  // With no listeners nothing is bound to a non-loopback address, so the default stays Permissive.
  EXPECT_EQ(choose_mode(env_of({}), {}).mode, EnforcementMode::Permissive);
  // An explicit value wins either way.
  EXPECT_EQ(choose_mode(env_of({{"CORVANE_AUTH_MODE", "permissive"}}), exposed).mode, EnforcementMode::Permissive);
  EXPECT_EQ(choose_mode(env_of({{"CORVANE_AUTH_MODE", "strict"}}), loopback).mode, EnforcementMode::Enforced);
}

// Only numeric addresses qualify: "localhost" is not resolved, and it and the empty string count
// as non-loopback.
TEST(MethodGate, LoopbackAndOrigin) {
  EXPECT_TRUE(is_loopback_address("127.0.0.1"));
  EXPECT_TRUE(is_loopback_address("::1"));
  EXPECT_FALSE(is_loopback_address("10.0.0.1"));
  EXPECT_FALSE(is_loopback_address("localhost"));
  EXPECT_FALSE(is_loopback_address(""));
  EXPECT_EQ(origin_of_peer("127.0.0.1"), ConnectionOrigin::Loopback);
  EXPECT_EQ(origin_of_peer("192.168.1.4"), ConnectionOrigin::Remote);
  EXPECT_EQ(origin_name(ConnectionOrigin::Unix), "Unix");
  EXPECT_EQ(mode_name(EnforcementMode::Enforced), "enforced");
}

TEST(MethodGate, EnforcedRefusesProtectedWithoutValidToken) {
  auto tokens = TokenSet::parse(line_for("s3cret") + " did:key:alice\n");
  ASSERT_TRUE(tokens) << tokens.error();
  // The set is moved into the gate, so the parse has to be checked before this line and tokens is
  // not used after it.
  const MethodGate gate(EnforcementMode::Enforced, std::make_shared<const TokenSet>(std::move(*tokens)));

  const CallerContext none;
  const CallerContext wrong = with_token("guess");
  const CallerContext right = with_token("s3cret");
  EXPECT_TRUE(gate.check("health.check", none));
  EXPECT_TRUE(gate.check("braid.create", right));
  // A missing token and a wrong one must get the same code and message, so the refusal does not
  // reveal which it was.
  for (const CallerContext* c : std::initializer_list<const CallerContext*>{&none, &wrong}) {
    auto refused = gate.check("braid.create", *c);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              (GateRefusal{-32001, "permission denied: method 'braid.create' requires a capability token"}));
  }
}

TEST(MethodGate, PermissiveAllowsAndTokenlessGateValidatesNothing) {
  const MethodGate permissive(EnforcementMode::Permissive);
  EXPECT_TRUE(permissive.check("braid.create", CallerContext{}));
  const MethodGate enforced(EnforcementMode::Enforced);
  // Without a token file no token is valid, whatever is presented.
  EXPECT_FALSE(enforced.check("braid.create", with_token("")));
  EXPECT_FALSE(enforced.check("braid.create", with_token("anything")));
}

TEST(TokenSet, ParsesDigestsCommentsAndDids) {
  // Covers a comment, a blank line, a digest with no DID, and an indented digest whose DID follows
  // a tab and ends in spaces and a carriage return.
  const std::string text = "# tokens of the operators\n\n" + line_for("a") + "\n  " + line_for("b") +
                           "\tdid:key:bob  \r\n";
  auto set = TokenSet::parse(text);
  ASSERT_TRUE(set) << set.error();
  // Only the two digest lines count; the comment and the blank line add no entry.
  EXPECT_EQ(set->size(), 2u);
  ASSERT_NE(set->match("a"), nullptr);
  EXPECT_FALSE(set->match("a")->did);
  ASSERT_NE(set->match("b"), nullptr);
  // The trailing spaces and carriage return must not become part of the DID.
  EXPECT_EQ(set->match("b")->did, "did:key:bob");
  EXPECT_EQ(set->match("c"), nullptr);
  // The digest is what is stored: presenting the digest text is not the token.
  EXPECT_EQ(set->match(line_for("a")), nullptr);
}

TEST(TokenSet, RefusesMalformedLines) {
  // In turn: no digest prefix, too few digits, characters that are not hexadecimal, and a prefix
  // in the wrong case.
  const std::string_view bad[] = {
      "plaintext-token",
      "sha256:abc",
      "sha256:zz00000000000000000000000000000000000000000000000000000000000000",
      "SHA256:0000000000000000000000000000000000000000000000000000000000000000",
  };
  for (auto line : bad) {
    auto set = TokenSet::parse("# ok\n" + std::string(line));
    ASSERT_FALSE(set) << line;
    EXPECT_TRUE(set.error().starts_with("line 2: ")) << set.error();
  }
}

TEST(MethodGate, FromEnvReadsTokenFile) {
  // The process id keeps test processes running at the same time from sharing a file.
  const auto path = std::filesystem::temp_directory_path() / ("corvane_gate_tokens_" + std::to_string(::getpid()));
  {
    // The inner scope closes the stream, and so flushes the line, before from_env reads the file.
    std::ofstream out(path);
    out << line_for("tok-1") << "\n";
  }
  // With no mode variable set, this non-loopback address is what makes the gate enforce.
  const std::vector<GatedListener> ips = {{"HTTP", "10.1.2.3"}};
  const MethodGate gate = MethodGate::from_env(env_of({{"CORVANE_AUTH_TOKENS_FILE", path.string()}}), ips);
  // Removing the file before the checks shows that the gate answers from what it read when it was
  // made.
  std::filesystem::remove(path);
  EXPECT_TRUE(gate.enforced());
  EXPECT_TRUE(gate.check("braid.get", with_token("tok-1")));
  EXPECT_FALSE(gate.check("braid.get", with_token("tok-2")));

  // A file that cannot be read leaves no token valid.
  const MethodGate missing =
      MethodGate::from_env(env_of({{"CORVANE_AUTH_TOKENS_FILE", (path.string() + ".gone")},
                                   {"CORVANE_AUTH_MODE", "strict"}}),
                           {});
  // The explicit strict mode matters here: with an empty listener list the default would be
  // Permissive and the call would be allowed.
  EXPECT_FALSE(missing.check("braid.get", with_token("tok-1")));
}

}  // namespace
}  // namespace corvane::service::gate
