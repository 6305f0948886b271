/*
 * Builds one ready-to-send request for each row of a table that covers three front ends: JSON-RPC,
 * REST and typed RPC. A caller takes the table from rows() and gives a row's builder a
 * CallContext. The builder writes a body of about the asked size, or points at braids that the
 * context's Seed holds. The Seed stores its braids in the service the first time a builder asks
 * for them and remembers their identifiers and hashes, so building a call can itself send
 * requests, and must come before the call is measured. Compile-time checks tie the table to the
 * lists of method and operation names, and takes_route ties a REST call to its route.
 */
#include "calls.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corvane-compression/session.hpp"
#include "corvane-core/braid/summary_type.hpp"
#include "corvane-core/encoding/api.hpp"
#include "corvane-core/hash/base64.hpp"
#include "corvane-core/hash/sha256.hpp"
#include "corvane-core/identity/method_names.hpp"
#include "corvane-factory/copy_limits.hpp"
#include "corvane-service/rpc/operation_names.hpp"

namespace corvane::service::peak {

namespace {

using core::encoding::from_json_text;
namespace request = rpc::request;

// ---- Texts of a given size ------------------------------------------------

// A JSON list of about `bytes` of lists, each of eight numbers and eight
// short texts: its parsed form holds several times its text.
std::string nested_arrays(std::size_t bytes) {
  // The size is tested before each row is added, so the text may overshoot by one row. With
  // `bytes` of 2 a single row of 57 characters is written, and with 0 or 1 the result is "[]".
  std::string out = "[";
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    if (i != 0) out += ',';
    out += '[';
    for (std::size_t j = 0; j < 8; ++j) {
      if (j != 0) out += ',';
      // The numbers run on from row to row (the second row holds 8 to 15), while the texts "t0" to
      // "t7" repeat in each row.
      fmt::format_to(std::back_inserter(out), R"({},"t{}")", i * 8 + j, j);
    }
    out += ']';
  }
  return out + "]";
}

// A JSON object of about `bytes`: nested arrays (at most 64 KiB of them),
// whose parsed form holds several times their text, and a few long texts:
// MiBs held for a moderate amount of work (every value parsed or decoded
// costs more than a long text's bytes).
std::string large_value(std::size_t bytes) {
  constexpr std::size_t kTexts = 6;
  // At most a quarter of `bytes` goes to arrays, so the subtraction below cannot wrap. For 512 KiB
  // the quarter would be 128 KiB and the cap makes it 64 KiB, which leaves six texts of 76,458
  // bytes. For 32 KiB it is 8 KiB of arrays and six texts of 4,096 bytes.
  const std::size_t arrays = std::min<std::size_t>(bytes / 4, 64 * 1024);
  const std::size_t text = (bytes - arrays) / kTexts;
  std::string texts = "[";
  for (std::size_t i = 0; i < kTexts; ++i) {
    if (i != 0) texts += ',';
    // Each text is a run of one letter, 'a' to 'f', so it needs no JSON escaping and its length in
    // the request is its length in memory plus two quotes.
    texts += '"' + std::string(text, static_cast<char>('a' + i)) + '"';
  }
  texts += ']';
  return fmt::format(R"({{"rows":{},"texts":{}}})", nested_arrays(arrays), texts);
}

// A JSON list of about `bytes` of texts "{prefix}{i}".
std::string text_list(std::size_t bytes, std::string_view prefix) {
  // The prefix is pasted in unescaped, so it must hold no quote or backslash. The counter makes
  // the texts of one list differ from each other.
  std::string out = "[";
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    if (i != 0) out += ',';
    fmt::format_to(std::back_inserter(out), R"("{}{}")", prefix, i);
  }
  return out + "]";
}

// A JSON list of `count` texts of `bytes` each, "{prefix}{i}" and then
// filler.
std::string long_texts(std::size_t count, std::size_t bytes, std::string_view prefix) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out += ',';
    std::string text = fmt::format("{}{}-", prefix, i);
    // The max keeps a text whose prefix and number are already longer than `bytes` from being cut,
    // which could make two texts equal. With `bytes` of 8 and prefix "owned-", number 0 gives
    // "owned-0-" at exactly 8 characters, and number 10 keeps its full 9.
    text.resize(std::max(bytes, text.size()), 'x');
    out += '"' + text + '"';
  }
  return out + "]";
}

// The "tags" and "mime_type" members of a seed braid of about `bytes`: as
// many tags of kIndexedTextMax as fit, up to as many as a braid may carry.
std::string seed_bulk(std::size_t bytes, std::string_view prefix) {
  // The division rounds down, so tag_bytes is never more than `bytes` and the MIME filler below
  // has a length of zero or more. Quotes and commas are not counted.
  const std::size_t tags = std::min(factory::kTagsMax, bytes / factory::kIndexedTextMax);
  const std::size_t tag_bytes = tags * factory::kIndexedTextMax;
  // Answers two members without surrounding braces. The caller places them after a comma inside
  // its own object and must not write "tags" or "mime_type" itself.
  return fmt::format(R"("tags":{},"mime_type":"text/plain; bulk={}")", long_texts(tags, factory::kIndexedTextMax, prefix),
                     std::string(bytes - tag_bytes, 'b'));
}

// A JSON list of `count` elements made by `element(i)`.
template <class Element>
std::string list_of(std::size_t count, Element element) {
  // `element` is called once for each index, in order, and must return finished JSON, with the
  // quotes if it is a text. A count of 0 gives "[]".
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out += ',';
    out += element(i);
  }
  return out + "]";
}

// The content hash "sha256:…" of a text.
std::string hash_of(std::string_view text) { return core::hash::sha256(text).str(); }

// ---- Talking to the service while setting up ------------------------------

nlohmann::json line_result(const PeakService& service, std::string_view method, const std::string& params) {
  // The same listener is named for framing the request, for sending it and for reading the answer,
  // because the bytes are framed for that listener.
  const Call call = JsonRpcCall{std::string(method), params};
  return jsonrpc_result(Listener::Line, service.exchange(Listener::Line, request_bytes(call, Listener::Line)));
}

nlohmann::json rest_result(const PeakService& service, RestCall call) {
  // The call is copied into the variant, not moved, because its verb and target are still needed
  // for the message below.
  const std::string answer = service.exchange(Listener::Http, request_bytes(Call(call), Listener::Http));
  const HttpHead head = http_head(answer);
  // Any status from 200 to 299 counts as success. Anything else throws, with the first 300
  // characters of the raw answer, so that a failed setup step stops the run instead of leaving a
  // row to work on braids that were not stored.
  if (head.status < 200 || head.status >= 300) {
    throw std::runtime_error(fmt::format("{} {} failed: {}", call.verb, call.target, answer.substr(0, 300)));
  }
  // An empty or malformed body makes the parser throw, so a caller that ignores the result still
  // learns of an answer that is not JSON.
  return nlohmann::json::parse(answer.substr(head.body_at));
}

// ---- What a braid is made of ----------------------------------------------

// The stored-size gate refuses a braid whose decoded form is more than a
// sixteenth of the budget: every braid here stays well below it.
constexpr std::size_t kSeedBraid = 512 * 1024;
// The builders index the big braids with 0 and 1, so this must stay at 2 or more. It is also the
// number of braids stored for the owner.
constexpr std::size_t kSeedBig = 2;
constexpr std::size_t kGraphLevels = 8;  // below the root, within the walks' default depth of 10
// Each braid derives from all three of the next level. The graph therefore has only 1 + 8 * 3 = 25
// braids, yet 3^8 = 6,561 different paths lead from the root to the deepest level.
constexpr std::size_t kGraphWidth = 3;
// The seed's braids are made large by tags as long as a create takes
// (factory::kIndexedTextMax), up to as many as a braid may carry
// (factory::kTagsMax), and a MIME type making up the rest: 256 KiB
// for each owned braid, 32 KiB for each braid of the graph and 512 KiB for
// its root, which some calls read on their own.
constexpr std::size_t kOwnedBytes = 256 * 1024;
constexpr std::size_t kGraphBytes = 32 * 1024;
// The whole graph comes to about 1.25 MiB of text: 24 braids of 32 KiB and this root.
constexpr std::size_t kGraphRootBytes = 512 * 1024;
// The agent of the owned braids.
constexpr std::string_view kOwner = "did:key:owner";
// The number of braids a call that records many makes.
constexpr std::size_t kParts = 16;
// The braids the credited root derives from, each with an agent as long
// as a create takes (factory::kIdentifierMax): an attribution of it
// credits 512 KiB of agents.
constexpr std::size_t kCredited = 1024;
constexpr std::size_t kCreditedAgent = factory::kIdentifierMax;

// "braid.create" params of a braid with a large value of `bytes` in its
// "metadata.custom".
std::string create_params(std::string_view hash, std::string_view tag, std::size_t bytes) {
  // "size" carries the requested figure, not the measured length of the value. The hash and the
  // tag are pasted in unescaped. The tag matters to the seed's braids, since the query rows find
  // them by it.
  return fmt::format(R"({{"data_hash":"{}","mime_type":"application/json","size":{},"name":"large","tags":["{}"],)"
                     R"("metadata":{{"custom":{{"value":{}}}}}}})",
                     hash, bytes, tag, large_value(bytes));
}

// Stores a braid with a large "metadata.custom" that only the row's call
// acts on; answers its identifier.
std::string victim(const CallContext& s) {
  // The create runs while the call is being built, so the braid is in the store before the delete
  // is sent. The row's name is part of the hashed text, which keeps the victims of differently
  // named rows apart.
  return line_result(s.service, "braid.create", create_params(hash_of("victim " + s.row), "victim", kSeedBraid))["@id"]
      .get<std::string>();
}

// A braid's hash follows from its place alone, so Seed::graph_root_hash can name the sources of a
// braid without reading anything back. Level 0 has a single braid and ignores `i`.
std::string graph_hash(std::size_t level, std::size_t i) {
  return level == 0 ? hash_of("graph root") : hash_of(fmt::format("graph {} {}", level, i));
}

// A session in the compression engine's own JSON form: a chain of vertices,
// each the parent of the next, about `bytes` in all.
std::string engine_session(std::string_view id, std::size_t bytes) {
  // Only the vertices are counted against `bytes`; the session's own members come on top. Vertex 0
  // has an empty parent list and starts the chain, and vertex 2, for example, has "v1" as its
  // parent.
  std::string vertices = "[";
  for (std::size_t i = 0; vertices.size() < bytes; ++i) {
    if (i != 0) vertices += ',';
    // The data hash is the vertex number as 64 hexadecimal digits, so each vertex has its own:
    // vertex 10 ends in "0a". This is far cheaper than hashing a text for each of the many
    // vertices.
    fmt::format_to(std::back_inserter(vertices),
                   R"({{"id":"v{}","data_hash":"sha256:{:064x}","mime_type":"text/plain","size":3,"parents":[{}],)"
                   R"("timestamp":1000,"agent":"did:key:alice","activity_type":"Creation","committed":true}})",
                   i, i, i == 0 ? std::string() : fmt::format(R"("v{}")", i - 1));
  }
  vertices += "]";
  return fmt::format(
      R"({{"id":"{}","vertices":{},"started_at":1,"outcome":"Committed","compression_hint":"Auto","compute_units":2.5}})",
      id, vertices);
}

// The same chain in the form of the REST route.
std::string rest_session(std::string_view id, std::size_t bytes) {
  // The two forms are not interchangeable: here the identifier is "session_id", the activity and
  // outcome are in lower case, and vertices have no timestamp. That makes a vertex 17 characters
  // shorter, so the same `bytes` holds somewhat more of them than in engine_session.
  std::string vertices = "[";
  for (std::size_t i = 0; vertices.size() < bytes; ++i) {
    if (i != 0) vertices += ',';
    fmt::format_to(std::back_inserter(vertices),
                   R"({{"id":"v{}","data_hash":"sha256:{:064x}","mime_type":"text/plain","size":3,"parents":[{}],)"
                   R"("agent":"did:key:alice","activity_type":"creation","committed":true}})",
                   i, i, i == 0 ? std::string() : fmt::format(R"("v{}")", i - 1));
  }
  vertices += "]";
  return fmt::format(R"({{"session_id":"{}","vertices":{},"outcome":"committed","hint":null,"compute_units":1.0}})", id,
                     vertices);
}

// Names the graph's root by hash. Asking for the hash stores the graph if this is its first use.
std::string root_entity(const CallContext& s) {
  return fmt::format(R"({{"data_hash":"{}"}})", s.seed.graph_root_hash());
}

// ---- The calls ------------------------------------------------------------

Call method(std::string name, std::string params) { return JsonRpcCall{std::move(name), std::move(params)}; }
// The body defaults to empty, as the GET and DELETE rows need.
Call rest(std::string verb, std::string target, std::string body = {}) {
  return RestCall{std::move(verb), std::move(target), std::move(body)};
}
Call typed(rpc::CorvaneRpcRequest::Variant request) { return TypedCall{rpc::CorvaneRpcRequest{std::move(request)}}; }

// Lets a typed request be written as JSON text and read by the library's own decoder. A text that
// no longer fits the type throws here, with the decoder's error, and no request is sent.
template <class T>
T decoded(std::string_view json) {
  auto value = from_json_text<T>(json);
  if (!value) throw std::runtime_error("a typed request did not decode: " + value.error().to_string());
  return std::move(*value);
}

// JSON-RPC

Call braid_create(const CallContext& s) {
  // The hash comes from the row's name, so it differs from those of the seed's braids, which are
  // hashed from their own fixed texts.
  return method("braid.create", create_params(hash_of(s.row), "row", s.input));
}
Call braid_get(const CallContext& s) {
  return method("braid.get", fmt::format(R"({{"id":"{}"}})", s.seed.big_ids()[0]));
}
// Asks for the hash, not the identifier, of the same first braid that braid_get reads. Either
// question stores the big braids if they are not there yet.
Call braid_get_by_hash(const CallContext& s) {
  return method("braid.get_by_hash", fmt::format(R"({{"hash":"{}"}})", s.seed.big_hashes()[0]));
}
// The identifiers are asked for only to have the braids stored. Without that, the query could find
// nothing if this row were the first to use the seed. The limit of 100 is well above the two
// braids that carry the tag.
Call braid_query(const CallContext& s) {
  (void)s.seed.big_ids();
  return method("braid.query", R"({"filter":{"tag":"seed-big","limit":100}})");
}
// Deletes a braid made for this row alone. The seed creates its shared braids once and keeps
// handing out their identifiers, so deleting one of those would break the rows that read it later.
Call braid_delete(const CallContext& s) { return method("braid.delete", fmt::format(R"({{"id":"{}"}})", victim(s))); }
Call braid_commit(const CallContext& s) {
  return method("braid.commit", fmt::format(R"({{"braid_id":"{}"}})", s.seed.big_ids()[0]));
}
// This call, anchoring_anchor and typed_anchor take the second big braid, while the two verify
// calls ask about the first, which none of these three names.
Call braid_anchor(const CallContext& s) {
  return method("braid.anchor", fmt::format(R"({{"braid_id":"{}","branch_id":"main"}})", s.seed.big_ids()[1]));
}
Call anchoring_anchor(const CallContext& s) {
  return method("anchoring.anchor", fmt::format(R"({{"braid_id":"{}"}})", s.seed.big_ids()[1]));
}
Call anchoring_verify(const CallContext& s) {
  return method("anchoring.verify", fmt::format(R"({{"braid_id":"{}"}})", s.seed.big_ids()[0]));
}
// The depth of 10 is more than the graph's eight levels below the root, so the depth does not cut
// the walk short and all 25 braids are within reach. Raising kGraphLevels above 10 would change
// that.
Call provenance_graph(const CallContext& s) {
  return method("provenance.graph", fmt::format(R"({{"entity":{},"depth":10}})", root_entity(s)));
}
Call export_provo(const CallContext& s) {
  return method("provenance.export_provo", fmt::format(R"({{"hash":"{}"}})", s.seed.graph_root_hash()));
}
Call export_graph_provo(const CallContext& s) {
  return method("provenance.export_graph_provo", fmt::format(R"({{"entity":{},"depth":10}})", root_entity(s)));
}
Call attribution_chain(const CallContext& s) {
  return method("attribution.chain",
                fmt::format(R"({{"hash":"{}","config":{{"max_depth":10}}}})", s.seed.graph_root_hash()));
}
Call calculate_rewards(const CallContext& s) {
  return method("attribution.calculate_rewards",
                fmt::format(R"({{"hash":"{}","value":100.0}})", s.seed.graph_root_hash()));
}
// Each braid of the graph has an agent of its own, 25 in all, so a limit of 1,000 does not shorten
// the list.
Call top_contributors(const CallContext& s) {
  return method("attribution.top_contributors",
                fmt::format(R"({{"hash":"{}","limit":1000}})", s.seed.graph_root_hash()));
}
// The row's size goes into the payload, while the hash is that of the shared graph root. The
// witness is named after the row.
Call attribution_witness(const CallContext& s) {
  return method(
      "attribution.witness",
      fmt::format(R"({{"hash":"{}","witness_agent":"did:key:witness-{}","event_type":"review","payload":{}}})",
                  s.seed.graph_root_hash(), s.row, large_value(s.input)));
}
Call compress_session(const CallContext& s) {
  return method("compression.compress_session", engine_session(s.row, s.input));
}
// The identifiers are made from the row's name and a counter and are not taken from the seed. The
// size of the call lies in the length of the list, not in the braids it names.
Call create_meta_braid(const CallContext& s) {
  return method("compression.create_meta_braid",
                fmt::format(R"({{"braid_ids":{},"summary_type":{{"Session":{{"session_id":"{}"}}}}}})",
                            text_list(s.input, "urn:braid:" + s.row + "-"), s.row));
}
Call contribution_record(const CallContext& s) {
  return method("contribution.record",
                fmt::format(R"({{"agent":"did:key:ann","role":"Creator","content_hash":"{}","size":4,)"
                            R"("description":"large","domain":{{"value":{}}}}})",
                            hash_of(s.row), large_value(s.input)));
}
Call record_session(const CallContext& s) {
  // Each of the 16 contributions takes an equal share of the input and a hash of its own. An input
  // of 1 MiB gives values of 64 KiB, each of which large_value splits into 16 KiB of arrays and
  // six texts of 8 KiB.
  const auto contribution = [&](std::size_t i) {
    return fmt::format(R"({{"agent":"did:key:ann","role":"Creator","content_hash":"{}","domain":{{"value":{}}}}})",
                       hash_of(fmt::format("{} {}", s.row, i)), large_value(s.input / kParts));
  };
  return method("contribution.record_session",
                fmt::format(R"({{"session_id":"{}","source_ambrel":"svc","contributions":{}}})", s.row,
                            list_of(kParts, contribution)));
}
Call record_dehydration(const CallContext& s) {
  // Every braid of the summary carries its witnesses: as many as it may
  // copy into each (jsonrpc::kCopiedWitnessesMax), the rest of the input
  // its agents.
  const std::string context(200, 'c');
  // Forty witnesses with contexts of 200 characters come to about 8,000 characters of context.
  // They are added to the input, which is spent in full on the list of agents.
  constexpr std::size_t kWitnesses = 40;
  const auto witness = [&](std::size_t i) {
    return fmt::format(R"({{"agent":"did:key:w{}","context":"{}"}})", i, context);
  };
  // The eight operations (kParts / 2) are small, and each names a different content hash, so no
  // two of them refer to the same content.
  const auto operation = [&](std::size_t i) {
    return fmt::format(R"({{"op_type":"w","content_hash":"{}","agent":"did:key:a","timestamp":1}})",
                       hash_of(fmt::format("{} op {}", s.row, i)));
  };
  return method("contribution.record_dehydration",
                fmt::format(R"({{"source_ambrel":"morvish","session_id":"{}","merkle_root":"{}","vertex_count":40,)"
                            R"("branch_count":3,"agents":{},"witnesses":{},"compression_ratio":0.25,"niche":"n1",)"
                            R"("operations":{}}})",
                            s.row, hash_of(s.row), text_list(s.input, "did:key:agent-"),
                            list_of(kWitnesses, witness), list_of(kParts / 2, operation)));
}
Call record_provenance(const CallContext& s) {
  // The bulk sits in the event type of each vertex, a sixteenth of the input apiece. The vertices
  // share the session and the agent and differ only in "vertex_id".
  const std::string event(s.input / kParts, 'e');
  const auto vertex = [&](std::size_t i) {
    return fmt::format(
        R"({{"session_id":"{}","vertex_id":"v{}","event_type":"{}","agent":"did:key:zq","timestamp":1700}})", s.row, i,
        event);
  };
  return method("contribution.record_provenance",
                fmt::format(R"({{"source_ambrel":"svc","agent_count":5,"vertices":{}}})", list_of(kParts, vertex)));
}
Call pipeline_attribute(const CallContext& s) {
  // One description is built and repeated in all 16 summaries, whose agents differ by number.
  // Together the descriptions make up the input, less at most 15 bytes lost to the division.
  const std::string description(s.input / kParts, 'd');
  const auto summary = [&](std::size_t i) {
    return fmt::format(R"({{"agent_did":"did:key:a{}","description":"{}","weight":0.5}})", i, description);
  };
  return method("pipeline.attribute",
                fmt::format(R"({{"session_id":"{}","agent_did":"did:key:pipe","agent_summaries":{}}})", s.row,
                            list_of(kParts, summary)));
}
// Wraps the parameters that braid_create would send in a tool call, so the large value lies one
// level deeper in the request.
Call tools_call(const CallContext& s) {
  return method("tools.call", fmt::format(R"({{"name":"braid.create","arguments":{}}})",
                                          create_params(hash_of(s.row), "row", s.input)));
}
Call trust_event(const CallContext& s) {
  // Base64 writes four characters for every three bytes, so three quarters of the input in raw
  // bytes gives a signature text of about the full input: 786,432 bytes become 1,048,576
  // characters.
  const std::vector<std::uint8_t> signature(s.input * 3 / 4, 7);
  return method("trust.event", fmt::format(R"({{"cross_gate":{{"origin_gate":"g1","target_gate":"g-{}",)"
                                           R"("trust_event":"key_exchange","origin_agent":"did:key:alice"}},)"
                                           R"("signature":"{}","timestamp":0}})",
                                           s.row, core::hash::base64_encode(signature)));
}

// Methods that take no input.
template <const char* Method>
Call bare(const CallContext&) {
  // This row stores nothing and asks nothing of the seed, so what the store holds at this point
  // depends on the rows that ran before it.
  return method(Method, "{}");
}
// Methods that take no input and count what the store holds: over large
// braids, which a count must not hold.
template <const char* Method>
Call counting(const CallContext& s) {
  (void)s.seed.big_ids();
  return method(Method, "{}");
}
// A string literal cannot be a template argument, but an array with static storage can, which is
// why these names are constants at namespace scope. The compile-time checks compare only the name
// written in the row, so a misspelling here would not stop the build.
constexpr char kHealthCheck[] = "health.check";
constexpr char kHealthLiveness[] = "health.liveness";
constexpr char kHealthReadiness[] = "health.readiness";
constexpr char kIdentityGet[] = "identity.get";
constexpr char kCapabilitiesList[] = "capabilities.list";
constexpr char kCapabilityList[] = "capability.list";
constexpr char kToolsList[] = "tools.list";
constexpr char kHaldenHealth[] = "composition.halden_health";
constexpr char kVardonHealth[] = "composition.vardon_health";
constexpr char kWexelHealth[] = "composition.wexel_health";
constexpr char kQuorinHealth[] = "composition.quorin_health";
constexpr char kLifecycleStatus[] = "lifecycle.status";
constexpr char kAuthMode[] = "auth.mode";
constexpr char kAuthCheck[] = "auth.check";
constexpr char kAuthPeerInfo[] = "auth.peer_info";

// REST

Call rest_list(const CallContext& s) {
  (void)s.seed.big_ids();
  // takes_route drops everything from the '?' on, so this target still matches the row's route
  // "GET /api/v1/braids".
  return rest("GET", "/api/v1/braids?tag=seed-big&limit=100");
}
// As many tags of 32 characters as a braid may carry (the persistent store
// indexes each), and a MIME type as long as the 16,384 tags the call gave
// before a braid's tags were limited.
Call rest_create(const CallContext& s) {
  std::string tags = "[";
  for (std::size_t i = 0; i < factory::kTagsMax; ++i) {
    if (i != 0) tags += ',';
    // "tag-" and a number padded with zeros to 28 digits make exactly 32 characters, and the
    // number keeps the tags distinct.
    fmt::format_to(std::back_inserter(tags), R"("tag-{:028}")", i);
  }
  tags += ']';
  // The factor 35 is one such tag with its two quotes and a comma, so the MIME type has 16,384 *
  // 35 = 573,440 characters of filler. The row's input only sets the length of the list of
  // sources, at a quarter of its size.
  return rest("POST", "/api/v1/braids",
              fmt::format(R"({{"data_hash":"{}","mime_type":"text/plain; bulk={}","size":1,)"
                          R"("was_attributed_to":"did:key:ann","was_derived_from":{},"tags":{}}})",
                          hash_of(s.row), std::string(16'384 * 35, 'b'), text_list(s.input / 4, "sha256:derived-"),
                          tags));
}
Call rest_get(const CallContext& s) { return rest("GET", "/api/v1/braids/" + s.seed.big_ids()[0]); }
// The braid is created over the line listener and deleted over HTTP, which works because both
// listeners belong to the same service.
Call rest_delete(const CallContext& s) { return rest("DELETE", "/api/v1/braids/" + victim(s)); }
Call rest_get_by_hash(const CallContext& s) { return rest("GET", "/api/v1/braids/hash/" + s.seed.big_hashes()[0]); }
Call rest_compress(const CallContext& s) { return rest("POST", "/api/v1/compress", rest_session(s.row, s.input)); }
// Uses the credited root, where the JSON-RPC attribution rows use the graph's. Here the size comes
// from 1,024 long agents one step away, not from the depth of the graph.
Call rest_attribution(const CallContext& s) {
  return rest("GET", "/api/v1/attribution/" + s.seed.credited_root_hash());
}
Call rest_rewards(const CallContext& s) {
  return rest("POST", "/api/v1/attribution/" + s.seed.credited_root_hash() + "/rewards", R"({"total_value":100.0})");
}
Call rest_provenance(const CallContext& s) { return rest("GET", "/api/v1/provenance/" + s.seed.graph_root_hash()); }
Call rest_prov_o(const CallContext& s) {
  return rest("GET", "/api/v1/provenance/" + s.seed.graph_root_hash() + "/prov-o");
}
template <const char* Target>
Call rest_probe(const CallContext&) {
  // The path is used both as the target of the request and in the match with the row's route, so
  // it must begin with '/' and repeat the route exactly.
  return rest("GET", Target);
}
template <const char* Target>
Call rest_counting(const CallContext& s) {
  (void)s.seed.big_ids();
  return rest("GET", Target);
}
constexpr char kHealth[] = "/health";
constexpr char kHealthDetailed[] = "/health/detailed";
constexpr char kLive[] = "/live";
constexpr char kReady[] = "/ready";

// Typed RPC

store::QueryFilter seed_big_filter() {
  // The tag must be the one Seed::big_ids gives its braids. braid_query and rest_list write the
  // same tag and limit in their own texts, so a change has to be made in all of them.
  store::QueryFilter filter;
  filter.tag = "seed-big";
  filter.limit = 100;
  return filter;
}
core::entities::EntityReference root_reference(const CallContext& s) {
  return core::entities::EntityReference::by_hash(s.seed.graph_root_hash());
}
core::types::ContentHash root_hash(const CallContext& s) { return core::types::ContentHash(s.seed.graph_root_hash()); }

Call typed_create(const CallContext& s) {
  // In this form the tags lie inside "metadata", next to the large custom value, and not at the
  // top level as in create_params.
  return typed(decoded<request::CreateBraid>(fmt::format(
      R"({{"request":{{"data_hash":"{}","mime_type":"application/json","size":1,"attributed_to":"did:key:ann",)"
      R"("activity":null,"derived_from":[],"metadata":{{"tags":["row"],"custom":{{"value":{}}}}}}}}})",
      hash_of(s.row), large_value(s.input))));
}
Call typed_get(const CallContext& s) { return typed(request::GetBraid{core::types::BraidId(s.seed.big_ids()[0])}); }
Call typed_get_by_hash(const CallContext& s) {
  return typed(request::GetBraidByHash{core::types::ContentHash(s.seed.big_hashes()[0])});
}
Call typed_query(const CallContext& s) {
  (void)s.seed.big_ids();
  return typed(request::QueryBraids{seed_big_filter(), store::QueryOrder::NewestFirst});
}
Call typed_delete(const CallContext& s) { return typed(request::DeleteBraid{core::types::BraidId(victim(s))}); }
Call typed_provenance_graph(const CallContext& s) {
  return typed(request::ProvenanceGraph{root_reference(s), 10, true});
}
Call typed_attribution_chain(const CallContext& s) { return typed(request::AttributionChain{root_hash(s), {}}); }
Call typed_calculate_rewards(const CallContext& s) { return typed(request::CalculateRewards{root_hash(s), 100.0}); }
Call typed_top_contributors(const CallContext& s) { return typed(request::TopContributors{root_hash(s), 1000}); }
// Asking for the owner's name is what stores the owner's braids. A name written out here would
// leave the agent without any, unless another row had asked first.
Call typed_agent_contributions(const CallContext& s) {
  return typed(request::AgentContributions{core::agents::Did(std::string(s.seed.owner())), std::nullopt});
}
Call typed_braids_by_agent(const CallContext& s) {
  return typed(request::BraidsByAgent{core::agents::Did(std::string(s.seed.owner()))});
}
Call typed_compress(const CallContext& s) {
  // The session is decoded from its JSON text while the call is built, so the request already
  // holds vertices and not text.
  return typed(request::CompressSession{decoded<compression::Session>(engine_session(s.row, s.input))});
}
Call typed_meta_braid(const CallContext& s) {
  std::vector<core::types::BraidId> ids;
  // Counts each identifier's own length plus one, where text_list also counts the quotes, so the
  // same input gives slightly more identifiers here than in create_meta_braid. An input of 0 gives
  // an empty list.
  for (std::size_t bytes = 0, i = 0; bytes < s.input; ++i) {
    ids.emplace_back(fmt::format("urn:braid:{}-{}", s.row, i));
    bytes += ids.back().view().size() + 1;
  }
  return typed(request::CreateMetaBraid{
      std::move(ids), decoded<core::braid::SummaryType>(fmt::format(R"({{"Session":{{"session_id":"{}"}}}})", s.row))});
}
Call typed_anchor(const CallContext& s) {
  return typed(request::AnchorBraid{core::types::BraidId(s.seed.big_ids()[1]), "default"});
}
Call typed_verify(const CallContext& s) {
  return typed(request::VerifyAnchor{core::types::BraidId(s.seed.big_ids()[0])});
}
Call typed_export_provo(const CallContext& s) { return typed(request::ExportProvo{root_hash(s)}); }
Call typed_export_graph_provo(const CallContext& s) { return typed(request::ExportGraphProvo{root_reference(s), 10}); }
// As in `counting`, the big braids are stored first, so that the check runs over a store that
// holds them. typed_liveness does not ask for this.
Call typed_health_check(const CallContext& s) {
  (void)s.seed.big_ids();
  return typed(request::HealthCheck{});
}
Call typed_liveness(const CallContext&) { return typed(request::HealthLiveness{}); }
Call typed_readiness(const CallContext& s) {
  (void)s.seed.big_ids();
  return typed(request::HealthReadiness{});
}
Call typed_status(const CallContext& s) {
  (void)s.seed.big_ids();
  return typed(request::Status{});
}

using enum Front;
using enum Stores;
using enum Target;
using enum Outcome;

// Every JSON-RPC method (in the registry's order), REST route and typed
// operation (in the enumeration's order): its name, front end, stores,
// service, outcome and call.
constexpr Row kRows[] = {
    {"braid.create", JsonRpc, Both, Scratch, Success, braid_create},
    {"braid.get", JsonRpc, Both, Seeded, Success, braid_get},
    {"braid.get_by_hash", JsonRpc, Both, Seeded, Success, braid_get_by_hash},
    {"braid.query", JsonRpc, Both, Seeded, Success, braid_query},
    {"braid.delete", JsonRpc, Both, Seeded, Success, braid_delete},
    {"braid.commit", JsonRpc, Persistent, Seeded, Success, braid_commit},
    {"braid.anchor", JsonRpc, Persistent, Seeded, Success, braid_anchor},
    {"anchoring.anchor", JsonRpc, Persistent, Seeded, Success, anchoring_anchor},
    {"anchoring.verify", JsonRpc, Persistent, Seeded, Success, anchoring_verify},
    {"provenance.graph", JsonRpc, Both, Seeded, Success, provenance_graph},
    {"provenance.export_provo", JsonRpc, Persistent, Seeded, Success, export_provo},
    {"provenance.export_graph_provo", JsonRpc, Persistent, Seeded, Success, export_graph_provo},
    {"attribution.chain", JsonRpc, Both, Seeded, Success, attribution_chain},
    {"attribution.calculate_rewards", JsonRpc, Persistent, Seeded, Success, calculate_rewards},
    {"attribution.top_contributors", JsonRpc, Persistent, Seeded, Success, top_contributors},
    {"attribution.witness", JsonRpc, Persistent, Seeded, Success, attribution_witness},
    {"compression.compress_session", JsonRpc, Persistent, Scratch, Success, compress_session},
    {"compression.create_meta_braid", JsonRpc, Both, Scratch, Success, create_meta_braid},
    {"contribution.record", JsonRpc, Persistent, Scratch, Success, contribution_record},
    {"contribution.record_session", JsonRpc, Both, Scratch, Success, record_session},
    {"contribution.record_dehydration", JsonRpc, Persistent, Scratch, Success, record_dehydration},
    {"contribution.record_provenance", JsonRpc, Persistent, Scratch, Success, record_provenance},
    {"pipeline.attribute", JsonRpc, Persistent, Scratch, Success, pipeline_attribute},
    {"health.check", JsonRpc, Persistent, Seeded, Success, counting<kHealthCheck>},
    {"health.liveness", JsonRpc, Persistent, Seeded, Success, bare<kHealthLiveness>},
    {"health.readiness", JsonRpc, Persistent, Seeded, Success, counting<kHealthReadiness>},
    {"identity.get", JsonRpc, Persistent, Seeded, Success, bare<kIdentityGet>},
    {"capabilities.list", JsonRpc, Persistent, Seeded, Success, bare<kCapabilitiesList>},
    {"capability.list", JsonRpc, Persistent, Seeded, Success, bare<kCapabilityList>},
    {"tools.list", JsonRpc, Persistent, Seeded, Success, bare<kToolsList>},
    {"tools.call", JsonRpc, Persistent, Scratch, Success, tools_call},
    {"composition.halden_health", JsonRpc, Persistent, Seeded, Success, bare<kHaldenHealth>},
    {"composition.vardon_health", JsonRpc, Persistent, Seeded, Success, bare<kVardonHealth>},
    {"composition.wexel_health", JsonRpc, Persistent, Seeded, Success, bare<kWexelHealth>},
    {"composition.quorin_health", JsonRpc, Persistent, Seeded, Success, counting<kQuorinHealth>},
    {"lifecycle.status", JsonRpc, Persistent, Seeded, Success, bare<kLifecycleStatus>},
    {"trust.event", JsonRpc, Persistent, Scratch, Success, trust_event},
    {"auth.mode", JsonRpc, Persistent, Seeded, Success, bare<kAuthMode>},
    {"auth.check", JsonRpc, Persistent, Seeded, Success, bare<kAuthCheck>},
    {"auth.peer_info", JsonRpc, Persistent, Seeded, Success, bare<kAuthPeerInfo>},

    {"list_braids", Rest, Both, Seeded, Success, rest_list, "GET /api/v1/braids"},
    {"create_braid", Rest, Both, Scratch, Success, rest_create, "POST /api/v1/braids"},
    {"get_braid", Rest, Both, Seeded, Success, rest_get, "GET /api/v1/braids/{id}"},
    {"delete_braid", Rest, Both, Seeded, Success, rest_delete, "DELETE /api/v1/braids/{id}"},
    {"get_braid_by_hash", Rest, Both, Seeded, Success, rest_get_by_hash, "GET /api/v1/braids/hash/{hash}"},
    {"compress", Rest, Persistent, Scratch, Success, rest_compress, "POST /api/v1/compress"},
    {"attribution", Rest, Persistent, Seeded, Success, rest_attribution, "GET /api/v1/attribution/{hash}"},
    {"attribution_rewards", Rest, Persistent, Seeded, Success, rest_rewards, "POST /api/v1/attribution/{hash}/rewards"},
    {"provenance", Rest, Both, Seeded, Success, rest_provenance, "GET /api/v1/provenance/{hash}"},
    {"provenance_prov_o", Rest, Persistent, Seeded, Success, rest_prov_o, "GET /api/v1/provenance/{hash}/prov-o"},
    {"health", Rest, Persistent, Seeded, Success, rest_counting<kHealth>, "GET /health"},
    {"health_detailed", Rest, Persistent, Seeded, Success, rest_counting<kHealthDetailed>, "GET /health/detailed"},
    {"live", Rest, Persistent, Seeded, Success, rest_probe<kLive>, "GET /live"},
    {"ready", Rest, Persistent, Seeded, Success, rest_counting<kReady>, "GET /ready"},

    {"create_braid", Typed, Both, Scratch, Success, typed_create},
    {"get_braid", Typed, Both, Seeded, Success, typed_get},
    {"get_braid_by_hash", Typed, Both, Seeded, Success, typed_get_by_hash},
    {"query_braids", Typed, Both, Seeded, Success, typed_query},
    {"delete_braid", Typed, Both, Seeded, Success, typed_delete},
    {"provenance_graph", Typed, Both, Seeded, Success, typed_provenance_graph},
    {"attribution_chain", Typed, Persistent, Seeded, Success, typed_attribution_chain},
    {"calculate_rewards", Typed, Persistent, Seeded, Success, typed_calculate_rewards},
    {"top_contributors", Typed, Persistent, Seeded, Success, typed_top_contributors},
    {"agent_contributions", Typed, Persistent, Seeded, Success, typed_agent_contributions},
    {"braids_by_agent", Typed, Both, Seeded, Success, typed_braids_by_agent},
    {"compress_session", Typed, Persistent, Scratch, Success, typed_compress},
    {"create_meta_braid", Typed, Both, Scratch, Success, typed_meta_braid},
    {"anchor_braid", Typed, Persistent, Seeded, Success, typed_anchor},
    {"verify_anchor", Typed, Persistent, Seeded, Success, typed_verify},
    {"export_provo", Typed, Persistent, Seeded, Success, typed_export_provo},
    {"export_graph_provo", Typed, Persistent, Seeded, Success, typed_export_graph_provo},
    {"health_check", Typed, Persistent, Seeded, Success, typed_health_check},
    {"health_liveness", Typed, Persistent, Seeded, Success, typed_liveness},
    {"health_readiness", Typed, Persistent, Seeded, Success, typed_readiness},
    {"status", Typed, Persistent, Seeded, Success, typed_status},
};

// A method or operation added without a row here does not compile; a REST
// route added without a row fails the table's check of the router.
constexpr bool has_row(Front front, std::string_view name) {
  // The front end is compared as well as the name, because some names occur under two of them:
  // "create_braid" is both a REST row and a typed row, and one must not stand in for the other.
  for (const Row& row : kRows) {
    if (row.front == front && row.name == name) return true;
  }
  return false;
}
// The check goes one way: each registered method needs a row, but a row whose name is not
// registered passes. It also does not look at the method the row's builder sends.
constexpr bool every_method_has_a_row() {
  for (std::string_view method : core::identity::kJsonRpcMethods) {
    if (!has_row(JsonRpc, method)) return false;
  }
  return true;
}
constexpr bool every_operation_has_a_row() {
  for (std::string_view operation : rpc::kOperationNames) {
    if (!has_row(Typed, operation)) return false;
  }
  return true;
}
static_assert(every_method_has_a_row(), "every JSON-RPC method has a row, under its name");
static_assert(every_operation_has_a_row(), "every typed RPC operation has a row, under its name");

}  // namespace

const std::vector<std::string>& Seed::big_ids() {
  // An empty list means that nothing has been stored yet; later calls return the remembered
  // identifiers without talking to the service.
  if (big_ids_.empty()) {
    for (std::size_t i = 0; i < kSeedBig; ++i) {
      const std::string hash = hash_of(fmt::format("seed big {}", i));
      big_ids_.push_back(
          line_result(service_, "braid.create", create_params(hash, "seed-big", kSeedBraid))["@id"].get<std::string>());
      // The two lists grow together, so the same index in both means the same braid. The hash is
      // added only after the create has answered with an identifier.
      big_hashes_.push_back(hash);
    }
  }
  return big_ids_;
}

// Only big_ids fills the hashes, so it has to run first. Reading the member directly could return
// an empty list.
const std::vector<std::string>& Seed::big_hashes() {
  (void)big_ids();
  return big_hashes_;
}

std::string_view Seed::owner() {
  // The identifiers of these braids are not kept, so a flag records that they exist. It is set
  // after the last create, and a create that throws leaves it unset.
  if (!owned_) {
    // Two braids of 256 KiB make about 512 KiB for the agent. The body gives no MIME type of its
    // own because seed_bulk supplies it.
    for (std::size_t i = 0; i < kSeedBig; ++i) {
      (void)rest_result(service_, RestCall{"POST", "/api/v1/braids",
                                           fmt::format(R"({{"data_hash":"{}","size":1,)"
                                                       R"("was_attributed_to":"{}",{}}})",
                                                       hash_of(fmt::format("owned {}", i)), kOwner,
                                                       seed_bulk(kOwnedBytes, "owned-"))});
    }
    owned_ = true;
  }
  return kOwner;
}

const std::string& Seed::graph_root_hash() {
  if (graph_root_hash_.empty()) {
    // From the deepest level up, each braid derived from every braid of the
    // level below it.
    for (std::size_t level = kGraphLevels + 1; level-- > 0;) {
      // `level` is compared before it is lowered, so the body sees 8 first and 0 last, and the
      // unsigned counter does not wrap inside it.
      const std::size_t width = level == 0 ? 1 : kGraphWidth;
      // The deepest level keeps this empty list: its braids derive from nothing, which is where a
      // walk from the root ends.
      std::string below = "[]";
      if (level < kGraphLevels) {
        // These hashes are computed, not looked up. The braids they name were stored by the
        // previous pass of the loop, so each source exists before a braid refers to it.
        below = list_of(kGraphWidth, [&](std::size_t i) { return fmt::format(R"("{}")", graph_hash(level + 1, i)); });
      }
      // The agent's name holds the level and the index, such as "graph-1-2", so each braid credits
      // a different agent. The same pair in the tag prefix gives each braid tags of its own.
      for (std::size_t i = 0; i < width; ++i) {
        (void)rest_result(service_,
                          RestCall{"POST", "/api/v1/braids",
                                   fmt::format(R"({{"data_hash":"{}","size":1,)"
                                               R"("was_attributed_to":"did:key:graph-{}-{}","was_derived_from":{},)"
                                               R"({}}})",
                                               graph_hash(level, i), level, i, below,
                                               seed_bulk(level == 0 ? kGraphRootBytes : kGraphBytes,
                                                         fmt::format("g-{}-{}-", level, i)))});
      }
    }
    // Remembered only once the root is stored, since a non-empty value tells later calls that the
    // whole graph is there.
    graph_root_hash_ = graph_hash(0, 0);
  }
  return graph_root_hash_;
}

const std::string& Seed::credited_root_hash() {
  if (credited_root_hash_.empty()) {
    // One function names the sources both when they are stored and when the root lists them, so
    // the two cannot drift apart.
    const auto credited = [](std::size_t i) { return hash_of(fmt::format("credited {}", i)); };
    for (std::size_t i = 0; i < kCredited; ++i) {
      std::string agent = fmt::format("did:key:credited-{}-", i);
      // The number stands before the filler, so the agents stay distinct. Unlike long_texts, this
      // resize also cuts: the longest name, "did:key:credited-1023-", has 22 characters, and a
      // smaller kCreditedAgent could make agents equal.
      agent.resize(kCreditedAgent, 'a');
      (void)rest_result(service_, RestCall{"POST", "/api/v1/braids",
                                           fmt::format(R"({{"data_hash":"{}","mime_type":"text/plain","size":1,)"
                                                       R"("was_attributed_to":"{}"}})",
                                                       credited(i), agent)});
    }
    // The root goes in last, after the 1,024 braids it names. Its list of sources alone is about
    // 74 KiB, since each hash takes 74 characters with its quotes and comma.
    const std::string root = hash_of("credited root");
    (void)rest_result(service_, RestCall{"POST", "/api/v1/braids",
                                         fmt::format(R"({{"data_hash":"{}","mime_type":"text/plain","size":1,)"
                                                     R"("was_attributed_to":"did:key:credited-root",)"
                                                     R"("was_derived_from":{}}})",
                                                     root, list_of(kCredited, [&](std::size_t i) {
                                                       return fmt::format(R"("{}")", credited(i));
                                                     }))});
    credited_root_hash_ = root;
  }
  return credited_root_hash_;
}

// The span refers to a constant array with static storage, so it stays valid for the whole run.
std::span<const Row> rows() { return kRows; }

bool takes_route(const RestCall& call, std::string_view route) {
  // A route is written as "VERB /path". One without a space, such as an empty route, matches no
  // call, and the verb must be equal to the letter.
  const auto space = route.find(' ');
  if (space == std::string_view::npos || route.substr(0, space) != call.verb) return false;
  std::string_view pattern = route.substr(space + 1);
  // Without a '?' the search gives npos, and the whole target is taken as the path.
  std::string_view path = std::string_view(call.target).substr(0, call.target.find('?'));
  // Both start with '/': compare them segment by segment.
  while (!pattern.empty() && !path.empty()) {
    // Each pass removes the '/' and then one segment from both sides, and a segment ends just
    // before the next '/', so both again start with '/' or are empty at the top of the loop.
    pattern.remove_prefix(1);
    path.remove_prefix(1);
    const std::string_view want = pattern.substr(0, pattern.find('/'));
    const std::string_view got = path.substr(0, path.find('/'));
    const bool capture = want.size() >= 2 && want.front() == '{' && want.back() == '}';
    // A segment in braces takes any text except an empty one, and other segments must be equal.
    // For "/api/v1/braids/{id}", the path "/api/v1/braids/x" matches, while "/api/v1/braids/"
    // fails here because its last segment is empty.
    if (capture ? got.empty() : want != got) return false;
    pattern.remove_prefix(want.size());
    path.remove_prefix(got.size());
  }
  // Both must be used up. Against "/api/v1/braids/{id}", the path "/api/v1/braids/hash/abc" lets
  // {id} take "hash" but leaves "/abc" over, so it does not match.
  return pattern.empty() && path.empty();
}

}  // namespace corvane::service::peak
