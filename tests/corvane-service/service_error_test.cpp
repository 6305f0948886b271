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
  const Case cases[] = {
      {ServiceError::not_found("abc"), "not found: abc", "not_found", 404},
      {ServiceError::bad_request("x"), "bad request: x", "bad_request", 400},
      {ServiceError::internal("x"), "internal error: x", "internal_error", 500},
      {ServiceError(store::StoreError{store::StoreError::Kind::AlreadyExists, "urn:braid:h"}),
       "store error: Braid already exists: urn:braid:h", "processing_error", 500},
      {ServiceError::query("Braid not found: h"), "query error: Braid not found: h", "processing_error", 500},
      {ServiceError::factory("f"), "factory error: f", "processing_error", 500},
      {ServiceError::compression("c"), "compression error: c", "processing_error", 500},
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
    EXPECT_EQ(c.error.code_word(), c.code) << c.text;
    EXPECT_EQ(c.error.http_status(), c.status) << c.text;
  }
}

TEST(ServiceError, ResponseBodyIsErrorThenMessage) {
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
