/*
 * Pins down how an integration error reads, compares and carries a lower-level error, and how an
 * error object is picked out of a JSON-RPC response. Two of the tests walk a table of inputs and
 * expected results; the third builds errors by implicit conversion and asks for the lower error
 * back. Nothing here needs a peer or a network.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane-core/encoding/api.hpp"
#include "corvane-integration/errors/integration_error.hpp"

namespace corvane::integration::errors {
namespace {

using Kind = IntegrationError::Kind;
using Phase = IpcErrorPhase::Kind;

TEST(IntegrationError, DisplayTexts) {
  // The phase decides which number is shown: {HttpStatus, 503, 0} gives http_503 from the second
  // field, {JsonRpcError, 0, -32601} gives jsonrpc_-32601 from the third. Wrapped errors keep
  // their own prefix after the outer one, as in "Store error: Braid already exists: urn:braid:h".
  const std::pair<IntegrationError, std::string> cases[] = {
      {IntegrationError::ipc({Phase::HttpStatus, 503, 0}, "m"), "IPC error (http_503): m"},
      {IntegrationError::ipc({Phase::JsonRpcError, 0, -32601}, "m"), "IPC error (jsonrpc_-32601): m"},
      {IntegrationError::ipc({Phase::InvalidJson}, "x"), "IPC error (invalid_json): x"},
      {IntegrationError::ipc({Phase::NoResult}, "x"), "IPC error (no_result): x"},
      {IntegrationError::connection("p", "m"), "p connection error: m"},
      {IntegrationError::text(Kind::Discovery, "d"), "Discovery error: d"},
      {IntegrationError::text(Kind::Timeout, "t"), "Operation timeout: t"},
      {IntegrationError::text(Kind::NotImplemented, "n"), "Not implemented: n"},
      {IntegrationError::compression(compression::CompressionError(compression::CompressionError::Kind::Analysis, "c")),
       "Compression error: Analysis error: c"},
      {IntegrationError::from_store(store::StoreError{store::StoreError::Kind::AlreadyExists, "urn:braid:h"}),
       "Store error: Braid already exists: urn:braid:h"},
      {IntegrationError::from_core(core::error::CorvaneError::validation("size is required")),
       "Core error: validation error: size is required"},
      {IntegrationError::no_rpc_address(), "Ambrel has no rpc address"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.to_string(), text);
}

// The Compression, Store and Core kinds kept only the lower error's text, so
// a caller could not ask which failure it was: the error itself travels.
TEST(IntegrationError, LowerErrorsTravelAsValues) {
  const compression::CompressionError c = compression::CompressionError::no_committed_vertices();
  const IntegrationError from_c = c;
  // The conversion is implicit, and the type of the lower error alone selects the kind.
  EXPECT_EQ(from_c.kind, Kind::Compression);
  ASSERT_NE(from_c.compression_error(), nullptr);
  EXPECT_EQ(*from_c.compression_error(), c);
  // An accessor for another kind gives null, so callers can probe for the kind they handle.
  EXPECT_EQ(from_c.store_error(), nullptr);

  const store::StoreError s{store::StoreError::Kind::AlreadyExists, "urn:braid:h"};
  const IntegrationError from_s = s;
  EXPECT_EQ(from_s.kind, Kind::Store);
  ASSERT_NE(from_s.store_error(), nullptr);
  EXPECT_EQ(*from_s.store_error(), s);

  const auto core_error = core::error::CorvaneError::validation("size is required");
  const IntegrationError from_core = core_error;
  EXPECT_EQ(from_core.kind, Kind::Core);
  ASSERT_NE(from_core.core_error(), nullptr);
  EXPECT_EQ(*from_core.core_error(), core_error);
  EXPECT_EQ(from_core.compression_error(), nullptr);

  // Two errors of one kind differ when their lower errors do.
  EXPECT_NE(IntegrationError(s), IntegrationError(store::StoreError{store::StoreError::Kind::AlreadyExists, "x"}));
  // Conversion and the named factory must build equal values.
  EXPECT_EQ(IntegrationError(s), IntegrationError::from_store(s));
}

TEST(ExtractRpcError, TakesIntegerCodesAndDefaultsTheMessage) {
  // The parse result is dereferenced unchecked, so each text in the table has to be valid JSON.
  auto parse = [](std::string_view text) { return *core::encoding::parse_json(text); };
  using R = std::optional<std::pair<std::int64_t, std::string>>;
  // The code decides whether there is an error at all; a missing or non-string message merely
  // becomes "unknown error". 9223372036854775807 is the largest signed 64-bit value and is taken,
  // while one more gives nothing instead of wrapping. 1e3 is a whole number but is written as a
  // floating-point one, so it is refused like 1.5.
  const std::pair<std::string_view, R> cases[] = {
      {R"({"error":{"code":-32601,"message":"Method not found"}})", R{{-32601, "Method not found"}}},
      {R"({"error":{"code":-32601}})", R{{-32601, "unknown error"}}},
      {R"({"error":{"code":7,"message":3}})", R{{7, "unknown error"}}},
      {R"({"error":{"code":9223372036854775807,"message":"m"}})", R{{9223372036854775807, "m"}}},
      {R"({"error":{"code":9223372036854775808,"message":"m"}})", std::nullopt},
      {R"({"error":{"code":1.5,"message":"m"}})", std::nullopt},
      {R"({"error":{"code":1e3,"message":"m"}})", std::nullopt},
      {R"({"error":{"code":"1","message":"m"}})", std::nullopt},
      {R"({"error":{"message":"m"}})", std::nullopt},
      {R"({"result":{}})", std::nullopt},
      {R"([{"error":{"code":1}}])", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(extract_rpc_error(parse(text)), expected) << text;
}

}  // namespace
}  // namespace corvane::integration::errors
