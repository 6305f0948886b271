// Error answers that name a value the caller sent: an unknown enumeration
// name, a value of the wrong type, an unknown method, tool or identifier,
// a JSON text that does not parse. A message that quoted the whole value
// made an error of the request's size, held outside the memory budget while
// it was written: an 8 MiB `order` of braid.query got an 8 MB answer, and a
// few such requests at once took the process well past its budget, while
// the others were answered "busy" (a retry only got the 8 MB error again).
// Each case sends one value as long as its listener takes (8 MiB frames
// and lines, 2 MiB HTTP bodies, a 16 KiB request head for a query string or
// a path) in the member it names, at a budget of 64 MiB, and measures it as
// the call table does (peak_measure.hpp): the answer is the error that
// names the fault, at most 64 KiB long, saying that the value was cut where
// it quotes it, never "busy"; and the call holds no more than it drew.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvane-service/http/server.hpp"
#include "corvane-service/net/answer_memory.hpp"
#include "corvane-service/rpc/request.hpp"
#include "large_requests.hpp"
#include "peak_measure.hpp"
#include "peak_service.hpp"
#include "raw_connection.hpp"
#include "wire.hpp"

namespace corvane::service::peak {
namespace {

namespace request = rpc::request;

constexpr std::size_t kBudget = 64 * net::kMiB;
// Room for the rest of a request beside its long value.
constexpr std::size_t kRest = 4096;
// The largest error answer: a small answer's size, whatever the request.
constexpr std::size_t kLargestError = 64 * 1024;
constexpr std::size_t kAnswerRoom = 64 * net::kMiB;

// Which front end a row's call goes to: typed frames, JSON-RPC (lines and
// HTTP bodies), a REST body, or a REST request head (a query string or a
// path, which the head's limit bounds).
enum class Front { Typed, JsonRpc, RestBody, RestHead };

struct Row {
  std::string_view name;  // the call, then the member: "braid.query.order"
  Front front;
  // The call with `value` in the member (a JSON string's text, unquoted,
  // for the members that take one).
  Call (*make)(const std::string& value);
  // What the error says; and whether it quotes the value (then it says
  // that it cut it).
  std::string_view says;
  bool quotes = true;
  // A request whose text does not parse, made whole (`make` is none).
  std::string (*text)(const std::string& value) = nullptr;
};

std::string quoted(const std::string& text) { return '"' + text + '"'; }

Call jsonrpc(std::string_view method, std::string params) {
  return JsonRpcCall{std::string(method), std::move(params)};
}

// The text of a "braid.create" request whose params begin with `rest`.
std::string request_text(const std::string& rest) {
  return R"({"jsonrpc":"2.0","method":"braid.create","id":1,"params":{)" + rest;
}

// "braid.create" whose `member` (a JSON member, without its leading comma)
// holds the value; read before the missing content hash is noticed.
Call create_with(const std::string& member) { return jsonrpc("braid.create", "{" + member + "}"); }

constexpr std::string_view kUnknownVariant = "unknown variant `";
// (Escaped in a JSON answer, not in a text one.)
constexpr std::string_view kInvalidString = "invalid type: string ";

const Row kRows[] = {
    // Every member whose value names an enumeration's variant, as the
    // params records of the JSON-RPC methods declare them.
    {"braid.query.order", Front::JsonRpc,
     [](const std::string& v) { return jsonrpc("braid.query", R"({"filter":{},"order":)" + quoted(v) + "}"); },
     kUnknownVariant},
    {"braid.query.filter.braid_type", Front::JsonRpc,
     [](const std::string& v) {
       return jsonrpc("braid.query", R"({"filter":{"braid_type":{"type":)" + quoted(v) + "}}}");
     },
     kUnknownVariant},
    {"braid.create.privacy.visibility", Front::JsonRpc,
     [](const std::string& v) { return create_with(R"("privacy":{"visibility":)" + quoted(v) + "}"); },
     kUnknownVariant},
    {"braid.create.privacy.retention", Front::JsonRpc,
     [](const std::string& v) { return create_with(R"("privacy":{"retention":)" + quoted(v) + "}"); },
     kUnknownVariant},
    {"braid.create.privacy.consent_details.mechanism", Front::JsonRpc,
     [](const std::string& v) {
       return create_with(R"("privacy":{"consent_details":{"mechanism":)" + quoted(v) + "}}");
     },
     kUnknownVariant},
    {"braid.create.privacy.processing_restrictions", Front::JsonRpc,
     [](const std::string& v) {
       return create_with(R"("privacy":{"processing_restrictions":[)" + quoted(v) + "]}");
     },
     kUnknownVariant},
    {"braid.create.cross_gate.trust_event", Front::JsonRpc,
     [](const std::string& v) { return create_with(R"("cross_gate":{"trust_event":)" + quoted(v) + "}"); },
     kUnknownVariant},
    {"braid.create.metadata.privacy.visibility", Front::JsonRpc,
     [](const std::string& v) {
       return create_with(R"("metadata":{"privacy":{"visibility":)" + quoted(v) + "}}");
     },
     kUnknownVariant},
    {"braid.create.metadata.cross_gate.trust_event", Front::JsonRpc,
     [](const std::string& v) {
       return create_with(R"("metadata":{"cross_gate":{"trust_event":)" + quoted(v) + "}}");
     },
     kUnknownVariant},
    {"braid.create.was_generated_by.type", Front::JsonRpc,
     [](const std::string& v) { return create_with(R"("was_generated_by":{"@type":)" + quoted(v) + "}"); },
     kUnknownVariant},
    {"braid.create.was_generated_by.used.role", Front::JsonRpc,
     [](const std::string& v) {
       return create_with(R"("was_generated_by":{"used":[{"role":)" + quoted(v) + "}]}");
     },
     kUnknownVariant},
    {"braid.create.was_generated_by.used.extent", Front::JsonRpc,
     [](const std::string& v) {
       return create_with(R"("was_generated_by":{"used":[{"extent":)" + quoted(v) + "}]}");
     },
     kUnknownVariant},
    {"braid.create.was_generated_by.was_associated_with.role", Front::JsonRpc,
     [](const std::string& v) {
       return create_with(R"("was_generated_by":{"was_associated_with":[{"role":)" + quoted(v) + "}]}");
     },
     kUnknownVariant},
    {"compression.create_meta_braid.summary_type", Front::JsonRpc,
     [](const std::string& v) {
       return jsonrpc("compression.create_meta_braid", R"({"braid_ids":["urn:braid:m"],"summary_type":)" + quoted(v) + "}");
     },
     kUnknownVariant},
    {"contribution.record.role", Front::JsonRpc,
     [](const std::string& v) {
       return jsonrpc("contribution.record", R"({"agent":"did:key:ann","role":)" + quoted(v) + "}");
     },
     kUnknownVariant},
    {"contribution.record_session.contributions.role", Front::JsonRpc,
     [](const std::string& v) {
       return jsonrpc("contribution.record_session",
                      R"({"contributions":[{"agent":"did:key:ann","role":)" + quoted(v) + "}]}");
     },
     kUnknownVariant},
    {"trust.event.cross_gate.trust_event", Front::JsonRpc,
     [](const std::string& v) { return jsonrpc("trust.event", R"({"cross_gate":{"trust_event":)" + quoted(v) + "}}"); },
     kUnknownVariant},

    // A value of the wrong type, names nothing answers to, and text that
    // does not parse.
    {"braid.create.size.wrong_type", Front::JsonRpc,
     [](const std::string& v) { return create_with(R"("size":)" + quoted(v)); }, kInvalidString},
    {"unknown_method", Front::JsonRpc, [](const std::string& v) { return jsonrpc(v, "{}"); }, "Method not found: "},
    {"tools.call.name", Front::JsonRpc,
     [](const std::string& v) { return jsonrpc("tools.call", R"({"name":)" + quoted(v) + "}"); }, "Tool not found: "},
    {"braid.get.id", Front::JsonRpc,
     [](const std::string& v) { return jsonrpc("braid.get", R"({"id":)" + quoted(v) + "}"); }, "Braid not found: "},
    {"braid.get_by_hash.hash", Front::JsonRpc,
     [](const std::string& v) { return jsonrpc("braid.get_by_hash", R"({"hash":)" + quoted(v) + "}"); },
     "No braid with hash: "},
    {"attribution.chain.hash", Front::JsonRpc,
     [](const std::string& v) { return jsonrpc("attribution.chain", R"({"hash":)" + quoted(v) + "}"); },
     "Braid not found: "},
    {"provenance.export_provo.hash", Front::JsonRpc,
     [](const std::string& v) { return jsonrpc("provenance.export_provo", R"({"hash":)" + quoted(v) + "}"); },
     "Braid not found: "},
    {"syntax.unterminated_string", Front::JsonRpc, nullptr, "EOF while parsing a string", false,
     [](const std::string& v) { return request_text(R"("name":")" + v); }},
    {"syntax.invalid_escape", Front::JsonRpc, nullptr, "invalid escape", false,
     [](const std::string& v) { return request_text(R"("name":")" + v + R"(\q"})"); }},
    {"syntax.control_character", Front::JsonRpc, nullptr, "control character", false,
     [](const std::string& v) { return request_text(R"("name":")" + v + "\x01\"}"); }},
    {"syntax.number_out_of_range", Front::JsonRpc, nullptr, "number out of range", false,
     [](const std::string& v) { return request_text(R"("size":1)" + std::string(v.size(), '0') + "}"); }},
    {"syntax.trailing_characters", Front::JsonRpc, nullptr, "trailing characters", false,
     [](const std::string& v) { return request_text(R"("name":"n"}})") + " " + v; }},

    // REST: a body's member of the wrong type, and names in the head.
    {"braids.create.size.wrong_type", Front::RestBody,
     [](const std::string& v) {
       return Call(RestCall{"POST", "/api/v1/braids",
                            R"({"data_hash":"h","mime_type":"text/plain","size":)" + quoted(v) + "}"});
     },
     kInvalidString},
    {"compress.compute_units.wrong_type", Front::RestBody,
     [](const std::string& v) {
       return Call(RestCall{"POST", "/api/v1/compress",
                            R"({"session_id":"s","vertices":[],"outcome":"noop","compute_units":)" + quoted(v) + "}"});
     },
     kInvalidString},
    {"braids.create.syntax", Front::RestBody,
     [](const std::string& v) { return Call(RestCall{"POST", "/api/v1/braids", R"({"mime_type":")" + v}); },
     "EOF while parsing a string", false},
    {"braids.list.limit.wrong_type", Front::RestHead,
     [](const std::string& v) { return Call(RestCall{"GET", "/api/v1/braids?limit=" + v, {}}); },
     "invalid digit found in string", false},
    {"braids.get.id", Front::RestHead,
     [](const std::string& v) { return Call(RestCall{"GET", "/api/v1/braids/" + v, {}}); }, "Braid not found: "},

    // Typed: the identifiers an operation looks for, named in its error.
    {"anchor_braid.braid_id", Front::Typed,
     [](const std::string& v) {
       return Call(TypedCall{rpc::CorvaneRpcRequest{request::AnchorBraid{core::types::BraidId(v), "tholk"}}});
     },
     "Braid not found: "},
    {"verify_anchor.braid_id", Front::Typed,
     [](const std::string& v) {
       return Call(TypedCall{rpc::CorvaneRpcRequest{request::VerifyAnchor{core::types::BraidId(v)}}});
     },
     "Braid not found: "},
    {"attribution_chain.hash", Front::Typed,
     [](const std::string& v) {
       return Call(TypedCall{rpc::CorvaneRpcRequest{request::AttributionChain{core::types::ContentHash(v), {}}}});
     },
     "Braid not found: "},
};

struct Case {
  const Row* row;
  Listener listener;
  std::string name;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

std::vector<Case> every_case() {
  std::vector<Case> cases;
  for (const Row& row : kRows) {
    std::vector<std::pair<Listener, std::string_view>> listeners;
    switch (row.front) {
      case Front::Typed: listeners = {{Listener::Typed, "typed"}}; break;
      case Front::JsonRpc: listeners = {{Listener::Line, "tcp"}, {Listener::Http, "http"}}; break;
      case Front::RestBody:
      case Front::RestHead: listeners = {{Listener::Http, "rest"}}; break;
    }
    std::string name(row.name);
    std::replace(name.begin(), name.end(), '.', '_');
    for (const auto& [listener, prefix] : listeners) {
      cases.push_back(Case{&row, listener, fmt::format("{}_{}", prefix, name)});
    }
  }
  return cases;
}

// The longest value a row's request may carry on `listener`.
std::size_t value_limit(const Row& row, Listener listener) {
  if (row.front == Front::RestHead) return http::kHeaderLimit - 1024;
  return request_limit(listener) - kRest;
}

class QuotedValue : public ::testing::TestWithParam<Case> {
 protected:
  static PeakService& service() {
    if (!service_) service_ = std::make_unique<PeakService>(StoreKind::Memory, kBudget);
    return *service_;
  }
  static void TearDownTestSuite() { service_.reset(); }

  std::optional<TraceAtInfo> trace_;

 private:
  static inline std::unique_ptr<PeakService> service_;
};

TEST_P(QuotedValue, IsCutInASmallErrorWithinTheBudget) {
  const Case& c = GetParam();
  PeakService& s = service();
  trace_.emplace();
  const Framing framing = framing_of(c.listener);

  // Everything the client needs is made before the count starts.
  const std::string value(value_limit(*c.row, c.listener), 'x');
  // A request text made whole goes in a line, or in the body of a POST to
  // "/jsonrpc" (whose refusal is an HTTP error).
  const Call call = c.row->make != nullptr                ? c.row->make(value)
                    : c.listener == Listener::Line ? Call(JsonRpcCall{})
                                                   : Call(RestCall{"POST", "/jsonrpc", c.row->text(value)});
  const std::string request =
      c.row->make == nullptr && c.listener == Listener::Line ? c.row->text(value) + "\n" : request_bytes(call, c.listener);
  const std::string warm_up = request_bytes(probe(c.listener), c.listener);
  const std::string cut = fmt::format("(cut; {} bytes in all)", value.size());
  AnswerBuffer answer(kAnswerRoom);
  RawConnection connection(s.port(c.listener));
  ASSERT_TRUE(connection.send_all(warm_up) && connection.read_answer(framing, answer));
  ASSERT_TRUE(settles_at(s.budget(), 0)) << "the budget holds " << s.budget().in_use() << " bytes at rest";
  settle_allocations();

  const Measured measured = measure_exchange(s, connection, framing, request, answer);
  expect_within_what_it_drew(measured);
  const std::string_view text = answer.answer();
  RecordProperty("answer", std::string(text.substr(0, 400)));
  EXPECT_LE(text.size(), kLargestError) << "an error of " << text.size() << " bytes: " << text.substr(0, 300);
  EXPECT_EQ(outcome_of(call, c.listener, text), Outcome::Error) << text.substr(0, 300);
  EXPECT_EQ(text.find(net::kBusyText), std::string_view::npos) << text.substr(0, 300);
  EXPECT_NE(text.find(c.row->says), std::string_view::npos) << "expected \"" << c.row->says << "\" in "
                                                            << text.substr(0, 300);
  if (c.row->quotes) EXPECT_NE(text.find(cut), std::string_view::npos) << text.substr(0, 400);
}

INSTANTIATE_TEST_SUITE_P(EveryValue, QuotedValue, ::testing::ValuesIn(every_case()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace corvane::service::peak
