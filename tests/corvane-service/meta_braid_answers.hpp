#pragma once

// What a meta-braid's creation answered, over JSON-RPC or the typed RPC:
// created, or refused as too large to be stored (-32602 "Invalid params:
// Braid too large: …", or the typed invalid-input error "Braid too large:
// …"), never "busy"; and how many braids the store holds after it.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane-service/rpc/response.hpp"

namespace corvane::service::testing {

inline void expect_created_or_too_large(const nlohmann::json& answer, bool created, std::uint64_t stored) {
  if (created) {
    EXPECT_TRUE(answer.contains("result")) << answer.dump().substr(0, 300);
    EXPECT_EQ(stored, 1u);
  } else {
    ASSERT_TRUE(answer.contains("error")) << answer.dump().substr(0, 300);
    EXPECT_EQ(answer["error"]["code"], -32602);
    EXPECT_TRUE(answer["error"]["message"].get<std::string>().starts_with("Invalid params: Braid too large: "))
        << answer["error"]["message"];
    EXPECT_EQ(stored, 0u);
  }
}

template <class Created>
void expect_created_or_too_large(const Created& answer, bool created, std::uint64_t stored) {
  if (created) {
    EXPECT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(stored, 1u);
  } else {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, rpc::RpcError::Kind::InvalidInput) << answer.error().message;
    EXPECT_TRUE(answer.error().message.starts_with("Braid too large: ")) << answer.error().message;
    EXPECT_EQ(stored, 0u);
  }
}

}  // namespace corvane::service::testing
