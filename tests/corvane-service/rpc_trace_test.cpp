/*
 * Checks the tracing that surrounds RPC calls, at three levels: the spans built directly from a
 * request, the texts of trace id and deadline, and the records a running server writes while
 * clients talk to it over a socket. A Capture collects spans and records at or above its level, so
 * each test that looks at them creates one before the calls it observes. The socket tests wait for
 * answers, and the concurrent one joins its client threads, before they read the capture. Trace
 * ids carry a small client or request number, which ties a record back to the frame that caused
 * it.
 */
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvane-core/hash/sha256.hpp"
#include "corvane-core/trace/capture.hpp"
#include "corvane-service/rpc/frame.hpp"
#include "corvane-service/rpc/operation_span.hpp"
#include "corvane-service/rpc/request_span.hpp"
#include "rpc_harness.hpp"
#include "rpc_requests.hpp"

namespace corvane::service::rpc {
namespace {

using core::trace::Capture;
using core::trace::CapturedRecord;
using core::trace::Level;
using service::testing::memory_state;
using service::testing::RpcHarness;
using Bytes = std::vector<std::uint8_t>;

using service::testing::liveness;

// Carries the hash, type and size of the content but not the content itself. Distinct contents
// therefore give distinct hashes, and the tests find a request again in the logs by recomputing
// the hash of its text.
CorvaneRpcRequest create(std::string_view content) {
  CreateBraidRequest r;
  r.data_hash = core::hash::sha256(content);
  r.mime_type = "text/plain";
  r.size = content.size();
  return CorvaneRpcRequest{request::CreateBraid{r}};
}

// With client 7 the printed form is "ab", 28 zeros, then "07", so a swapped byte order shows at
// once and the last two digits give the client back.
TraceContext trace_of(std::uint8_t client) {
  TraceContext trace;
  trace.trace_id[0] = client;   // least significant byte: the last two hex digits
  trace.trace_id[15] = 0xab;    // most significant: the first two
  return trace;
}

// The pack expansion builds one request per variant index, each holding a value-initialised
// argument. Element i of the result holds alternative i, which lets the caller use one index for
// request, name and expected fields.
template <std::size_t... I>
std::vector<CorvaneRpcRequest> one_of_each(std::index_sequence<I...>) {
  return {CorvaneRpcRequest{CorvaneRpcRequest::Variant(std::in_place_index<I>)}...};
}

TEST(OperationSpan, DataOperationsAreNamedWithTheirArgumentsProbesHaveNone) {
  // Must be alive before any span is made: with no capture at info or lower, operation_span could
  // return an empty span and the checks would fail for the wrong reason.
  const Capture capture(Level::info);
  // Indexed by variant position: entry 0 is the create with its single "request", entry 5 the
  // provenance graph with three fields. Inserting or reordering a variant means changing this
  // table at the same position. Its 17 entries cover indices 0 to 16; variants after them are the
  // probes, expected to have no span.
  const std::vector<std::vector<std::string>> fields = {
      {"request"}, {"id"}, {"hash"}, {"filter", "order"}, {"id"}, {"entity", "max_depth", "include_activities"},
      {"hash", "config"}, {"hash", "total_value"}, {"hash", "limit"}, {"agent", "time_range"}, {"agent"},
      {"session"}, {"braid_ids", "summary_type"}, {"braid_id", "tholk_id"}, {"braid_id"}, {"hash"},
      {"entity", "depth"}};
  const auto requests = one_of_each(std::make_index_sequence<CorvaneRpcRequest::kVariants>());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto span = operation_span(requests[i]);
    if (i >= fields.size()) {
      EXPECT_FALSE(span) << operation_name(i);
      continue;
    }
    // Fatal, unlike the checks below, because the snapshot needs a span to read.
    ASSERT_TRUE(span) << i;
    const auto snap = span.snapshot();
    EXPECT_EQ(snap.name, operation_name(i));
    EXPECT_EQ(snap.target, "corvane_service::server");
    EXPECT_EQ(snap.level, Level::info);
    std::vector<std::string> names;
    for (const auto& f : snap.fields) {
      names.push_back(f.name);
      // A field can be declared on a span without a value; the arguments must be recorded when the
      // span is made, not just named.
      EXPECT_TRUE(f.value) << snap.name << "." << f.name;
    }
    // Compares whole vectors, so a missing, extra or reordered field fails, not just a wrong name.
    EXPECT_EQ(names, fields[i]) << snap.name;
  }
}

TEST(OperationSpan, PlainValuesAsTheyAreOthersInTheirDiagnosticForm) {
  const Capture capture(Level::info);
  const auto field = [](const CorvaneRpcRequest& r, std::string_view name) {
    return operation_span(r).snapshot().field(name).value_or("<none>");
  };
  const auto hash = core::hash::sha256("x");
  EXPECT_EQ(field(CorvaneRpcRequest{request::ProvenanceGraph{{}, 3, true}}, "max_depth"), "3");
  EXPECT_EQ(field(CorvaneRpcRequest{request::ProvenanceGraph{{}, 3, true}}, "include_activities"), "true");
  EXPECT_EQ(field(CorvaneRpcRequest{request::CalculateRewards{hash, 2.5}}, "total_value"), "2.5");
  EXPECT_EQ(field(CorvaneRpcRequest{request::TopContributors{hash, 4}}, "limit"), "4");
  // Hashes and agents are wrapped in their type name and quoted, while numbers, booleans and the
  // tholk id on the next check appear bare.
  EXPECT_EQ(field(CorvaneRpcRequest{request::TopContributors{hash, 4}}, "hash"), "ContentHash(\"" + hash.str() + "\")");
  EXPECT_EQ(field(CorvaneRpcRequest{request::AnchorBraid{{}, "tholk-1"}}, "tholk_id"), "tholk-1");
  EXPECT_EQ(field(CorvaneRpcRequest{request::BraidsByAgent{core::agents::Did("did:key:a")}}, "agent"),
            "Did(\"did:key:a\")");
  EXPECT_TRUE(field(create("abc"), "request").starts_with("CreateBraidRequest { data_hash: "));
  EXPECT_TRUE(field(CorvaneRpcRequest{request::QueryBraids{}}, "filter").starts_with("QueryFilter"));

  // Made while the info capture is still in scope: a span at info must not be created once this
  // stricter level applies.
  const Capture quiet(Level::warn);
  EXPECT_FALSE(operation_span(create("abc")));
}

// The fields of arguments holding long texts are made from their first
// bytes: the create's field was made of the whole request (a copy of an
// 8 MiB text, and more while it was formatted) only to keep 4 KiB of it.
TEST(OperationSpan, LongArgumentsKeepTheirFormAndAFewKilobytes) {
  const Capture capture(Level::info);
  const std::string long_text(1 << 20, 'x');
  const auto field = [](const CorvaneRpcRequest& r, std::string_view name) {
    return operation_span(r).snapshot().field(name).value_or("<none>");
  };
  constexpr std::size_t kKept = 4096 + 32;  // the field limit and what says how much was left out

  // From here on this local hides the helper function of the same name.
  CreateBraidRequest create;
  create.data_hash = core::types::ContentHash(long_text);
  create.mime_type = long_text;
  create.attributed_to = core::agents::Did(long_text);
  auto activity = core::activities::Activity::builder(core::activities::ActivityType()).build();
  activity.id = core::activities::ActivityId(long_text);
  create.activity = activity;
  // Many short entries test a different limit than one long text: no single element is large, so
  // the list itself has to be cut.
  for (int i = 0; i < 100'000; ++i) create.derived_from.push_back(core::entities::EntityReference::by_hash("h"));
  create.metadata.emplace().title = core::types::SharedText(long_text);
  // Each member on its own, then all of them.
  std::vector<CreateBraidRequest> creates(5, create);
  // Four of the five copies are replaced by a request with just one large member; creates[4] stays
  // the full one. A member that escapes the limit then shows on its own, not hidden behind another
  // that was cut first.
  creates[0] = CreateBraidRequest{.data_hash = create.data_hash};
  creates[1] = CreateBraidRequest{.mime_type = create.mime_type};
  creates[2] = CreateBraidRequest{.activity = create.activity};
  creates[3] = CreateBraidRequest{.derived_from = create.derived_from};
  for (const auto& c : creates) {
    const std::string text = field(CorvaneRpcRequest{request::CreateBraid{c}}, "request");
    EXPECT_TRUE(text.starts_with("CreateBraidRequest { data_hash: ")) << text.substr(0, 100);
    EXPECT_LE(text.size(), kKept);
  }
  EXPECT_TRUE(field(CorvaneRpcRequest{request::CreateBraid{creates[1]}}, "request")
                  .starts_with(R"(CreateBraidRequest { data_hash: "", mime_type: "xxx)"));
  // What is left out whole is said to be there.
  const std::string small = field(CorvaneRpcRequest{request::CreateBraid{creates[2]}}, "request");
  // "Some(..)" keeps the difference between an activity that was left out of the text and one that
  // was not given, which would read as None.
  EXPECT_NE(small.find("activity: Some(..)"), std::string::npos) << small;
  const std::string listed = field(CorvaneRpcRequest{request::CreateBraid{creates[3]}}, "request");
  EXPECT_TRUE(listed.ends_with("more bytes)")) << listed.substr(listed.size() - 200);
  // A single entry that is too long by itself is dropped whole and counted, giving "(1 more)",
  // rather than being cut in the middle.
  const CreateBraidRequest one_long{.derived_from = {core::entities::EntityReference::by_hash(long_text)}};
  const std::string one = field(CorvaneRpcRequest{request::CreateBraid{one_long}}, "request");
  EXPECT_NE(one.find("derived_from: [.. (1 more)]"), std::string::npos) << one;

  store::QueryFilter filter;
  filter.tag = long_text;
  filter.braid_type = core::braid::BraidType::Slice{long_text, long_text};
  const std::string query = field(CorvaneRpcRequest{request::QueryBraids{filter}}, "filter");
  EXPECT_TRUE(query.starts_with("QueryFilter { data_hash: None")) << query.substr(0, 100);
  EXPECT_LE(query.size(), kKept);

  // Three summary types that each hold one long text, in three different members; whichever it is,
  // the variant's name must survive at the front.
  for (core::braid::SummaryType summary :
       {core::braid::SummaryType(core::braid::SummaryType::Session{long_text}),
        core::braid::SummaryType(core::braid::SummaryType::Custom{long_text}),
        core::braid::SummaryType(core::braid::SummaryType::AgentContributions{core::agents::Did(long_text)})}) {
    const std::string text = field(CorvaneRpcRequest{request::CreateMetaBraid{{}, summary}}, "summary_type");
    EXPECT_TRUE(text.starts_with(std::string(summary.variant_name()) + " {")) << text.substr(0, 100);
    EXPECT_LE(text.size(), kKept);
  }
  const std::string agent = field(CorvaneRpcRequest{request::BraidsByAgent{core::agents::Did(long_text)}}, "agent");
  EXPECT_TRUE(agent.starts_with("Did(\"xxx")) << agent.substr(0, 100);
  EXPECT_LE(agent.size(), kKept);
}

TEST(RequestSpan, TraceIdentifierAndWallClockDeadline) {
  EXPECT_EQ(trace_id_text(trace_of(7).trace_id), "ab000000000000000000000000000007");
  const auto epoch = std::chrono::system_clock::time_point{};
  // 86461 s and 5 ns added to 0.999999999 s make 86462 s and 4 ns: one day, one minute and two
  // seconds. The nanoseconds have to carry into the seconds for this to come out right.
  EXPECT_EQ(deadline_text(RelativeDeadline{86400 + 61, 5}, epoch + std::chrono::nanoseconds(999'999'999)),
            "1970-01-02T00:01:02.000000004Z");
  // Beyond what a calendar date shows: the last instant of the year 9999.
  EXPECT_EQ(deadline_text(RelativeDeadline{~0ULL, 0}, epoch), "9999-12-31T23:59:59.999999999Z");
}

// A record written inside an operation carries the request's span and the
// operation's, with their fields; the connection's own events carry the
// request's span alone.
TEST(RpcSpans, CreateBraidOverTheSocketNestsTheOperationInTheRequest) {
  RpcHarness h(memory_state());
  ASSERT_TRUE(h.bound());
  // Created after the server is bound, and before the client connects, so that the connection's
  // events are captured from the first one.
  const Capture capture(Level::info);
  auto client = h.connect();
  Bytes frame = request_frame(1, create("abc"), RelativeDeadline{30, 0}, trace_of(9));
  ASSERT_TRUE(client.send_raw(frame));
  auto answer = client.receive();
  ASSERT_TRUE(answer) << answer.error();

  const auto created = capture.matching("Created Braid: ");
  ASSERT_EQ(created.size(), 1u);
  // The chain lists span names from the outermost to the innermost, joined by a colon.
  EXPECT_EQ(created[0].chain(), "RPC:create_braid");
  const auto* rpc = created[0].span("RPC");
  EXPECT_EQ(rpc->target, "corvane_service::rpc");
  EXPECT_EQ(rpc->field("rpc.trace_id"), "ab000000000000000000000000000009");
  EXPECT_TRUE(rpc->field("rpc.deadline").value_or("").ends_with("Z"));
  EXPECT_EQ(rpc->field("otel.kind"), "server");
  EXPECT_EQ(rpc->field("otel.name"), "CorvaneRpc.create_braid");
  const auto* op = created[0].span("create_braid");
  EXPECT_EQ(op->target, "corvane_service::server");
  EXPECT_NE(op->field("request").value_or("").find(core::hash::sha256("abc").str()), std::string::npos);

  // The connection's events, in order, each in the request's span only;
  // otel.name is recorded when the request starts to run.
  const std::vector<std::pair<std::string, bool>> events = {
      {"ReceiveRequest", false}, {"BeginRequest", false}, {"CompleteRequest", true},
      {"BufferResponse", true},  {"SendResponse", true}};
  std::vector<CapturedRecord> seen;
  for (const auto& r : capture.records()) {
    for (const auto& [message, named] : events) {
      if (r.message != message) continue;
      seen.push_back(r);
      EXPECT_EQ(r.chain(), "RPC") << message;
      // Comparing ids, not names, shows that all five events share the very span the operation ran
      // in, rather than a new one also called "RPC".
      EXPECT_EQ(r.spans.at(0).id, rpc->id) << message;
      EXPECT_EQ(r.spans.at(0).field("otel.name").has_value(), named) << message;
    }
  }
  // Fatal, since the loop below indexes seen by the expected events. Equal size together with
  // equal order also means each event was logged exactly once.
  ASSERT_EQ(seen.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(seen[i].message, events[i].first);
}

TEST(RpcSpans, DuplicatesAndExpiredDeadlinesAreLoggedInTheirOwnRequestSpan) {
  RpcHarness h(memory_state());
  ASSERT_TRUE(h.bound());
  // The duplicate is logged at trace level, which a capture at info would miss.
  const Capture capture(Level::trace);
  auto client = h.connect();
  const RelativeDeadline ten{10, 0};
  // Three frames with trace ids 1, 2 and 3: request 5, request 5 again, and request 7 with no time
  // left. The trace id is what tells the two frames with id 5 apart.
  Bytes bytes = request_frame(5, liveness(), ten, trace_of(1));
  const Bytes duplicate = request_frame(5, liveness(), ten, trace_of(2));
  const Bytes expired = request_frame(7, liveness(), RelativeDeadline{0, 0}, trace_of(3));
  bytes.insert(bytes.end(), duplicate.begin(), duplicate.end());
  bytes.insert(bytes.end(), expired.begin(), expired.end());
  // One send puts all three frames on the wire with no answer awaited in between, so the second id
  // 5 can arrive while the first is still in progress.
  ASSERT_TRUE(client.send_raw(bytes));
  auto first = client.receive();
  ASSERT_TRUE(first && first->id == 5);
  auto after = client.call(liveness());  // the next pass has dropped request 7
  ASSERT_TRUE(after);

  const auto duplicates = capture.matching("DuplicateRequest");
  ASSERT_EQ(duplicates.size(), 1u);
  EXPECT_EQ(duplicates[0].level, Level::trace);
  EXPECT_EQ(duplicates[0].chain(), "RPC");
  // Trace id 2 is the duplicate's own; 1 would mean it was logged in the span of the request whose
  // id it repeats.
  EXPECT_EQ(duplicates[0].spans[0].field("rpc.trace_id"), "ab000000000000000000000000000002");
  const auto expired_records = capture.matching("DeadlineExceeded");
  ASSERT_EQ(expired_records.size(), 1u);
  EXPECT_EQ(expired_records[0].level, Level::err);
  EXPECT_EQ(expired_records[0].spans.at(0).field("rpc.trace_id"), "ab000000000000000000000000000003");
  // The operation's name is present even though the request had expired on arrival.
  EXPECT_EQ(expired_records[0].spans.at(0).field("otel.name"), "CorvaneRpc.health_liveness");
}

// The bug this guards against: an operation that waits (here on the
// blocking pool) leaves its spans on the thread, and the requests of other
// connections served by that thread meanwhile are logged inside them.
TEST(RpcSpans, ConcurrentConnectionsNeverCarryEachOthersSpans) {
  RpcHarness h(memory_state());
  ASSERT_TRUE(h.bound());
  const Capture capture(Level::info);
  constexpr int kClients = 4;
  constexpr int kRounds = 15;
  // Maps each content hash to the client that sends it. The contents "0-0" to "3-14" are all
  // distinct, so a hash names exactly one client.
  std::map<std::string, int> client_of_hash;
  for (int c = 0; c < kClients; ++c) {
    for (int i = 0; i < kRounds; ++i) {
      client_of_hash[core::hash::sha256(fmt::format("{}-{}", c, i)).str()] = c;
    }
  }
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // The loop variable is captured by value because it changes while the threads run; the harness
    // can be held by reference because the threads are joined before it goes away.
    clients.emplace_back([&h, c] {
      auto client = h.connect();
      Bytes all;
      std::uint64_t id = 1;
      for (int i = 0; i < kRounds; ++i) {
        for (const auto& request :
             {create(fmt::format("{}-{}", c, i)),
              CorvaneRpcRequest{request::AgentContributions{core::agents::Did(fmt::format("did:key:c{}", c)), {}}}}) {
          // Each round takes two ids, a create and a query, so after 15 rounds id is 31 and the
          // loop below expects 30 answers.
          const Bytes frame = request_frame(id++, request, RelativeDeadline{60, 0}, trace_of(static_cast<std::uint8_t>(c)));
          all.insert(all.end(), frame.begin(), frame.end());
        }
      }
      // The whole batch goes out before any answer is read, which keeps several requests of each
      // connection pending at once and gives spans a chance to mix.
      ASSERT_TRUE(client.send_raw(all));
      for (std::uint64_t n = 1; n < id; ++n) ASSERT_TRUE(client.receive());
    });
  }
  for (auto& t : clients) t.join();

  int created = 0;
  for (const auto& r : capture.records()) {
    // Records outside any request have no client to compare with.
    if (r.spans.empty()) continue;
    const auto* rpc = r.span("RPC");
    ASSERT_NE(rpc, nullptr) << r.message << " in " << r.chain();
    // The last two of the 32 hex digits are the byte set by trace_of: "03" gives client 3.
    const int client = std::stoi(rpc->field("rpc.trace_id").value().substr(30), nullptr, 16);
    // A request's span plus its operation's is the deepest nesting allowed; a third span would
    // have come from another request.
    ASSERT_LE(r.spans.size(), 2u) << r.message << " in " << r.chain();
    if (r.message.starts_with("Created Braid: ")) {
      ++created;
      ASSERT_EQ(r.chain(), "RPC:create_braid");
      const auto request = r.spans[1].field("request").value();
      // Cuts the hash out of the field's printed form, from "sha256:" up to the closing quote.
      const auto start = request.find("sha256:");
      const auto hash = request.substr(start, request.find('"', start) - start);
      // The outer span says which client sent the request, the inner one which content it stored;
      // both must lead to the same client. A hash that no client sent makes at() throw.
      EXPECT_EQ(client_of_hash.at(hash), client) << r.message;
    } else {
      // The connection's own events run in the request's span only.
      EXPECT_EQ(r.chain(), "RPC") << r.message;
    }
  }
  // All 4 × 15 = 60 creates must have been seen inside spans. Without this count, records that
  // lost their spans would be skipped above and the test would still pass.
  EXPECT_EQ(created, kClients * kRounds);
}

}  // namespace
}  // namespace corvane::service::rpc
