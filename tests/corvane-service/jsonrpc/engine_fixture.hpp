#pragma once

// The service on a real loopback socket (see ../http/service_fixture.hpp)
// with braids put straight into its in-memory store, for the tests of the
// provenance, attribution, anchoring, compression and trust methods and
// routes.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../http/service_fixture.hpp"
#include "corvane-core/braid/braid.hpp"
#include "corvane-core/braid/builder.hpp"
#include "corvane-core/encoding/api.hpp"
#include "corvane-core/privacy/privacy_metadata.hpp"

namespace corvane::service::http::testing {

inline nlohmann::json parse_json(std::string_view text) { return core::encoding::parse_json(text).value(); }

// A braid with content hash `hash`, attributed to `agent`, deriving from
// the given hashes; its generating activity associates `agent` in `role`
// first when a role is given.
struct BraidSpec {
  std::string hash;
  std::string agent = "did:key:alice";
  std::vector<std::string> parents = {};
  std::optional<core::agents::AgentRole> role = {};
  std::optional<std::string> privacy = {};  // PrivacyMetadata JSON text
  std::optional<std::string> id = {};       // the identifier instead of "urn:braid:" + hash
};

inline core::braid::Braid make_braid(const BraidSpec& spec) {
  auto builder = core::braid::Braid::builder()
                     .data_hash(spec.hash)
                     .mime_type("text/plain")
                     .with_size(5)
                     .attributed_to(core::agents::Did(spec.agent));
  for (const auto& p : spec.parents) {
    builder = std::move(builder).derived_from(core::entities::EntityReference::by_hash(p));
  }
  if (spec.role) {
    builder = std::move(builder).generated_by(
        core::activities::Activity::builder(core::activities::ActivityType::Kind::Creation)
            .associated_with(core::agents::AgentAssociation(core::agents::Did(spec.agent), *spec.role))
            .build());
  }
  if (spec.privacy) {
    builder = std::move(builder).privacy(
        core::encoding::from_json_text<core::privacy::PrivacyMetadata>(*spec.privacy).value());
  }
  auto braid = std::move(builder).build().value();
  if (spec.id) braid.id = core::types::BraidId(*spec.id);
  return braid;
}

class EngineService : public ::testing::Test {
 protected:
  void put(const BraidSpec& spec) {
    ASSERT_TRUE(fx.state.store->store()->put(make_braid(spec), core::memory::unlimited()).has_value());
  }
  void put(const core::braid::Braid& braid) {
    ASSERT_TRUE(fx.state.store->store()->put(braid, core::memory::unlimited()).has_value());
  }

  // One JSON-RPC request over the socket; the whole answer.
  nlohmann::json rpc(std::string_view method, std::string_view params) {
    Reply r = client.post_json("/jsonrpc", R"({"jsonrpc":"2.0","method":")" + std::string(method) +
                                               R"(","params":)" + std::string(params) + R"(,"id":1})");
    EXPECT_EQ(r.status, 200u);
    return parse_json(r.body);
  }
  // The result, failing the test on an error.
  nlohmann::json result(std::string_view method, std::string_view params) {
    auto r = rpc(method, params);
    EXPECT_TRUE(r.contains("result")) << method << " " << params << " -> " << r.dump();
    return r.contains("result") ? r["result"] : nlohmann::json();
  }
  // The error object, failing the test on a result.
  nlohmann::json error(std::string_view method, std::string_view params) {
    auto r = rpc(method, params);
    EXPECT_TRUE(r.contains("error")) << method << " " << params << " -> " << r.dump();
    return r.contains("error") ? r["error"] : nlohmann::json();
  }

  ServiceFixture fx;
  Client client = fx.server.client();
};

// Every case of a table: the params, then either the expected error code and
// message, or (code 0) nothing beyond success.
struct ErrorCase {
  std::string params;
  std::int64_t code;
  std::string message;
};

}  // namespace corvane::service::http::testing
