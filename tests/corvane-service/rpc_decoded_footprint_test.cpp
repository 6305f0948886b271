// What a typed RPC frame decodes into, counted from its payload before it is
// decoded, for the client messages the connection reads.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane-core/encoding/api.hpp"
#include "corvane-service/rpc/envelope.hpp"
#include "encoding/heap_held.hpp"

namespace corvane::service::rpc {
namespace {

namespace enc = core::encoding;
using core::types::BraidId;
using core::types::ContentHash;

// Wraps an operation in the envelope a client sends, so that the footprint is counted over the
// whole message. The identifier only has to be present; no answer is matched to it here.
ClientMessage request(CorvaneRpcRequest::Variant operation) {
  RequestMessage m;
  m.id = 7;
  m.message.value = std::move(operation);
  return ClientMessage{std::move(m)};
}

std::string text_of(std::size_t length, char c = 'x') { return std::string(length, c); }

// Fills the optional activity and metadata as well as the plain fields, mixing short texts with
// long ones, nested lists and JSON values. The case built from a default CreateBraidRequest covers
// the opposite end.
CreateBraidRequest create_braid_request() {
  CreateBraidRequest r;
  r.data_hash = ContentHash("sha256:" + text_of(64, 'a'));
  r.mime_type = "application/octet-stream";
  r.size = 12;
  r.attributed_to = core::agents::Did("did:key:" + text_of(48, 'z'));
  core::activities::Activity a;
  a.id = core::activities::ActivityId::from_task("a task");
  a.used.resize(10);
  for (auto& used : a.used) used.entity = core::entities::EntityReference::by_hash("sha256:" + text_of(64, 'b'));
  a.was_associated_with = {core::agents::AgentAssociation(core::agents::Did("did:key:helper"),
                                                           core::agents::AgentRole::custom("a custom role"))};
  a.metadata.parameters["temperature"] = 0.5;
  a.metadata.parameters["prompt"] = text_of(2000, 'p');
  r.activity = std::move(a);
  r.derived_from = {core::entities::EntityReference::by_hash("sha256:c"),
                    core::entities::EntityReference(core::entities::EntityReference::External{text_of(200), {}})};
  core::braid::BraidMetadata m;
  m.title = core::types::SharedText(text_of(100, 't'));
  m.tags = {core::types::SharedText("one"), core::types::SharedText(text_of(40))};
  // 200 rows of five ones make 1,000 numbers inside 201 arrays, so the decoded JSON is many small
  // nodes rather than one block of text.
  m.custom["rows"] = nlohmann::json(std::vector<std::vector<int>>(200, std::vector<int>(5, 1)));
  r.metadata = std::move(m);
  return r;
}

// Builds 2,000 vertices, pushed straight into the vector, each with its own strings and a nested
// parent list.
Session session() {
  Session s;
  s.id = "a session identifier long enough";
  for (int i = 0; i < 2000; ++i) {
    compression::SessionVertex v;
    v.id = "vertex-" + std::to_string(i) + "-of-the-session";
    v.data_hash = ContentHash("sha256:" + std::to_string(i));
    v.mime_type = "text/plain";
    // Halving the index gives a parent that exists: vertex 7 names vertex 3, and vertex 0 names
    // itself.
    v.parents = {"vertex-" + std::to_string(i / 2) + "-of-the-session", "p"};
    v.agent = core::agents::Did("did:key:agent");
    // The name's length cycles from 0 to 39 characters, so empty, short and longer custom names
    // are all counted.
    v.activity_type = core::activities::ActivityType::custom(text_of(i % 40, 'c'));
    s.vertices.push_back(std::move(v));
  }
  return s;
}

AttributionConfig role_table() {
  AttributionConfig c;
  for (int i = 0; i < 500; ++i) {
    // The index in the text keeps the 500 keys distinct; equal keys would overwrite one entry and
    // leave a table of one.
    c.role_weights[core::agents::AgentRole::custom("role number " + std::to_string(i) + " of the table")] = 0.001;
  }
  return c;
}

TEST(RpcDecodedFootprint, CountsWhatEachClientMessageDecodesInto) {
  struct Case {
    const char* what;
    ClientMessage message;
  };
  // The cases range from many tiny elements to few large ones, and down to messages with almost no
  // content. 300,000 empty ids take few bytes each on the wire, yet each still becomes a full
  // BraidId object, so a count based on payload size alone would fall far short.
  const Case cases[] = {
      {"a meta-braid of many empty ids",
       request(request::CreateMetaBraid{std::vector<BraidId>(300'000, BraidId(std::string())),
                                        core::braid::SummaryType::Custom{"c"}})},
      {"a meta-braid of long ids",
       request(request::CreateMetaBraid{std::vector<BraidId>(1000, BraidId(text_of(300))),
                                        core::braid::SummaryType::Session{text_of(20)}})},
      {"a braid with an activity and metadata", request(request::CreateBraid{create_braid_request()})},
      {"a braid with neither", request(request::CreateBraid{CreateBraidRequest{}})},
      {"a session to compress", request(request::CompressSession{session()})},
      {"an attribution with its own role table", request(request::AttributionChain{ContentHash("h"), role_table()})},
      {"a query", request(request::QueryBraids{store::QueryFilter{}.with_mime_type(text_of(50))})},
      {"an anchor", request(request::AnchorBraid{BraidId(text_of(60)), text_of(60)})},
      {"a probe", request(request::Status{})},
      {"a cancellation", ClientMessage{CancelMessage{{}, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The same bytes feed both the count and the real decode, so the two figures describe one
    // message.
    const auto bytes = enc::to_compact(c.message);
    const auto counted = enc::decoded_footprint<ClientMessage>(bytes);
    ASSERT_TRUE(counted) << counted.error().message();
    // The decode is passed as a callable so that it runs inside held_by, and it returns the
    // decoded message instead of dropping it.
    corvane::testing::expect_counted_as_held(
        *counted, corvane::testing::held_by([&] { return enc::from_compact<ClientMessage>(bytes); }), 1024);
  }
}

}  // namespace
}  // namespace corvane::service::rpc
