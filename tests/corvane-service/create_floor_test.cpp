// Each create path refuses a braid as too large before building it when the
// floor it counts from its params passes the stored limit. A floor above
// what the store counts of the braid then built would refuse a braid that
// fits. Over a few edge cases of each path (members left out or empty, many
// tags, long texts, escaped characters), the floor stays at or below the
// decoded footprint of the braid's record text.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "create_floors.hpp"

namespace corvane::service {
namespace {

using testing::CreatePath;

// Checks the floors the create paths count by running a table of JSON params through them.
// strings() and repeated() make the texts, cases() splices them into rows, and the test hands each
// row to counted(), which returns the braids that path would build, each with its floor, to be
// compared with stored_count(). A row's params must have the shape its own path reads, so they
// cannot be moved to another path unchanged.
struct FloorCase {
  CreatePath path;
  // Not owned: the rows give string literals, which outlive the table.
  const char* what;
  // JSON text. RestCreate and TypedCreate read it straight into their record; the other paths
  // parse it to a JSON value first and then read the method's params from that.
  std::string params;
};

// `count` JSON strings of `length` bytes each, numbered.
std::string strings(std::size_t count, std::size_t length) {
  // Yields JSON text, not a vector, so it can be spliced into a row: strings(2, 4) gives
  // ["0xxx","1xxx"], and a count of 0 gives [].
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    std::string s = std::to_string(i);
    // Padding goes after the number, so strings stay distinct as long as `length` holds all its
    // digits.
    if (s.size() < length) s.append(length - s.size(), 'x');
    // The cut matters when the number is longer than `length`: at 0 every string is empty, and at
    // 1 both 1 and 10 become "1". The rows use 0 or at least 16. Digits and x need no JSON
    // escaping.
    out += (i ? ",\"" : "\"") + s.substr(0, length) + "\"";
  }
  return out + "]";
}

// A text of escapes that decode to two-, three- and four-byte characters
// (a surrogate pair), and a quote and a backslash.
constexpr std::string_view kEscaped = R"(\u00e9\u4e2d\ud83d\ude00\"\\\n)";

// Appends whole copies only, so an escape sequence in `s` is never split and the result stays
// valid inside a JSON string.
std::string repeated(std::string_view s, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += s;
  return out;
}

std::vector<FloorCase> cases() {
  const std::string long_text(5000, 'h');
  // Each copy is 30 characters of JSON that decode to 12 bytes (2 + 3 + 4 for the characters, then
  // a quote, a backslash and a newline). The 40 copies are 1200 characters but only 480 decoded
  // bytes, so a floor taken from the escaped length would come out too high.
  const std::string escaped = repeated(kEscaped, 40);
  // 300 empty strings: there is no text to count, so these rows test what a floor adds for each
  // element itself.
  const std::string many_tags = strings(300, 0);
  // Shared by two rows. The JSON-RPC create moves it into the braid, but the typed create builds
  // without it, so a floor that counted it there could pass the braid's footprint.
  const std::string activity =
      R"({"@id":"urn:activity:a","@type":"Creation","used":[],"was_associated_with":[{"agent":"did:key:a","role":"Creator"}],)"
      R"("started_at_time":1,"ended_at_time":null,"metadata":{"description":")" +
      escaped + R"(","parameters":{"k":[1,"two",{"three":null}]}}})";
  // Mixes null and empty members with filled ones. The dehydration row lists it twice.
  const std::string witness =
      R"({"agent":"did:key:w","algorithm":null,"context":null,"encoding":"none","evidence":"","kind":"marker",)"
      R"("tier":"open","witnessed_at":1})";
  // Sets neither session_id nor source_ambrel, so in the Session row it stands for a record
  // without them, next to a second record that gives both.
  const std::string contribution =
      R"({"agent":"did:key:ann","role":"Creator","content_hash":"sha256:c","description":")" + escaped +
      R"(","domain":{"k":")" + long_text + R"(","n":[1,2,3]}})";
  // Each CreatePath value has at least one row, and a new value is tested only once a row is added
  // here. Neighbouring raw literals join before any + applies, so a long object can be broken
  // across lines without changing its text.
  return {
      {CreatePath::JsonRpcCreate, "the members required only", R"({"data_hash":"h","mime_type":"m","size":1})"},
      {CreatePath::JsonRpcCreate, "every optional member empty",
       R"({"data_hash":"","mime_type":"","size":0,"metadata":{},"name":"","description":"","tags":[],)"
       R"("source_session":"","source_merkle_root":"","source_gate":""})"},
      {CreatePath::JsonRpcCreate, "many empty tags", R"({"data_hash":"h","mime_type":"m","size":1,"tags":)" +
                                                         many_tags + "}"},
      {CreatePath::JsonRpcCreate, "a tag past the size the allocator maps on its own",
       R"({"data_hash":"h","mime_type":"m","size":1,"tags":[")" + std::string(200'000, 't') + R"("]})"},
      {CreatePath::JsonRpcCreate, "metadata that wins over the loose members",
       R"({"data_hash":"h","mime_type":"m","size":1,"metadata":{"title":"t","tags":["a"],"custom":{"x":1}},)"
       R"("name":")" + long_text + R"(","tags":)" + strings(50, 40) + "}"},
      {CreatePath::JsonRpcCreate, "long and escaped texts, privacy, activity and witness",
       R"({"data_hash":")" + long_text + R"(","mime_type":")" + escaped + R"(","size":1,"name":")" + escaped +
           R"(","description":")" + long_text + R"(","tags":[")" + escaped + R"("],"source_gate":")" + escaped +
           R"(","privacy":{"visibility":"private","granted_access":)" + strings(20, 30) +
           R"(},"was_generated_by":)" + activity + R"(,"witness":)" + witness + "}"},

      {CreatePath::RestCreate, "no tags and no derivations",
       R"({"data_hash":"","mime_type":"","size":0,"was_attributed_to":"","was_derived_from":[],"tags":[]})"},
      {CreatePath::RestCreate, "many tags and derivations",
       R"({"data_hash":"h","mime_type":"m","size":1,"was_attributed_to":"did:key:a","was_derived_from":)" +
           strings(200, 16) + R"(,"tags":)" + many_tags + "}"},
      {CreatePath::RestCreate, "long and escaped texts",
       R"({"data_hash":")" + long_text + R"(","mime_type":")" + escaped + R"(","size":1,"was_attributed_to":")" +
           escaped + R"(","was_derived_from":[")" + long_text + R"("],"tags":[")" + escaped + R"("]})"},

      {CreatePath::TypedCreate, "no metadata",
       R"({"data_hash":"h","mime_type":"m","size":1,"attributed_to":"did:key:a","activity":null,)"
       R"("derived_from":[],"metadata":null})"},
      {CreatePath::TypedCreate, "metadata of many tags and escaped texts, an activity not applied",
       R"({"data_hash":")" + escaped + R"(","mime_type":")" + long_text + R"(","size":1,"attributed_to":"did:key:a",)"
       R"("activity":)" + activity + R"(,"derived_from":[{"data_hash":"d"}],"metadata":{"title":")" + escaped +
           R"(","tags":)" + many_tags + R"(,"custom":{"u":")" + escaped + R"("}}})"},

      {CreatePath::Contribution, "no optional texts",
       R"({"agent":"","role":"Creator","content_hash":"","mime_type":""})"},
      {CreatePath::Contribution, "an escaped description and a long domain", contribution},

      {CreatePath::Session, "records with and without their own session and source",
       R"({"session_id":"s","source_ambrel":"svc","niche":"n","ledger_entry":"chain:7:abc","contributions":[)" +
           contribution + R"(,{"agent":"did:key:b","role":"Contributor","content_hash":"c2","session_id":")" +
           long_text + R"(","source_ambrel":""}]})"},

      {CreatePath::Dehydration, "an empty summary: the Merkle root's braid",
       R"({"source_ambrel":"","session_id":"","merkle_root":"","vertex_count":1,"agents":[]})"},
      {CreatePath::Dehydration, "operations, witnesses, niche and ratio",
       R"({"source_ambrel":")" + escaped + R"(","session_id":")" + long_text +
           R"(","merkle_root":"r","vertex_count":4,"branch_count":2,"agents":["did:key:a"],"witnesses":[)" +
           witness + "," + witness +
           R"(],"niche":"n","compression_ratio":0.5,"operations":[{"op_type":"w","content_hash":"op:1",)"
           R"("agent":"did:key:a","timestamp":1},{"op_type":"w","content_hash":"","agent":"","timestamp":0}]})"},

      {CreatePath::Provenance, "vertices with every member left out or empty",
       R"({"source_ambrel":"","vertices":[{},{"session_id":"","vertex_id":"","event_type":"","agent":""}]})"},
      {CreatePath::Provenance, "long and escaped texts and a time stamp",
       R"({"source_ambrel":")" + escaped + R"(","vertices":[{"session_id":")" + long_text + R"(","vertex_id":")" +
           escaped + R"(","event_type":")" + long_text + R"(","agent":"did:key:z","timestamp":1700}]})"},

      {CreatePath::Pipeline, "summaries without descriptions, no niche",
       R"({"session_id":"","agent_did":"","agent_summaries":[{"agent_did":""},{"agent_did":"b","description":""}]})"},
      {CreatePath::Pipeline, "long and escaped texts",
       R"({"session_id":")" + long_text + R"(","agent_did":")" + escaped + R"(","niche":")" + escaped +
           R"(","agent_summaries":[{"agent_did":")" + escaped + R"(","description":")" + long_text +
           R"(","weight":0.25}]})"},

      {CreatePath::MetaBraid, "one empty member",
       R"({"braid_ids":[""],"summary_type":{"Custom":{"criteria":""}}})"},
      {CreatePath::MetaBraid, "many members, some escaped",
       R"({"braid_ids":)" + strings(500, 20) + R"(,"summary_type":{"Custom":{"criteria":")" + escaped + R"("}}})"},

      {CreatePath::Compression, "one committed vertex",
       R"({"id":"s","vertices":[{"id":"a","data_hash":"","mime_type":"","size":0,"parents":[],"timestamp":1,)"
       R"("agent":"","activity_type":"Creation","committed":true}],"started_at":0,"ended_at":null,)"
       R"("outcome":"Committed","compression_hint":"Auto","compute_units":0})"},
      {CreatePath::Compression, "roots and contributors of long texts",
       R"({"id":")" + escaped + R"(","vertices":[{"id":"a","data_hash":")" + long_text +
           R"(","mime_type":"m","size":1,"parents":[],"timestamp":1,"agent":")" + escaped +
           R"(","activity_type":"Creation","committed":true},{"id":"b","data_hash":"hb","mime_type":"m",)"
           R"("size":1,"parents":[],"timestamp":2,"agent":"did:key:b","activity_type":"Editing","committed":true},)"
           R"({"id":"c","data_hash":"hc","mime_type":")" + long_text + R"(","size":1,"parents":["a","b"],)"
           R"("timestamp":3,"agent":"did:key:c","activity_type":"Merge","committed":true}],"started_at":0,)"
           R"("ended_at":null,"outcome":"Committed","compression_hint":"Auto","compute_units":1.5})"},
  };
}

// One row may give several braids: the dehydration row with two operations yields two, both held
// to the same floor, and the session row yields one for each contribution.
TEST(CreateFloor, NeverAboveWhatTheStoreCountsOfTheBraidBuilt) {
  // Built in a lambda called at once, so the options can be filled in step by step while the state
  // itself stays const.
  const app::AppState state = [] {
    app::AppOptions options;
    // Answers every name as unset, so variables of the process running the test do not reach the
    // state through this lookup.
    options.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    // One state serves all rows: counted() takes it as const and puts no braid in its store, so
    // rows can reuse a hash such as "h".
    return app::AppState::new_memory(core::agents::Did("did:ambrel:test"), options);
  }();
  for (const auto& c : cases()) {
    SCOPED_TRACE(std::string(testing::path_name(c.path)) + ": " + c.what);
    const auto built = testing::counted(c.path, c.params, state);
    // Nothing means the path refused the params or failed to build; an empty list means there was
    // nothing to build. Either way the loop below would compare nothing, so a mistyped row has to
    // fail here instead of passing unnoticed.
    if (!built || built->empty()) {
      // Only the start of the params is printed, as one row holds a tag of 200,000 bytes.
      ADD_FAILURE() << "the path builds nothing of the params " << c.params.substr(0, 300);
      continue;
    }
    for (const auto& braid : *built) {
      const auto stored = testing::stored_count(braid.braid);
      // Guards the dereference below. Unlike the failure above, which moves on to the next row,
      // this one ends the whole test.
      ASSERT_TRUE(stored) << "the braid built does not read back";
      // Equality passes, since a floor is the least the braid will hold; a lower one passes too.
      // Being non-fatal, it lets the remaining braids and rows still be checked.
      EXPECT_LE(braid.floor, *stored);
    }
  }
}

}  // namespace
}  // namespace corvane::service
