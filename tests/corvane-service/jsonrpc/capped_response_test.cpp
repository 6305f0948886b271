// Answers written with a limit: the whole text when it fits, and when it
// does not, a stop soon after the limit instead of the whole text.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../rpc_harness.hpp"
#include "corvane-core/encoding/api.hpp"
#include "corvane-service/app/app_state.hpp"
#include "corvane-service/jsonrpc/response.hpp"
#include "corvane-service/listener/tcp_jsonrpc_listener.hpp"

namespace corvane::service::jsonrpc {
namespace {

using service::testing::put_big_braids;
using service::testing::run_sync;

// An answer far past the line limit was written out in full (hundreds of
// MiB for a large result) before its length was looked at.
TEST(CappedResponse, StopsSoonAfterTheLimitAndWritesWhatFitsUnchanged) {
  constexpr std::size_t kLimit = 1024 * 1024;
  nlohmann::json many_small = nlohmann::json::array();
  for (int i = 0; i < 200'000; ++i) many_small.push_back({{"n", i}, {"s", "abcdefgh"}});
  nlohmann::json wide_object = nlohmann::json::object();
  for (int i = 0; i < 100'000; ++i) wide_object["key" + std::to_string(i)] = "value";
  JsonRpcResponse with_data = JsonRpcResponse::failure(1, -32000, "failed");
  with_data.error->data = nlohmann::json{{"blob", std::string(4 * kLimit, 'x')}};
  struct Case {
    const char* what;
    JsonRpcResponse response;
    bool fits;
  };
  const Case cases[] = {
      {"a small result", JsonRpcResponse::success(7, {{"a", {1, 2.5, "x\n\"y", nullptr, true}}}), true},
      {"a string just inside", JsonRpcResponse::success(1, std::string(kLimit - 64, 'a')), true},
      {"one long string", JsonRpcResponse::success(1, std::string(32 * kLimit, 'a')), false},
      {"one long string of control bytes", JsonRpcResponse::success(1, std::string(8 * kLimit, '\x01')), false},
      {"many small elements", JsonRpcResponse::success(1, many_small), false},
      {"a wide object", JsonRpcResponse::success(1, wide_object), false},
      {"long error data", with_data, false},
      {"a long message", JsonRpcResponse::failure(1, -32000, std::string(2 * kLimit, 'm')), false},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(append_response_within(out, c.response, TextBounds{.limit = kLimit}), c.fits) << c.what;
    if (c.fits) {
      EXPECT_EQ(out, response_text(c.response)) << c.what;
    } else {
      EXPECT_GT(out.size(), kLimit) << c.what;
      EXPECT_LE(out.size(), kLimit + kTextOverrun + 16) << c.what;
    }
  }
}

// The newline listener's answer past its line limit: the internal error
// with the request's id in its place.
TEST(CappedResponse, AnAnswerPastTheLineLimitBecomesAnInternalError) {
  auto state = app::AppState::new_memory(core::agents::Did("did:ambrel:test"));
  ASSERT_NO_FATAL_FAILURE(put_big_braids(state, 9));
  const auto line = run_sync(listener::answer_line(
      state, R"({"jsonrpc":"2.0","method":"braid.query","params":{"filter":{}},"id":"q"})"));
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"answer exceeds the 8388608-byte line )"
                   R"(limit"},"id":"q"})");
}

}  // namespace
}  // namespace corvane::service::jsonrpc
