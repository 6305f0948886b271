// Every way of creating braids, tried on the executable at a small memory
// budget as a client would: each answer is the braid (or the recording)
// or an error saying that it is too large, on an idle server, and never
// "server busy", which would send the client round a retry that can never
// pass.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/read_until.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../corvane-store-oskel/temp_dir.hpp"
#include "child_process.hpp"
#include "corvane-compression/compression_engine.hpp"
#include "corvane-core/braid/braid_footprint.hpp"
#include "corvane-core/braid/builder.hpp"
#include "corvane-core/encoding/api.hpp"
#include "corvane-service/rpc/client.hpp"
#include "loopback_http.hpp"

namespace corvane::service {
namespace {

using nlohmann::json;
using testing::ChildProcess;
using namespace std::chrono_literals;

// What one create came to.
enum class Outcome {
  Created,     // the braid, or the recording's answer
  TooLarge,    // "Braid too large": past what one stored braid may hold
  PastBudget,  // more than the whole memory budget could hold
  TooLong,     // a text copied into every braid past its length limit
  TooManyTags, // more tags than a braid may carry
  Other,       // "busy", or anything else
};
const char* name_of(Outcome o) {
  switch (o) {
    case Outcome::Created: return "created";
    case Outcome::TooLarge: return "too large to store";
    case Outcome::PastBudget: return "past the budget";
    case Outcome::TooLong: return "a copied text too long";
    case Outcome::TooManyTags: return "too many tags";
    case Outcome::Other: break;
  }
  return "other";
}

// What a case may come to: stored; refused as too large to be stored; too
// large either way (to store, or for the budget to read or build); or
// served, unless that is more than the budget holds; or refused for a text
// it would copy into every braid, or for its number of tags.
enum class Expect { Created, TooLarge, TooLargeEither, Served, TooLong, TooManyTags };
bool allows(Expect e, Outcome o) {
  switch (e) {
    case Expect::Created: return o == Outcome::Created;
    case Expect::TooLarge: return o == Outcome::TooLarge;
    case Expect::TooLong: return o == Outcome::TooLong;
    case Expect::TooManyTags: return o == Outcome::TooManyTags;
    case Expect::TooLargeEither: return o == Outcome::TooLarge || o == Outcome::PastBudget;
    case Expect::Served: return o == Outcome::Created || o == Outcome::PastBudget;
  }
  return false;
}

bool past_budget(std::string_view text) { return text.find("more than the server's budget of") != text.npos; }
bool too_many_tags(std::string_view text) { return text.find("tags, more than the 64 a braid may carry") != text.npos; }

// What one create came to, and the start of what was answered.
struct Answer {
  Outcome outcome = Outcome::Other;
  std::string text;
};
Answer answer_of(Outcome outcome, std::string_view text) { return {outcome, std::string(text.substr(0, 300))}; }

Outcome of_jsonrpc(std::string_view text) {
  const json answer = json::parse(text, nullptr, false);
  if (answer.is_discarded()) return Outcome::Other;
  if (answer.contains("result")) return Outcome::Created;
  const auto& error = answer["error"];
  const std::string message = error.value("message", "");
  if (error["code"] == -32602 && message.starts_with("Invalid params: Braid too large: ")) return Outcome::TooLarge;
  if (error["code"] == -32602 && message.ends_with("allowed for what is copied into every braid of the call")) {
    return Outcome::TooLong;
  }
  if (error["code"] == -32600 && past_budget(message)) return Outcome::PastBudget;
  if (error["code"] == -32602 && too_many_tags(message)) return Outcome::TooManyTags;
  return Outcome::Other;
}

// An HTTP answer: its status and body.
struct Reply {
  unsigned status = 0;
  std::string body;
};
Reply http_post(std::uint16_t port, std::string_view target, const std::string& body) {
  const std::string answer = testing::http(
      port, fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\n"
                        "Content-Length: {}\r\n\r\n{}",
                        target, body.size(), body));
  Reply r;
  if (answer.size() > 12) r.status = static_cast<unsigned>(std::stoi(answer.substr(9, 3)));
  if (const auto at = answer.find("\r\n\r\n"); at != std::string::npos) r.body = answer.substr(at + 4);
  return r;
}

Outcome of_rest(const Reply& r) {
  if (r.status == 201 || r.status == 200) return Outcome::Created;
  if (r.status == 400 && r.body.find("Braid too large: ") != std::string::npos) return Outcome::TooLarge;
  if (r.status == 413 && past_budget(r.body)) return Outcome::PastBudget;
  if (r.status == 400 && too_many_tags(r.body)) return Outcome::TooManyTags;
  return Outcome::Other;
}

template <class Result>
Outcome of_typed(const Result& result) {
  if (result) return Outcome::Created;
  const std::string& message = result.error().message;
  if (result.error().kind != rpc::RpcError::Kind::InvalidInput) return Outcome::Other;
  if (message.starts_with("Braid too large: ")) return Outcome::TooLarge;
  return past_budget(message) ? Outcome::PastBudget : Outcome::Other;
}

// The executable at a budget of `budget_mb` MiB over a fresh store of the
// given kind, with its three listeners on ephemeral loopback ports.
class Service {
 public:
  Service(std::size_t budget_mb, bool persistent) {
    std::vector<std::string> args = {"server", "--http-address", "127.0.0.1:0", "--rpc-address", "127.0.0.1:0",
                                     "--port", "0"};
    if (persistent) {
      args.insert(args.end(), {"--storage", "oskel", "--storage-path", dir_.file("braids.oskel")});
    }
    auto env = testing::clean_env();
    env["CORVANE_MEMORY_BUDGET_MB"] = std::to_string(budget_mb);
    server_.emplace(args, env);
    http_ = port_after("REST + JSON-RPC 2.0 listening on http://");
    line_ = port_after("JSON-RPC 2.0 TCP (newline-delimited) listening on 127.0.0.1:");
    typed_ = port_after("Corvane rpc server listening on 127.0.0.1:");
  }
  ~Service() {
    server_->signal(SIGINT);
    EXPECT_EQ(server_->wait(), 0) << server_->err();
  }

  [[nodiscard]] bool up() const { return http_ != 0 && line_ != 0 && typed_ != 0; }
  [[nodiscard]] std::string log() const { return server_->out() + server_->err(); }

  Answer jsonrpc_http(const std::string& request) {
    const Reply r = http_post(http_, "/jsonrpc", request);
    server_->drain();
    if (r.status == 413 && past_budget(r.body)) return answer_of(Outcome::PastBudget, r.body);
    return answer_of(r.status == 200 ? of_jsonrpc(r.body) : Outcome::Other, r.body);
  }
  Answer jsonrpc_line(const std::string& request) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), line_});
    boost::asio::write(s, boost::asio::buffer(request + "\n"));
    std::string answer;
    boost::system::error_code ec;
    boost::asio::read_until(s, boost::asio::dynamic_buffer(answer), '\n', ec);
    server_->drain();
    return answer_of(of_jsonrpc(answer), answer);
  }
  Answer rest(std::string_view target, const std::string& body) {
    const Reply r = http_post(http_, target, body);
    server_->drain();
    return answer_of(of_rest(r), r.body);
  }
  // The typed answer of `request`, its variant's outcome.
  template <std::size_t I>
  Answer typed(const rpc::CorvaneRpcRequest& request) {
    auto client = rpc::RpcClient::connect("127.0.0.1", typed_);
    if (!client) return answer_of(Outcome::Other, client.error());
    if (auto sent = client->send(request, 300s); !sent) return answer_of(Outcome::Other, sent.error());
    auto answer = client->receive();
    server_->drain();
    if (!answer) return answer_of(Outcome::Other, answer.error());
    const auto* response = std::get_if<rpc::CorvaneRpcResponse>(&answer->body);
    if (!response) return answer_of(Outcome::Other, "not an answer");
    const auto& outcome = response->get<I>();
    return answer_of(of_typed(outcome), outcome ? "" : outcome.error().message);
  }

 private:
  std::uint16_t port_after(const std::string& needle) {
    server_->rewind();  // the listeners log in no fixed order
    const auto line = server_->wait_for_line(needle);
    std::smatch m;
    if (!line || !std::regex_search(*line, m, std::regex(R"(:(\d+)/?\s*$)"))) return 0;
    return static_cast<std::uint16_t>(std::stoi(m[1]));
  }

  store_oskel::testing::TempDir dir_;
  std::optional<ChildProcess> server_;
  std::uint16_t http_ = 0, line_ = 0, typed_ = 0;
};

// "[a,a,…]" of `n` items.
std::string list_of(std::string_view item, std::size_t n) {
  std::string out = "[";
  out.reserve(2 + n * (item.size() + 1));
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += item;
  }
  return out + "]";
}
// The i-th tag: eight characters, held inside its string.
std::string tag(std::size_t i) { return fmt::format("t{:07}", i); }
std::string tags_of(std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? ",\"" : "\"") + tag(i) + "\"";
  return out + "]";
}

// Counts around `bytes` for braids that hold one more element a count, as
// `braid_of` makes them: one whose braid decodes to at most 9/10 of them
// and one whose braid decodes to more than 11/10 (what reading it back
// holds, core::braid::decoded_footprint). Found from what two counts hold,
// then moved until each is where it should be.
struct Around {
  std::size_t under = 0;
  std::size_t over = 0;
};
Around around(std::size_t bytes, const std::function<core::braid::Braid(std::size_t)>& braid_of) {
  const auto holds = [&](std::size_t n) {
    return core::braid::decoded_footprint(core::encoding::to_json_text(braid_of(n))).value();
  };
  constexpr std::size_t kProbe = 1000;
  const std::size_t base = holds(1);  // a session needs a vertex to make a braid
  const std::size_t each = (holds(1 + kProbe) - base) / kProbe;
  Around a{1 + (bytes * 9 / 10 - base) / each, 1 + (bytes * 11 / 10 - base) / each};
  while (holds(a.under) > bytes * 9 / 10) a.under -= a.under / 20;
  while (holds(a.over) <= bytes * 11 / 10) a.over += a.over / 20;
  return a;
}

core::braid::Braid plain_braid() {
  return core::braid::Braid::builder()
      .data_hash(core::types::ContentHash("sha256:probe"))
      .mime_type("text/plain")
      .with_size(1)
      .attributed_to(core::agents::Did("did:key:probe"))
      .build()
      .value();
}
core::braid::Braid with_tags(std::size_t n) {
  auto b = plain_braid();
  for (std::size_t i = 0; i < n; ++i) b.metadata.tags.emplace_back(tag(i));
  return b;
}
core::braid::Braid with_text(std::size_t n) {
  auto b = plain_braid();
  b.metadata.description = core::types::SharedText(std::string(n, 'p'));
  return b;
}
core::braid::Braid with_lists(std::size_t n) {
  auto b = plain_braid();
  b.metadata.custom["x"] = json(json::array_t(n, json::array()));
  return b;
}
// The body of a /compress of a committed session of `n` roots, and the
// braid it makes of them.
std::string roots_body(std::string_view id, std::size_t n) {
  std::string vertices = "[";
  for (std::size_t i = 0; i < n; ++i) {
    vertices += fmt::format(R"({}{{"id":"v{}","data_hash":"h{:07}","mime_type":"t","size":1,"parents":[],)"
                            R"("agent":"did:key:a","committed":true}})",
                            i ? "," : "", i, i);
  }
  return fmt::format(R"({{"session_id":"{}","vertices":{}],"outcome":"committed"}})", id, vertices);
}
core::braid::Braid session_of_roots(std::size_t n) {
  compression::Session session("probe");
  session.outcome = compression::SessionOutcome::Committed;
  for (std::size_t i = 0; i < n; ++i) {
    compression::SessionVertex v("v" + std::to_string(i), fmt::format("h{:07}", i), "t", core::agents::Did("did:key:a"));
    v.committed = true;
    session.add_vertex(std::move(v));
  }
  const compression::CompressionEngine engine(std::make_shared<const factory::BraidFactory>(core::agents::Did("d")));
  auto result = engine.compress(session, core::memory::unlimited()).value();
  return *result.braids().front();
}

// Where a case's sizes lie: around one braid's stored share of the budget
// (a sixteenth), or far past it, up to where a listener may refuse to
// parse the request for the budget.
enum class Sizes { NearTheShare, FarPastIt };

struct Budget {
  std::size_t mib;
  bool persistent;
  Sizes sizes;
};

class CreateLimits : public ::testing::TestWithParam<Budget> {};

// Each create path at a budget of 32 or 64 MiB, on either store: below the
// share the braid is stored; past it, "too large" (to store, or for the
// budget); never "busy". Braids past the share used to be built, answered
// and written out before the store looked at their size, and where that
// was more than the budget's room the answer was "busy" for ever: 300,000
// nested empty lists at 64 MiB; 70,000 to 150,000 tags or 250,000 lists at
// 32 MiB, over every listener and on both stores; a recorded contribution
// of 125,000 lists ("the server's memory budget is spent"); a session of
// 22,000 contributions.
TEST_P(CreateLimits, EachCreateIsTheBraidOrTooLargeNeverBusy) {
  const Budget budget = GetParam();
  const bool at_32 = budget.mib == 32;
  const std::size_t share = budget.mib * 1024 * 1024 / 16;

  Service service(budget.mib, budget.persistent);
  ASSERT_TRUE(service.up()) << service.log();
  int serial = 0;
  const auto hash = [&serial] { return fmt::format("sha256:c{}", ++serial); };
  const auto create = [&](const std::string& params) {
    return fmt::format(R"({{"jsonrpc":"2.0","method":"braid.create","params":{{"data_hash":"{}","mime_type":"t",)"
                       R"("size":1,{}}},"id":1}})",
                       hash(), params);
  };
  const auto tags = [](std::size_t n) { return R"("tags":)" + tags_of(n); };
  const auto text = [](std::size_t n) { return fmt::format(R"("description":"{}")", std::string(n, 'p')); };
  const auto lists = [](std::size_t n) { return R"("metadata":{"custom":{"x":)" + list_of("[]", n) + "}}"; };
  const auto rest = [&](const std::string& tags) {
    return fmt::format(R"({{"data_hash":"{}","mime_type":"t","size":1,"was_attributed_to":"did:key:r",{}}})", hash(),
                       tags);
  };
  const auto typed = [&](std::size_t tags, std::size_t text, std::size_t lists) {
    rpc::CreateBraidRequest r{core::types::ContentHash(hash()), "t", 1, core::agents::Did("did:key:t"), {}, {}, {}};
    auto& metadata = r.metadata.emplace();
    for (std::size_t i = 0; i < tags; ++i) metadata.tags.emplace_back(tag(i));
    if (text != 0) metadata.description = core::types::SharedText(std::string(text, 'p'));
    if (lists != 0) metadata.custom["x"] = json(json::array_t(lists, json::array()));
    return rpc::CorvaneRpcRequest{rpc::request::CreateBraid{std::move(r)}};
  };
  const auto call = [](std::string_view method, const std::string& params) {
    return fmt::format(R"({{"jsonrpc":"2.0","method":"{}","params":{},"id":1}})", method, params);
  };
  // A contribution whose domain holds `domain`.
  const auto contribution = [&](const std::string& domain) {
    return fmt::format(R"({{"agent":"did:key:a","role":"Creator","content_hash":"{}"{}}})", hash(),
                       domain.empty() ? "" : R"(,"domain":{"x":)" + domain + "}");
  };
  const auto session = [&](std::size_t n, const std::string& domain) {
    std::string contributions = "[";
    for (std::size_t i = 0; i < n; ++i) contributions += (i ? "," : "") + contribution(domain);
    return call("contribution.record_session",
                fmt::format(R"({{"session_id":"s{}","source_ambrel":"x","contributions":{}]}})", serial, contributions));
  };

  struct Case {
    std::string what;
    std::function<Answer()> run;
    Expect expect;
  };
  std::vector<Case> cases;
  // Counts around the share, with a margin for what the service's braid
  // holds beside the list or text (its context, times, identifiers).
  const bool near = budget.sizes == Sizes::NearTheShare;
  const Around text_near = near ? around(share, with_text) : Around{};
  const Around lists_near = near ? around(share, with_lists) : Around{};
  const Around tags_near = near ? around(share, with_tags) : Around{};
  const auto quoted = [](std::size_t n) { return fmt::format(R"("{}")", std::string(n, 'p')); };
  // A text past the share: a braid that copies it is too large.
  const std::string past_share(near ? share + share / 10 : 0, 'p');
  const auto members = [&](std::size_t n) {
    std::vector<core::types::BraidId> ids;
    for (std::size_t i = 0; i < n; ++i) ids.emplace_back(fmt::format("urn:braid:m{}:{}", serial, i));
    return ids;
  };
  // Two lists of a text each (of a shared block and more): past the share.
  const std::size_t members_over = share / 100;
  if (near) {
    cases = {
        {"braid.create over TCP, a description just under the share",
         [&] { return service.jsonrpc_line(create(text(text_near.under))); }, Expect::Created},
        {"braid.create over TCP, a description just over the share",
         [&] { return service.jsonrpc_line(create(text(text_near.over))); }, Expect::TooLarge},
        {"braid.create over HTTP, empty lists just under the share",
         [&] { return service.jsonrpc_http(create(lists(lists_near.under))); }, Expect::Created},
        {"braid.create over TCP, empty lists just over the share",
         [&] { return service.jsonrpc_line(create(lists(lists_near.over))); }, Expect::TooLarge},
        // An HTTP body holds at most 2 MiB: many small tags made a braid
        // past the share from one. A braid carries at most 64 tags now, so
        // they are refused for their number first, the caller's error.
        {"POST /braids, tags just over the share",
         [&] { return service.rest("/api/v1/braids", rest(tags(tags_near.over))); }, Expect::TooManyTags},
        {"typed CreateBraid, a description just under the share",
         [&] { return service.typed<0>(typed(0, text_near.under, 0)); }, Expect::Created},
        {"typed CreateBraid, a description just over the share",
         [&] { return service.typed<0>(typed(0, text_near.over, 0)); }, Expect::TooLarge},
        {"contribution.record, a domain just under the share",
         [&] { return service.jsonrpc_line(call("contribution.record", contribution(quoted(text_near.under)))); },
         Expect::Created},
        {"contribution.record, a domain just over the share",
         [&] { return service.jsonrpc_line(call("contribution.record", contribution(quoted(text_near.over)))); },
         Expect::TooLarge},
        {"record_session, a contribution past the share",
         [&] { return service.jsonrpc_line(session(1, quoted(text_near.over))); }, Expect::TooLarge},
        {"record_session, 100 contributions", [&] { return service.jsonrpc_line(session(100, "")); },
         Expect::Created},
        // Copied into every braid: refused for its length first.
        {"record_dehydration, a niche past the share",
         [&] {
           return service.jsonrpc_line(call(
               "contribution.record_dehydration",
               fmt::format(R"({{"source_ambrel":"m","session_id":"s","merkle_root":"{}","vertex_count":1,)"
                           R"("agents":[],"niche":"{}"}})",
                           hash(), past_share)));
         },
         Expect::TooLong},
        {"record_provenance, an event type past the share",
         [&] {
           return service.jsonrpc_line(call(
               "contribution.record_provenance",
               fmt::format(R"({{"source_ambrel":"svc","vertices":[{{"session_id":"{}","event_type":"{}"}}]}})", hash(),
                           past_share)));
         },
         Expect::TooLarge},
        {"pipeline.attribute, a description past the share",
         [&] {
           return service.jsonrpc_line(call(
               "pipeline.attribute", fmt::format(R"({{"session_id":"{}","agent_did":"did:key:p","agent_summaries":[)"
                                                 R"({{"agent_did":"a","description":"{}"}}]}})",
                                                 hash(), past_share)));
         },
         Expect::TooLarge},
        {"compression.create_meta_braid, members past the share",
         [&] {
           json ids = json::array();
           for (const auto& id : members(members_over)) ids.push_back(id.str());
           return service.jsonrpc_line(call(
               "compression.create_meta_braid",
               json{{"braid_ids", std::move(ids)}, {"summary_type", {{"Custom", {{"criteria", "c"}}}}}}.dump()));
         },
         Expect::TooLarge},
        {"typed CreateMetaBraid, members past the share",
         [&] {
           return service.typed<12>(rpc::CorvaneRpcRequest{
               rpc::request::CreateMetaBraid{members(members_over), core::braid::SummaryType::Custom{"c"}}});
         },
         Expect::TooLarge},
    };
    // Many tags just under the share: refused for their number, before
    // anything of the braid is counted or built.
    if (!budget.persistent) {
      cases.push_back({"POST /braids, tags just under the share",
                       [&] { return service.rest("/api/v1/braids", rest(tags(tags_near.under))); },
                       Expect::TooManyTags});
    }
    // A compression's braid is planned before it is built; its roots cost
    // as much at either budget, so one is enough.
    if (at_32) {
      const Around roots_near = around(share, session_of_roots);
      cases.push_back({"POST /compress, roots just under the share",
                       [&service, &hash, n = roots_near.under] {
                         return service.rest("/api/v1/compress", roots_body(hash(), n));
                       },
                       Expect::Created});
      cases.push_back({"POST /compress, roots just over the share",
                       [&service, &hash, n = roots_near.over] {
                         return service.rest("/api/v1/compress", roots_body(hash(), n));
                       },
                       Expect::TooLarge});
    }
  } else if (at_32) {
    cases = {
        {"braid.create over HTTP, 150,000 tags", [&] { return service.jsonrpc_http(create(tags(150'000))); },
         Expect::TooManyTags},
        {"braid.create over TCP, 70,000 tags", [&] { return service.jsonrpc_line(create(tags(70'000))); },
         Expect::TooManyTags},
        {"POST /braids, 150,000 tags", [&] { return service.rest("/api/v1/braids", rest(tags(150'000))); },
         Expect::TooManyTags},
        // Close to the parse limit: the listener may refuse the frame for
        // the budget before it decodes it.
        {"typed CreateBraid, 250,000 empty lists", [&] { return service.typed<0>(typed(0, 0, 250'000)); },
         Expect::TooLargeEither},
        {"record_session, a contribution of 125,000 empty lists",
         [&] { return service.jsonrpc_line(session(1, list_of("[]", 125'000))); }, Expect::TooLarge},
        // Each braid of a session is a write of its own; this session's
        // parsed form and answer are more than the budget holds over TCP.
        {"record_session, 22,000 contributions", [&] { return service.jsonrpc_line(session(22'000, "")); },
         Expect::Served},
    };
  } else {
    cases = {
        {"braid.create over HTTP, 300,000 empty lists", [&] { return service.jsonrpc_http(create(lists(300'000))); },
         Expect::TooLarge},
        {"braid.create over TCP, 300,000 empty lists", [&] { return service.jsonrpc_line(create(lists(300'000))); },
         Expect::TooLarge},
    };
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer a = c.run();
    EXPECT_TRUE(allows(c.expect, a.outcome)) << name_of(a.outcome) << ": " << a.text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Every, CreateLimits,
    ::testing::ValuesIn([] {
      std::vector<Budget> all;
      for (const std::size_t mib : {32, 64}) {
        for (const bool persistent : {false, true}) {
          for (const Sizes sizes : {Sizes::NearTheShare, Sizes::FarPastIt}) all.push_back({mib, persistent, sizes});
        }
      }
      return all;
    }()),
    [](const ::testing::TestParamInfo<Budget>& info) {
      return fmt::format("{}MiB_{}_{}", info.param.mib, info.param.persistent ? "oskel" : "memory",
                         info.param.sizes == Sizes::NearTheShare ? "near_the_share" : "far_past_it");
    });

}  // namespace
}  // namespace corvane::service
