// What a recording copies into every braid it stores from a text its call
// gives once. Such a text went into each braid's record as a copy of its
// own, however long: one "contribution.record_session" of 300
// contributions with a 1 MB ledger entry made the persistent store write
// 643 MB. Each is now held to a length fit for an identifier (the
// witnesses to a few signatures), and a call giving a longer one is
// refused, naming the member and the limit, before anything is stored.
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../http/state_over.hpp"
#include "../rpc_harness.hpp"
#include "corvane-service/jsonrpc/recording_limits.hpp"

namespace corvane::service::http::testing {
namespace {

using nlohmann::json;
using service::testing::run_sync;

// The params of one call of each recording method, storing braids of
// content hashes of their own (named after `serial`), with `member` set to
// `value` (a JSON value, a text or a list of witnesses).
json session_params(int serial) {
  return {{"session_id", "s"},
          {"source_ambrel", "svc"},
          {"niche", "n"},
          {"ledger_entry", "chain|sha256:e|7"},
          {"contributions",
           {{{"agent", "did:key:ann"}, {"role", "Creator"}, {"content_hash", fmt::format("h:{}:1", serial)}},
            {{"agent", "did:key:ann"}, {"role", "Creator"}, {"content_hash", fmt::format("h:{}:2", serial)}}}}};
}
json dehydration_params(int serial) {
  return {{"source_ambrel", "morvish"},
          {"session_id", "sess"},
          {"merkle_root", fmt::format("sha256:root{}", serial)},
          {"vertex_count", 2},
          {"agents", {"did:key:a"}},
          {"niche", "n"},
          {"witnesses", json::array()},
          {"operations",
           {{{"op_type", "w"}, {"content_hash", fmt::format("op:{}:1", serial)}, {"agent", "did:key:a"}},
            {{"op_type", "w"}, {"content_hash", fmt::format("op:{}:2", serial)}, {"agent", "did:key:b"}}}}};
}
json provenance_params(int serial) {
  return {{"source_ambrel", "svc"},
          {"vertices", {{{"session_id", fmt::format("run{}", serial)}, {"vertex_id", "v1"}},
                        {{"session_id", fmt::format("run{}", serial)}, {"vertex_id", "v2"}}}}};
}
json pipeline_params(int serial) {
  return {{"session_id", fmt::format("p{}", serial)},
          {"agent_did", "did:key:pipe"},
          {"niche", "n"},
          {"agent_summaries", {{{"agent_did", "a"}}, {{"agent_did", "b"}}}}};
}

struct Recorder {
  const char* name;
  std::function<json(int)> params;
  std::vector<std::string> copied;  // the members copied into every braid
};

const std::vector<Recorder>& methods() {
  static const std::vector<Recorder> all = {
      {"contribution.record_session", session_params, {"session_id", "source_ambrel", "niche", "ledger_entry"}},
      {"contribution.record_dehydration", dehydration_params, {"source_ambrel", "session_id", "niche"}},
      {"contribution.record_provenance", provenance_params, {"source_ambrel"}},
      {"pipeline.attribute", pipeline_params, {"session_id", "agent_did", "niche"}},
  };
  return all;
}

class RecordingLimits : public ::testing::Test {
 protected:
  json call(const Recorder& m, const json& params) { return rpc_call(client, m.name, params.dump()); }
  std::uint64_t stored() { return run_sync(fx.state.store->stored_count()).value(); }

  ServiceFixture fx;
  Client client = fx.server.client();
  int serial = 0;
};

// Each method with each member it copies into every braid one byte past
// the limit: refused with -32602 naming the member and the limit, nothing
// stored. Well within it the call is recorded (where the member is part of
// every braid's content hash too, that hash is held to kIdentifierMax).
TEST_F(RecordingLimits, ATextCopiedIntoEveryBraidIsRefusedPastItsLimit) {
  for (const Recorder& m : methods()) {
    for (const std::string& member : m.copied) {
      SCOPED_TRACE(std::string(m.name) + " with a long " + member);
      const std::uint64_t before = stored();
      json over = m.params(++serial);
      over[member] = std::string(jsonrpc::kCopiedTextMax + 1, 'x');
      EXPECT_EQ(call(m, over)["error"],
                json({{"code", -32602},
                      {"message", fmt::format("Invalid params: `{}` is {} bytes, more than the {} bytes allowed for "
                                              "what is copied into every braid of the call",
                                              member, jsonrpc::kCopiedTextMax + 1, jsonrpc::kCopiedTextMax)}}));
      EXPECT_EQ(stored(), before);

      json within = m.params(++serial);
      within[member] = std::string(jsonrpc::kIdentifierMax / 4, 'x');
      const json done = call(m, within);
      EXPECT_TRUE(done.contains("result")) << done.dump().substr(0, 300);
      EXPECT_EQ(stored(), before + 2);
    }
  }
}

// The content hash each braid is made of and the agent it is attributed
// to go into the store's index keys: each method with one item's content
// hash, or agent, past kIdentifierMax is refused naming the item, nothing
// stored; at the limit it is recorded.
TEST_F(RecordingLimits, EachBraidsContentHashAndAgentAreHeldToAnIdentifiersLength) {
  const std::size_t max = jsonrpc::kIdentifierMax;
  const std::string hash_of_max = "h:" + std::string(max - 2, 'h');
  const struct {
    const char* what;
    std::size_t method;
    std::function<void(json&)> change;
    std::string refusal;  // the start of the message; none: recorded
  } cases[] = {
      {"a contribution's content hash at the limit", 0,
       [&](json& p) { p["contributions"][1]["content_hash"] = hash_of_max; }, ""},
      {"a contribution's content hash past it", 0,
       [&](json& p) { p["contributions"][1]["content_hash"] = hash_of_max + "h"; },
       "Invalid params: `contributions[1]` makes a braid whose content hash is 513 bytes"},
      {"a contribution's agent past it", 0,
       [&](json& p) { p["contributions"][0]["agent"] = "did:key:" + std::string(max, 'a'); },
       "Invalid params: `contributions[0]` makes a braid whose agent is 520 bytes"},
      {"an operation's content hash past it", 1,
       [&](json& p) { p["operations"][1]["content_hash"] = hash_of_max + "h"; },
       "Invalid params: `operations[1]` makes a braid whose content hash is 513 bytes"},
      {"an operation's agent past it", 1,
       [&](json& p) { p["operations"][0]["agent"] = "did:key:" + std::string(max, 'a'); },
       "Invalid params: `operations[0]` makes a braid whose agent is 520 bytes"},
      {"a Merkle root past it, without operations", 1,
       [&](json& p) {
         p["operations"] = json::array();
         p["merkle_root"] = hash_of_max + "h";
       },
       "Invalid params: `merkle_root` makes a braid whose content hash is 513 bytes"},
      // "provenance:" source ":" session ":" vertex
      {"a vertex whose content hash passes it", 2,
       [&](json& p) { p["vertices"][1]["vertex_id"] = std::string(max, 'v'); },
       "Invalid params: `vertices[1]` makes a braid whose content hash is "},
      {"a vertex's agent past it", 2, [&](json& p) { p["vertices"][0]["agent"] = std::string(max + 1, 'a'); },
       "Invalid params: `vertices[0]` makes a braid whose agent is 513 bytes"},
      // "pipeline:" session ":" agent
      {"a summary whose content hash passes it", 3,
       [&](json& p) { p["agent_summaries"][1]["agent_did"] = std::string(max - 4, 'a'); },
       "Invalid params: `agent_summaries[1]` makes a braid whose content hash is "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Recorder& m = methods()[c.method];
    const std::uint64_t before = stored();
    json params = m.params(++serial);
    c.change(params);
    json answer = call(m, params);
    if (c.refusal.empty()) {
      EXPECT_TRUE(answer.contains("result")) << answer.dump().substr(0, 300);
      EXPECT_GT(stored(), before);
      continue;
    }
    EXPECT_EQ(answer["error"]["code"], -32602) << answer.dump().substr(0, 300);
    const std::string message = answer["error"].value("message", "");
    EXPECT_TRUE(message.starts_with(c.refusal)) << message;
    EXPECT_TRUE(message.ends_with(" bytes, more than the 512 bytes allowed for an identifier")) << message;
    EXPECT_EQ(stored(), before);
  }
}

// A member composed into a content hash with other texts (the source of a
// provenance report, the session of a pipeline, the braid a witness names
// and the witness's agent) leaves that hash 512 bytes less the rest of it.
// Such a member within its own limit was refused naming another one (a
// 600-byte `source_ambrel` as `vertices[0]`, a pipeline's `session_id` as
// `agent_summaries[0]`), a dehydration's long `agents[0]` as
// `merkle_root`, and a witness's composed content hash was not held at all
// (stored at 1 KiB and more). Each is refused naming the member at fault,
// its size and what is left for it, nothing stored; at its limit the call
// is recorded.
TEST_F(RecordingLimits, AMemberComposedIntoAContentHashIsNamedWhenItDoesNotFit) {
  const std::size_t max = jsonrpc::kIdentifierMax;
  const auto left_for = [&](std::string_view member, std::size_t size, std::size_t left) {
    return fmt::format("Invalid params: `{}` is {} bytes, more than the {} bytes left for it in a content hash of "
                       "at most {} bytes",
                       member, size, left, max);
  };
  // A braid of each of these content hashes is stored first, for a witness
  // to name.
  const std::string witnessed_long(500, 'l');  // "witness:" "urn:braid:" hash ":" agent
  const std::string witnessed_mid(400, 'm');
  for (const std::string& hash : {witnessed_long, witnessed_mid}) {
    const json created = rpc_call(client, "braid.create",
                                  json({{"data_hash", hash}, {"mime_type", "text/plain"}, {"size", 1}}).dump());
    ASSERT_TRUE(created.contains("result")) << created.dump().substr(0, 300);
  }
  const auto witness = [](const std::string& hash, std::size_t agent) {
    return json({{"hash", hash}, {"witness_agent", std::string(agent, 'w')}});
  };
  // The params of one call of `m` (of its own content hashes) with
  // `member` set to `value`.
  const auto with = [&](const std::function<json(int)>& m, const char* member, json value) {
    json p = m(++serial);
    p[member] = std::move(value);
    return p;
  };
  const struct {
    const char* what;
    const char* method;
    std::function<json()> params;
    std::string refusal;  // the whole message; none: recorded
  } cases[] = {
      // "provenance:" source ":" session [":" vertex]
      {"a report's source past what its vertices leave", "contribution.record_provenance",
       [&] { return with(provenance_params, "source_ambrel", std::string(600, 's')); },
       left_for("source_ambrel", 600, max - 12)},
      {"a report's source as long as a vertex of no session leaves", "contribution.record_provenance",
       [&] {
         return json({{"source_ambrel", std::string(max - 12, 's')}, {"vertices", {json::object()}}});
       },
       ""},
      // "provenance:" source ":empty"
      {"a source past what the braid of a report without vertices leaves", "contribution.record_provenance",
       [&] { return json({{"source_ambrel", std::string(max - 16, 's')}, {"vertices", json::array()}}); },
       left_for("source_ambrel", max - 16, max - 17)},
      // "pipeline:" session ":" agent
      {"a pipeline's session past what its summaries leave", "pipeline.attribute",
       [&] { return with(pipeline_params, "session_id", std::string(600, 'p')); },
       left_for("session_id", 600, max - 10)},
      {"a pipeline's session as long as a summary of a one-byte agent leaves", "pipeline.attribute",
       [&] {
         json p = with(pipeline_params, "session_id", std::string(max - 11, 'p'));
         p["agent_summaries"] = json::array({{{"agent_did", "a"}}});
         return p;
       },
       ""},
      {"a dehydration's first agent, the Merkle root's braid's, past the limit", "contribution.record_dehydration",
       [&] {
         json p = with(dehydration_params, "agents", json::array({"did:key:" + std::string(max, 'a')}));
         p["operations"] = json::array();
         return p;
       },
       fmt::format("Invalid params: `agents[0]` makes a braid whose agent is {} bytes, more than the {} bytes "
                   "allowed for an identifier",
                   max + 8, max)},
      {"a witnessed hash past what the witness braid's hash leaves", "attribution.witness",
       [&] { return witness(witnessed_long, 1); }, left_for("hash", 500, max - 19)},
      {"a witness's agent past what the witnessed hash leaves", "attribution.witness",
       [&] { return witness(witnessed_mid, 200); }, left_for("witness_agent", 200, max - 19 - 400)},
      {"a witness's agent as long as the witnessed hash leaves", "attribution.witness",
       [&] { return witness(witnessed_mid, max - 19 - 400); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t before = stored();
    const json answer = rpc_call(client, c.method, c.params().dump());
    if (c.refusal.empty()) {
      EXPECT_TRUE(answer.contains("result")) << answer.dump().substr(0, 300);
      EXPECT_GT(stored(), before);
      continue;
    }
    EXPECT_EQ(answer.value("error", json()), json({{"code", -32602}, {"message", c.refusal}}))
        << answer.dump().substr(0, 300);
    EXPECT_EQ(stored(), before);
  }
}

// A ledger entry given under its other name is the same member.
TEST_F(RecordingLimits, ALedgerEntryUnderItsOtherName) {
  json params = session_params(++serial);
  params.erase("ledger_entry");
  params["dunmere_entry"] = std::string(jsonrpc::kCopiedTextMax + 1, '|');
  json error = call(methods().front(), params)["error"];
  EXPECT_EQ(error["code"], -32602);
  EXPECT_TRUE(error["message"].get<std::string>().starts_with("Invalid params: `ledger_entry` is 1025 bytes"))
      << error.dump();
  EXPECT_EQ(stored(), 0u);
}

// A dehydration's witnesses go into every braid of it: a few signatures
// pass; one long piece of evidence, or many witnesses, do not.
TEST_F(RecordingLimits, ADehydrationsWitnessesAreHeldToAFewSignatures) {
  const auto witness = [](std::size_t evidence) {
    return json{{"agent", "did:key:w"}, {"evidence", std::string(evidence, 'a')}};
  };
  const Recorder& m = methods()[1];
  const struct {
    const char* what;
    json witnesses;
    bool recorded;
  } cases[] = {
      {"eight signatures of 1 KiB", json(json::array_t(8, witness(1024))), true},
      {"one piece of evidence of 16 KiB", json::array({witness(16 * 1024)}), false},
      {"two hundred witnesses without evidence", json(json::array_t(200, witness(0))), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t before = stored();
    json params = m.params(++serial);
    params["witnesses"] = c.witnesses;
    json answer = call(m, params);
    if (c.recorded) {
      EXPECT_TRUE(answer.contains("result")) << answer.dump().substr(0, 300);
      EXPECT_EQ(stored(), before + 2);
      continue;
    }
    const std::string message = answer["error"].value("message", "");
    EXPECT_EQ(answer["error"]["code"], -32602) << answer.dump().substr(0, 300);
    EXPECT_TRUE(message.starts_with("Invalid params: `witnesses` come to ")) << message;
    EXPECT_TRUE(message.ends_with(" bytes, more than the 16384 bytes allowed for what is copied into every braid of "
                                  "the call"))
        << message;
    EXPECT_EQ(stored(), before);
  }
}

}  // namespace
}  // namespace corvane::service::http::testing
