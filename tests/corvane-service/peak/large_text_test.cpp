// Every create path with one text member as long as its listener takes:
// a path that copies a request's text between its bytes and the store (or
// the refusal) without counting the copy lets a few clients take the
// process past its budget. A typed create of one 8 MiB MIME type or content
// hash held four copies of it where the budget counted two, even when it was
// refused for the content hash's length: the operation's trace span
// formatted the whole request to keep 4 KiB of it. Each case sends one
// create whose named member holds a text of nearly the whole request
// (typed frames and newline TCP lines of 8 MiB, HTTP bodies of 2 MiB), with
// the service's trace at info as it runs by default, and measures it as the
// call table does (peak_measure.hpp): whether it is stored or refused (its
// key too long, or its braid past the store's share of a smaller budget),
// it holds no more than it drew.
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane-core/hash/sha256.hpp"
#include "corvane-service/rpc/request.hpp"
#include "large_requests.hpp"
#include "peak_measure.hpp"
#include "peak_service.hpp"
#include "raw_connection.hpp"
#include "wire.hpp"

namespace corvane::service::peak {
namespace {

namespace request = rpc::request;
using core::types::ContentHash;

// Each case runs at two budgets: one whose stored share (a sixteenth)
// takes the braid of a text of nearly 8 MiB, so that what a create holds
// while it stores is measured, and one whose share does not, so that the
// create is refused as too large once it is decoded or parsed and what it
// held before its refusal is measured, with nothing stored to draw for.
struct Budget {
  std::size_t bytes;
  std::string_view name;
};
constexpr Budget kBudgets[] = {{512 * net::kMiB, "stored"}, {96 * net::kMiB, "past_share"}};
// Room for the rest of a request beside its long text.
constexpr std::size_t kRest = 4096;
constexpr std::size_t kAnswerRoom = 64 * net::kMiB;

// Which front end a shape's create goes to: typed frames, JSON-RPC (lines
// and HTTP bodies) or REST (HTTP bodies).
enum class Front { Typed, JsonRpc, Rest };

// What a shape's call is made of: a text of `bytes` (filler after a prefix
// of the case's own, so that what it stores is its own), the case's name.
struct Made {
  std::string text;
  std::string row;
};

struct Shape {
  std::string_view name;  // the create, then the member: "braid.create.mime_type"
  Front front;
  Call (*make)(const Made& made);
};

std::string hash_of(std::string_view text) { return core::hash::sha256(text).str(); }

std::string quoted(const std::string& text) { return '"' + text + '"'; }

Call typed(rpc::CorvaneRpcRequest::Variant v) { return TypedCall{rpc::CorvaneRpcRequest{std::move(v)}}; }

// A typed create of a small braid with `change` applied.
template <class Change>
Call typed_create(const Made& m, Change change) {
  rpc::CreateBraidRequest r;
  r.data_hash = ContentHash(hash_of(m.row));
  r.mime_type = "text/plain";
  r.size = 1;
  r.attributed_to = core::agents::Did("did:key:ann");
  change(r);
  return typed(request::CreateBraid{std::move(r)});
}

// A typed meta-braid of one member with `change` applied.
template <class Change>
Call typed_meta(const Made& m, Change change) {
  request::CreateMetaBraid meta{{core::types::BraidId("urn:braid:" + hash_of(m.row))},
                                core::braid::SummaryType::Session{m.row}};
  change(meta);
  return typed(std::move(meta));
}

// "braid.create" of a small braid with `members` (JSON members, each
// after a comma) added.
Call line_create(const Made& m, const std::string& members) {
  return JsonRpcCall{"braid.create", fmt::format(R"({{"data_hash":"{}","mime_type":"text/plain","size":1{}}})",
                                                 hash_of(m.row), members)};
}

// "braid.create" of these content hash and MIME type (JSON texts).
Call line_create_as(std::string_view hash, std::string_view mime) {
  return JsonRpcCall{"braid.create", fmt::format(R"({{"data_hash":{},"mime_type":{},"size":1}})", hash, mime)};
}

// POST /api/v1/braids of these texts (JSON), with `members` added.
Call rest_create(std::string_view hash, std::string_view mime, std::string_view agent,
                 const std::string& members = {}) {
  return RestCall{"POST", "/api/v1/braids",
                  fmt::format(R"({{"data_hash":{},"mime_type":{},"size":1,"was_attributed_to":{}{}}})", hash, mime,
                              agent, members)};
}

std::string cross_gate(std::string_view origin_gate, std::string_view target_gate, std::string_view agent) {
  return fmt::format(R"({{"origin_gate":{},"target_gate":{},"trust_event":"key_exchange","origin_agent":{}}})",
                     origin_gate, target_gate, agent);
}

const Shape kShapes[] = {
    // Typed create_braid: the texts it stores, those it refuses by their
    // length, and those it reads without applying them.
    {"create_braid.data_hash", Front::Typed,
     [](const Made& m) { return typed_create(m, [&](auto& r) { r.data_hash = ContentHash(m.text); }); }},
    {"create_braid.mime_type", Front::Typed,
     [](const Made& m) { return typed_create(m, [&](auto& r) { r.mime_type = m.text; }); }},
    {"create_braid.attributed_to", Front::Typed,
     [](const Made& m) { return typed_create(m, [&](auto& r) { r.attributed_to = core::agents::Did(m.text); }); }},
    {"create_braid.activity", Front::Typed,
     [](const Made& m) {
       return typed_create(m, [&](auto& r) {
         auto activity = core::activities::Activity::builder(core::activities::ActivityType()).build();
         activity.id = core::activities::ActivityId(m.text);
         r.activity = std::move(activity);
       });
     }},
    {"create_braid.derived_from", Front::Typed,
     [](const Made& m) {
       return typed_create(m, [&](auto& r) { r.derived_from.push_back(core::entities::EntityReference::by_hash(m.text)); });
     }},
    {"create_braid.metadata.title", Front::Typed,
     [](const Made& m) {
       return typed_create(m, [&](auto& r) { r.metadata.emplace().title = core::types::SharedText(m.text); });
     }},
    {"create_braid.metadata.tags", Front::Typed,
     [](const Made& m) {
       return typed_create(m, [&](auto& r) { r.metadata.emplace().tags.emplace_back(m.text); });
     }},
    {"create_braid.metadata.custom", Front::Typed,
     [](const Made& m) {
       return typed_create(m, [&](auto& r) { r.metadata.emplace().custom.try_emplace("note", m.text); });
     }},
    {"create_braid.metadata.cross_gate", Front::Typed,
     [](const Made& m) {
       return typed_create(m, [&](auto& r) {
         r.metadata.emplace().cross_gate = core::braid::CrossGateAttribution{
             core::types::SharedText(m.text), core::types::SharedText("g2"), {}, core::agents::Did("did:key:a"),
             std::nullopt, std::nullopt};
       });
     }},

    // Typed create_meta_braid.
    {"create_meta_braid.braid_ids", Front::Typed,
     [](const Made& m) {
       return typed_meta(m, [&](auto& meta) { meta.braid_ids.emplace_back(m.text); });
     }},
    {"create_meta_braid.summary_type.session", Front::Typed,
     [](const Made& m) {
       return typed_meta(m, [&](auto& meta) { meta.summary_type = core::braid::SummaryType::Session{m.text}; });
     }},
    {"create_meta_braid.summary_type.custom", Front::Typed,
     [](const Made& m) {
       return typed_meta(m, [&](auto& meta) { meta.summary_type = core::braid::SummaryType::Custom{m.text}; });
     }},

    // JSON-RPC braid.create: every member that carries a text.
    {"braid.create.data_hash", Front::JsonRpc,
     [](const Made& m) { return line_create_as(quoted(m.text), R"("text/plain")"); }},
    {"braid.create.mime_type", Front::JsonRpc,
     [](const Made& m) { return line_create_as(quoted(hash_of(m.row)), quoted(m.text)); }},
    {"braid.create.name", Front::JsonRpc,
     [](const Made& m) { return line_create(m, R"(,"name":)" + quoted(m.text)); }},
    {"braid.create.description", Front::JsonRpc,
     [](const Made& m) { return line_create(m, R"(,"description":)" + quoted(m.text)); }},
    {"braid.create.tags", Front::JsonRpc,
     [](const Made& m) { return line_create(m, R"(,"tags":[)" + quoted(m.text) + "]"); }},
    {"braid.create.source_session", Front::JsonRpc,
     [](const Made& m) { return line_create(m, R"(,"source_session":)" + quoted(m.text)); }},
    {"braid.create.source_gate", Front::JsonRpc,
     [](const Made& m) { return line_create(m, R"(,"source_gate":)" + quoted(m.text)); }},
    {"braid.create.cross_gate", Front::JsonRpc,
     [](const Made& m) {
       return line_create(m, R"(,"cross_gate":)" + cross_gate(quoted(m.text), R"("g2")", R"("did:key:a")"));
     }},
    {"braid.create.metadata.title", Front::JsonRpc,
     [](const Made& m) { return line_create(m, R"(,"metadata":{"title":)" + quoted(m.text) + "}"); }},
    {"braid.create.metadata.custom", Front::JsonRpc,
     [](const Made& m) { return line_create(m, R"(,"metadata":{"custom":{"note":)" + quoted(m.text) + "}}"); }},

    // JSON-RPC compression.create_meta_braid.
    {"compression.create_meta_braid.braid_ids", Front::JsonRpc,
     [](const Made& m) {
       return Call(JsonRpcCall{"compression.create_meta_braid",
                               fmt::format(R"({{"braid_ids":[{}],"summary_type":{{"Session":{{"session_id":"s"}}}}}})",
                                           quoted(m.text))});
     }},
    {"compression.create_meta_braid.summary_type", Front::JsonRpc,
     [](const Made& m) {
       return Call(JsonRpcCall{"compression.create_meta_braid",
                               fmt::format(R"({{"braid_ids":["urn:braid:{}"],"summary_type":{{"Custom":{{"criteria":{}}}}}}})",
                                           hash_of(m.row), quoted(m.text))});
     }},

    // trust.event: its gates and agent make the content hash's seed.
    {"trust.event.cross_gate", Front::JsonRpc,
     [](const Made& m) {
       return Call(JsonRpcCall{"trust.event", fmt::format(R"({{"cross_gate":{}}})",
                                                          cross_gate(quoted(m.text), R"("g2")", R"("did:key:a")"))});
     }},

    // REST POST /api/v1/braids.
    {"rest.create.data_hash", Front::Rest,
     [](const Made& m) { return rest_create(quoted(m.text), R"("text/plain")", R"("did:key:ann")"); }},
    {"rest.create.mime_type", Front::Rest,
     [](const Made& m) { return rest_create(quoted(hash_of(m.row)), quoted(m.text), R"("did:key:ann")"); }},
    {"rest.create.was_attributed_to", Front::Rest,
     [](const Made& m) { return rest_create(quoted(hash_of(m.row)), R"("text/plain")", quoted(m.text)); }},
    {"rest.create.was_derived_from", Front::Rest,
     [](const Made& m) {
       return rest_create(quoted(hash_of(m.row)), R"("text/plain")", R"("did:key:ann")",
                          R"(,"was_derived_from":[)" + quoted(m.text) + "]");
     }},
    {"rest.create.tags", Front::Rest,
     [](const Made& m) {
       return rest_create(quoted(hash_of(m.row)), R"("text/plain")", R"("did:key:ann")",
                          R"(,"tags":[)" + quoted(m.text) + "]");
     }},

    // The recordings: a text each of their braids carries.
    {"contribution.record.description", Front::JsonRpc,
     [](const Made& m) {
       return Call(JsonRpcCall{"contribution.record",
                               fmt::format(R"({{"agent":"did:key:ann","role":"Creator","content_hash":"{}","size":4,)"
                                           R"("description":{}}})",
                                           hash_of(m.row), quoted(m.text))});
     }},
    {"contribution.record_session.session_id", Front::JsonRpc,
     [](const Made& m) {
       return Call(JsonRpcCall{
           "contribution.record_session",
           fmt::format(R"({{"session_id":{},"source_ambrel":"svc","contributions":[{{"agent":"did:key:ann",)"
                       R"("role":"Creator","content_hash":"{}"}}]}})",
                       quoted(m.text), hash_of(m.row))});
     }},
    {"contribution.record_dehydration.niche", Front::JsonRpc,
     [](const Made& m) {
       return Call(JsonRpcCall{
           "contribution.record_dehydration",
           fmt::format(R"({{"source_ambrel":"morvish","session_id":"{}","merkle_root":"{}","vertex_count":1,)"
                       R"("branch_count":1,"agents":["did:key:a"],"witnesses":[],"compression_ratio":0.5,"niche":{},)"
                       R"("operations":[{{"op_type":"w","content_hash":"{}","agent":"did:key:a","timestamp":1}}]}})",
                       m.row, hash_of(m.row), quoted(m.text), hash_of(m.row + " op"))});
     }},
    {"contribution.record_provenance.event_type", Front::JsonRpc,
     [](const Made& m) {
       return Call(JsonRpcCall{
           "contribution.record_provenance",
           fmt::format(R"({{"source_ambrel":"svc","agent_count":1,"vertices":[{{"session_id":"{}","vertex_id":"v",)"
                       R"("event_type":{},"agent":"did:key:zq","timestamp":1700}}]}})",
                       m.row, quoted(m.text))});
     }},
    {"pipeline.attribute.description", Front::JsonRpc,
     [](const Made& m) {
       return Call(JsonRpcCall{
           "pipeline.attribute",
           fmt::format(R"({{"session_id":"{}","agent_did":"did:key:pipe","agent_summaries":[{{"agent_did":"did:key:a",)"
                       R"("description":{},"weight":0.5}}]}})",
                       m.row, quoted(m.text))});
     }},
};

struct Case {
  const Shape* shape;
  Listener listener;
  StoreKind store;
  std::size_t budget;
  std::string name;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

std::vector<Case> every_case() {
  std::vector<Case> cases;
  for (const Shape& shape : kShapes) {
    std::vector<std::pair<Listener, std::string_view>> listeners;
    switch (shape.front) {
      case Front::Typed: listeners = {{Listener::Typed, "typed"}}; break;
      case Front::JsonRpc: listeners = {{Listener::Line, "tcp"}, {Listener::Http, "http"}}; break;
      case Front::Rest: listeners = {{Listener::Http, "rest"}}; break;
    }
    std::string name(shape.name);
    std::replace(name.begin(), name.end(), '.', '_');
    for (const auto& [listener, prefix] : listeners) {
      for (const auto& [store, suffix] : {std::pair{StoreKind::Persistent, "oskel"}, std::pair{StoreKind::Memory, "memory"}}) {
        for (const Budget& budget : kBudgets) {
          cases.push_back(
              Case{&shape, listener, store, budget.bytes, fmt::format("{}_{}_{}_{}", prefix, name, suffix, budget.name)});
        }
      }
    }
  }
  return cases;
}

class LargeText : public ::testing::TestWithParam<Case> {
 protected:
  static PeakService& service(StoreKind kind, std::size_t budget) {
    auto& one = services()[{kind, budget}];
    if (!one) one = std::make_unique<PeakService>(kind, budget);
    return *one;
  }
  static void TearDownTestSuite() { services().clear(); }

  std::optional<TraceAtInfo> trace_;

 private:
  static std::map<std::pair<StoreKind, std::size_t>, std::unique_ptr<PeakService>>& services() {
    static std::map<std::pair<StoreKind, std::size_t>, std::unique_ptr<PeakService>> all;
    return all;
  }
};

TEST_P(LargeText, HoldsNoMoreThanItDrew) {
  const Case& c = GetParam();
  PeakService& s = service(c.store, c.budget);
  trace_.emplace();
  const Framing framing = framing_of(c.listener);

  // Everything the client needs is made before the count starts.
  Made made;
  made.row = c.name;
  made.text = c.name + "-";
  made.text.resize(request_limit(c.listener) - kRest, 'x');
  const Call call = c.shape->make(made);
  const std::string request = request_bytes(call, c.listener);
  ASSERT_LE(request.size(), request_limit(c.listener) + (c.listener == Listener::Http ? kRest : 0));
  made = {};
  const std::string warm_up = request_bytes(probe(c.listener), c.listener);
  AnswerBuffer answer(kAnswerRoom);
  RawConnection connection(s.port(c.listener));
  ASSERT_TRUE(connection.send_all(warm_up) && connection.read_answer(framing, answer));
  ASSERT_TRUE(settles_at(s.budget(), 0)) << "the budget holds " << s.budget().in_use() << " bytes at rest";
  settle_allocations();

  const Measured measured = measure_exchange(s, connection, framing, request, answer);
  expect_within_what_it_drew(measured);
  EXPECT_TRUE(outcome_of(call, c.listener, answer.answer()).has_value())
      << "the answer: " << answer.answer().substr(0, 400);
  RecordProperty("answer", std::string(answer.answer().substr(0, 200)));
}

INSTANTIATE_TEST_SUITE_P(EveryCreate, LargeText, ::testing::ValuesIn(every_case()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace corvane::service::peak
