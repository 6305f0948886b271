/*
 * Checks what a caller can observe of a ServiceError: its text, code word and HTTP status, the
 * engine error it carries, and the JSON answer made from them. A table covers the mapping from
 * error to text, code and status; the later tests take single errors apart through the kind, the
 * typed accessors and into_response(). The expected strings are compared whole, so any change of
 * wording or member order shows up here.
 */
#include "corvane-service/error/service_error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane::service::error {
namespace {

TEST(ServiceError, KindsMapToTextCodeAndStatus) {
  struct Case {
    ServiceError error;
    std::string text;
    std::string_view code;
    unsigned status;
  };
  // The outer kind decides code and status, not the wrapped error: a store's AlreadyExists answers
  // 500, and so does a core validation error, while serialization answers 400. The io row takes
  // its expected text from the error code itself, because the system's wording differs between
  // platforms.
  const Case cases[] = {
      {ServiceError::not_found("abc"), "not found: abc", "not_found", 404},
      {ServiceError::bad_request("x"), "bad request: x", "bad_request", 400},
      {ServiceError::internal("x"), "internal error: x", "internal_error", 500},
      {ServiceError(store::StoreError{store::StoreError::Kind::AlreadyExists, "urn:braid:h"}),
       "store error: Braid already exists: urn:braid:h", "processing_error", 500},
      {ServiceError::query(query::QueryError::braid_not_found(core::types::ContentHash("h"))),
       "query error: Braid not found: h", "processing_error", 500},
      {ServiceError::factory(factory::FactoryError::invalid_input("f")), "factory error: Invalid input: f",
       "processing_error", 500},
      {ServiceError::compression(compression::CompressionError::no_committed_vertices()),
       "compression error: No committed vertices in session", "processing_error", 500},
      {ServiceError(core::error::CorvaneError::validation("data_hash is required")),
       "core error: validation error: data_hash is required", "internal_error", 500},
      {ServiceError::serialization("eof"), "serialization error: eof", "serialization_error", 400},
      {ServiceError(std::make_error_code(std::errc::connection_refused)),
       "io error: " + std::make_error_code(std::errc::connection_refused).message(), "internal_error", 500},
      {ServiceError::transport("t"), "transport error: t", "internal_error", 500},
      {ServiceError::discovery("registry", "unreachable"), "discovery error (registry): unreachable",
       "discovery_error", 503},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    // The text is streamed here to tell which row failed, since many rows share a code and a
    // status.
    EXPECT_EQ(c.error.code_word(), c.code) << c.text;
    EXPECT_EQ(c.error.http_status(), c.status) << c.text;
  }
}

// The engine kinds kept only the engine error's text, so a caller could not
// tell which engine failure it was: the error itself travels now.
TEST(ServiceError, EngineErrorsTravelAsValues) {
  // Two layers: the store error sits inside the query error, so the text carries both prefixes,
  // yet store_error() is null because the accessors answer for the outermost error only.
  const query::QueryError q(store::StoreError{store::StoreError::Kind::AlreadyExists, "urn:braid:h"});
  const ServiceError from_query = q;
  EXPECT_EQ(from_query.kind(), ServiceError::Kind::Query);
  ASSERT_NE(from_query.query_error(), nullptr);
  EXPECT_EQ(*from_query.query_error(), q);
  EXPECT_EQ(from_query.store_error(), nullptr);
  EXPECT_EQ(from_query.to_string(), "query error: Store error: Braid already exists: urn:braid:h");

  const factory::FactoryError f(core::error::CorvaneError::validation("size is required"));
  const ServiceError from_factory = f;
  EXPECT_EQ(from_factory.kind(), ServiceError::Kind::Factory);
  ASSERT_NE(from_factory.factory_error(), nullptr);
  EXPECT_EQ(*from_factory.factory_error(), f);
  EXPECT_EQ(from_factory.core_error(), nullptr);

  // Three layers deep, core inside factory inside compression, and still only compression_error()
  // is set.
  const compression::CompressionError c(f);
  const ServiceError from_compression = c;
  EXPECT_EQ(from_compression.kind(), ServiceError::Kind::Compression);
  ASSERT_NE(from_compression.compression_error(), nullptr);
  EXPECT_EQ(*from_compression.compression_error(), c);
  EXPECT_EQ(from_compression.factory_error(), nullptr);
  auto answer = ServiceError(c).into_response();
  EXPECT_EQ(answer.status, 500u);
  // c's text is pasted in unescaped, so this holds only while it contains nothing that JSON must
  // escape.
  EXPECT_EQ(answer.body, R"({"error":"processing_error","message":"compression error: )" + c.to_string() + R"("})");
}

TEST(ServiceError, ResponseBodyIsErrorThenMessage) {
  // The id holds one quote character; the raw string below expects it as a backslash and a quote.
  const auto answer = ServiceError::not_found("a\"b").into_response();
  EXPECT_EQ(answer.status, 404u);
  EXPECT_EQ(answer.content_type, "application/json");
  EXPECT_EQ(answer.body, R"({"error":"not_found","message":"not found: a\"b"})");
}

TEST(ServiceError, JsonErrorBecomesSerialization) {
  const ServiceError e(core::encoding::DecodeError("expected value", core::encoding::Position{1, 3}));
  EXPECT_EQ(e.kind(), ServiceError::Kind::Serialization);
  EXPECT_EQ(e.to_string(), "serialization error: expected value at line 1 column 3");
}

}  // namespace
}  // namespace corvane::service::error
