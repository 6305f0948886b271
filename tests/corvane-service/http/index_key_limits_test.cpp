// The texts of a braid the store builds index keys of: its content hash,
// its agent and each of its tags. Each later write that falls in an index
// page holding a long key writes that key again, so one braid created with
// a 1 MB content hash, agent or tag made every later write near it write
// about as much again. Every front end that creates one braid now refuses
// such a text, naming the member, its size and the limit, before anything
// is built or stored.
#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../rpc_harness.hpp"
#include "corvane-factory/copy_limits.hpp"
#include "corvane-service/rpc/server.hpp"
#include "service_fixture.hpp"
#include "state_over.hpp"

namespace corvane::service::http::testing {
namespace {

using nlohmann::json;
using service::testing::run_sync;

// The texts one create gives: the content hash, the agent (where the
// caller names it) and the tags (where the caller gives them).
struct Texts {
  std::string hash;
  std::string agent;
  std::vector<std::string> tags;
};

enum class Path {
  JsonRpcCreate,
  JsonRpcCreateMetadata,
  JsonRpcContribution,
  JsonRpcTrustEvent,  // the content hash as its origin gate
  JsonRpcWitness,     // of the braid `root`
  RestCreate,
  TypedCreate,
};

class IndexKeyLimits : public ::testing::Test {
 protected:
  // What `path` answers to a create of `t`: "stored", or the refusal's
  // reason once the path's own frame of an invalid-params error is taken
  // off; anything else in full.
  std::string create(Path path, const Texts& t) {
    switch (path) {
      case Path::JsonRpcCreate:
        return jsonrpc("braid.create", {{"data_hash", t.hash}, {"mime_type", "text/plain"}, {"size", 1},
                                        {"tags", t.tags}});
      case Path::JsonRpcCreateMetadata:
        return jsonrpc("braid.create", {{"data_hash", t.hash}, {"mime_type", "text/plain"}, {"size", 1},
                                        {"metadata", {{"tags", t.tags}}}});
      case Path::JsonRpcContribution:
        return jsonrpc("contribution.record", {{"agent", t.agent}, {"role", "Creator"}, {"content_hash", t.hash}});
      case Path::JsonRpcTrustEvent:
        return jsonrpc("trust.event", {{"cross_gate",
                                        {{"origin_gate", t.hash},
                                         {"target_gate", "g2"},
                                         {"trust_event", "key_exchange"},
                                         {"origin_agent", t.agent}}}});
      case Path::JsonRpcWitness:
        return jsonrpc("attribution.witness", {{"hash", root.data_hash.str()}, {"witness_agent", t.agent}});
      case Path::RestCreate: {
        const json body = {{"data_hash", t.hash}, {"mime_type", "text/plain"}, {"size", 1},
                           {"was_attributed_to", t.agent}, {"tags", t.tags}};
        const Reply reply = client.post_json("/api/v1/braids", body.dump());
        if (reply.status == 201) return "stored";
        const json error = json::parse(reply.body);
        const std::string message = error.value("message", "");
        if (reply.status == 400 && error["error"] == "bad_request" && message.starts_with("bad request: ")) {
          return message.substr(13);
        }
        return std::to_string(reply.status) + " " + reply.body.substr(0, 300);
      }
      case Path::TypedCreate: {
        rpc::CreateBraidRequest request;
        request.data_hash = core::types::ContentHash(t.hash);
        request.mime_type = "text/plain";
        request.size = 1;
        core::types::BraidMetadata metadata;
        for (const auto& tag : t.tags) metadata.tags.emplace_back(tag);
        request.metadata = std::move(metadata);
        auto created = service::testing::serve_sync(typed, rpc::CorvaneRpcRequest{rpc::request::CreateBraid{request}})
                           .get<0>();
        if (created) return "stored";
        if (created.error().kind == rpc::RpcError::Kind::InvalidInput) return created.error().message;
        return created.error().to_string();
      }
    }
    return "no such path";
  }

  std::string jsonrpc(std::string_view method, const json& params) {
    const json answer = rpc_call(client, method, params.dump());
    if (answer.contains("result")) return "stored";
    const std::string message = answer["error"].value("message", "");
    if (answer["error"]["code"] == -32602 && message.starts_with("Invalid params: ")) return message.substr(16);
    return answer.dump().substr(0, 300);
  }

  std::uint64_t stored() { return run_sync(fx.state.store->stored_count()).value(); }

  void SetUp() override { ASSERT_TRUE(run_sync(fx.state.store->put(root, core::memory::unlimited()))); }

  ServiceFixture fx;
  const core::braid::Braid root = store::testing::make_braid("root");
  Client client = fx.server.client();
  boost::asio::thread_pool pool{2};
  rpc::ServeCorvaneRpc typed{rpc::CorvaneServer::from_app_state(fx.state, pool.get_executor())};
};

// A text of `size` bytes starting with `prefix`, different for each
// `serial`.
std::string text_of(std::string_view prefix, std::size_t size, int serial) {
  std::string text = fmt::format("{}{}:", prefix, serial);
  text.resize(size, 'x');
  return text;
}

// Each path with each text it takes one byte past its limit is refused,
// nothing stored; with every text just at its limit the braid is stored.
// The agent of a braid.create or typed CreateBraid is the service's own,
// and a contribution has no tags. A trust event's content hash is made of
// its gates, its event and its agent; a witness's of its agent and the
// identifier of the braid witnessed.
TEST_F(IndexKeyLimits, EachCreateRefusesAnIndexKeyPastItsLimit) {
  constexpr std::size_t kId = factory::kIdentifierMax;
  constexpr std::size_t kTag = factory::kIndexedTextMax;
  const struct {
    Path path;
    std::size_t hash, agent, tag;
    std::string refusal;  // "stored" when it is stored
  } cases[] = {
      {Path::JsonRpcCreate, kId, 20, kTag, "stored"},
      {Path::JsonRpcCreate, kId + 1, 20, 8,
       "`data_hash` makes a braid whose content hash is 513 bytes, more than the 512 bytes allowed for an identifier"},
      {Path::JsonRpcCreate, 40, 20, kTag + 1,
       "`tags[1]` makes a braid whose tag is 1025 bytes, more than the 1024 bytes allowed for a tag"},
      {Path::JsonRpcCreateMetadata, kId, 20, kTag, "stored"},
      {Path::JsonRpcCreateMetadata, 40, 20, kTag + 1,
       "`metadata.tags[1]` makes a braid whose tag is 1025 bytes, more than the 1024 bytes allowed for a tag"},
      {Path::JsonRpcContribution, kId, kId, 8, "stored"},
      {Path::JsonRpcContribution, kId + 1, 20, 8,
       "`content_hash` makes a braid whose content hash is 513 bytes, more than the 512 bytes allowed for an "
       "identifier"},
      {Path::JsonRpcContribution, 40, kId + 1, 8,
       "`agent` makes a braid whose agent is 513 bytes, more than the 512 bytes allowed for an identifier"},
      {Path::JsonRpcTrustEvent, 40, 20, 8, "stored"},
      // "trust:" gate ":g2:key_exchange:" agent
      {Path::JsonRpcTrustEvent, kId, 20, 8,
       "`cross_gate` makes a braid whose content hash is 555 bytes, more than the 512 bytes allowed for an "
       "identifier"},
      // "witness:" the witnessed braid's identifier ":" agent: 90 bytes besides the agent here
      {Path::JsonRpcWitness, 40, kId - 90, 8, "stored"},
      {Path::JsonRpcWitness, 40, kId - 89, 8,
       "`witness_agent` is 423 bytes, more than the 422 bytes left for it in a content hash of at most 512 bytes"},
      {Path::JsonRpcWitness, 40, kId + 1, 8,
       "`witness_agent` makes a braid whose agent is 513 bytes, more than the 512 bytes allowed for an identifier"},
      {Path::RestCreate, kId, kId, kTag, "stored"},
      {Path::RestCreate, kId + 1, 20, 8,
       "`data_hash` makes a braid whose content hash is 513 bytes, more than the 512 bytes allowed for an identifier"},
      {Path::RestCreate, 40, kId + 1, 8,
       "`was_attributed_to` makes a braid whose agent is 513 bytes, more than the 512 bytes allowed for an "
       "identifier"},
      {Path::RestCreate, 40, 20, kTag + 1,
       "`tags[1]` makes a braid whose tag is 1025 bytes, more than the 1024 bytes allowed for a tag"},
      {Path::TypedCreate, kId, 20, kTag, "stored"},
      {Path::TypedCreate, kId + 1, 20, 8,
       "`data_hash` makes a braid whose content hash is 513 bytes, more than the 512 bytes allowed for an identifier"},
      {Path::TypedCreate, 40, 20, kTag + 1,
       "`metadata.tags[1]` makes a braid whose tag is 1025 bytes, more than the 1024 bytes allowed for a tag"},
  };
  int serial = 0;
  for (const auto& c : cases) {
    ++serial;
    SCOPED_TRACE(fmt::format("case {}", serial));
    const Texts texts{text_of("h", c.hash, serial), text_of("did:key:", c.agent, serial),
                      {"t", text_of("t", c.tag, serial)}};
    const std::uint64_t before = stored();
    EXPECT_EQ(create(c.path, texts), c.refusal);
    EXPECT_EQ(stored(), before + (c.refusal == "stored" ? 1 : 0));
  }
}

// Each tag is a row of the store's tag index, and a write copies the
// path of index pages down to each row it adds: one create of 20,000 short
// tags made the store write 51.5 MB for 201 KB sent. Each path that takes
// tags stores a braid of as many as a braid may carry, and refuses one
// more (or 20,000), naming the list and the count, with nothing stored.
TEST_F(IndexKeyLimits, EachCreateRefusesMoreTagsThanABraidCarries) {
  constexpr std::size_t kMax = 64;  // the most tags a braid may carry
  const struct {
    Path path;
    std::string_view list;
  } paths[] = {{Path::JsonRpcCreate, "tags"},
               {Path::JsonRpcCreateMetadata, "metadata.tags"},
               {Path::RestCreate, "tags"},
               {Path::TypedCreate, "metadata.tags"}};
  int serial = 1000;
  for (const auto& p : paths) {
    for (const std::size_t n : {kMax, kMax + 1, std::size_t{20'000}}) {
      ++serial;
      SCOPED_TRACE(fmt::format("{} tags in `{}`, case {}", n, p.list, serial));
      Texts texts{text_of("h", 40, serial), text_of("did:key:", 20, serial), {}};
      for (std::size_t i = 0; i < n; ++i) texts.tags.push_back(fmt::format("t{}", i));
      const std::string expected =
          n <= kMax ? "stored" : fmt::format("`{}` holds {} tags, more than the 64 a braid may carry", p.list, n);
      const std::uint64_t before = stored();
      EXPECT_EQ(create(p.path, texts), expected);
      EXPECT_EQ(stored(), before + (n <= kMax ? 1 : 0));
    }
  }
}

}  // namespace
}  // namespace corvane::service::http::testing
