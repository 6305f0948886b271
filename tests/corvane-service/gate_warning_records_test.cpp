// What the method gate writes to the log for each call it lets through or
// refuses: one warning per unauthenticated call to a protected method,
// naming the method and whatever is known of the caller, and nothing for
// public methods or calls with a valid token.
#include <gtest/gtest.h>

#include "corvane-core/hash/sha256.hpp"
#include "corvane-service/gate/method_gate.hpp"
#include "process/log_capture.hpp"

namespace corvane::service::gate {
namespace {

CallerContext caller(std::optional<std::string> token, std::optional<PeerCredentials> peer) {
  CallerContext c;
  c.bearer_token = std::move(token);
  c.peer = peer;
  return c;
}

TEST(GateWarningRecords, OneWarningPerUnauthenticatedProtectedCall) {
  auto tokens = TokenSet::parse(core::hash::sha256("s3cret").str() + "\n");
  ASSERT_TRUE(tokens) << tokens.error();
  auto shared = std::make_shared<const TokenSet>(std::move(*tokens));
  const std::string rejected = "warning method gate: REJECTED unauthenticated call to protected method ";
  const std::string allowed = "warning method gate: unauthenticated call to protected method (permissive — allowing) ";

  struct Case {
    const char* name;
    EnforcementMode mode;
    const char* method;
    CallerContext caller;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"enforced, no peer", EnforcementMode::Enforced, "braid.create", caller(std::nullopt, std::nullopt),
       {rejected + "method=braid.create"}},
      {"enforced, uid only", EnforcementMode::Enforced, "braid.delete", caller(std::nullopt, PeerCredentials{1000, {}}),
       {rejected + "method=braid.delete caller_uid=1000"}},
      {"enforced, uid and pid", EnforcementMode::Enforced, "braid.create",
       caller(std::nullopt, PeerCredentials{0, 4242}), {rejected + "method=braid.create caller_uid=0 caller_pid=4242"}},
      {"enforced, wrong token", EnforcementMode::Enforced, "braid.create", caller("guess", std::nullopt),
       {rejected + "method=braid.create"}},
      {"permissive, no token", EnforcementMode::Permissive, "braid.create",
       caller(std::nullopt, PeerCredentials{7, 8}), {allowed + "method=braid.create caller_uid=7 caller_pid=8"}},
      {"permissive, wrong token", EnforcementMode::Permissive, "braid.create", caller("guess", std::nullopt),
       {allowed + "method=braid.create"}},
      // Nothing to report: a valid token, or a public method.
      {"enforced, valid token", EnforcementMode::Enforced, "braid.create", caller("s3cret", PeerCredentials{1, 2}), {}},
      {"permissive, valid token", EnforcementMode::Permissive, "braid.create", caller("s3cret", std::nullopt), {}},
      {"enforced, public", EnforcementMode::Enforced, "health.check", caller(std::nullopt, std::nullopt), {}},
      {"permissive, public", EnforcementMode::Permissive, "health.liveness", caller(std::nullopt, std::nullopt), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MethodGate gate(c.mode, shared);
    service::testing::LogCapture logs;
    const auto outcome = gate.check(c.method, c.caller);
    EXPECT_EQ(logs.lines(), c.lines);
    // Only the enforced gate refuses, and only what it warned about.
    EXPECT_EQ(outcome.has_value(), c.mode == EnforcementMode::Permissive || c.lines.empty());
  }
}

}  // namespace
}  // namespace corvane::service::gate
