/*
 * Checks, without a socket, the steps a JSON-RPC call passes through: a parsed value is read into
 * a request, its method name is resolved to a handler, its params are read into a typed struct,
 * and the outcome is written as response text. Most checks compare whole strings, so error wording
 * and member order are part of what callers may rely on. The small helpers parse a literal and
 * return the message of an expected refusal, which keeps the cases down to input and text.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane-core/encoding/api.hpp"
#include "corvane-service/jsonrpc/braid_params.hpp"
#include "corvane-service/jsonrpc/dispatch_outcome.hpp"
#include "corvane-service/jsonrpc/params.hpp"
#include "corvane-service/jsonrpc/registry.hpp"
#include "corvane-service/jsonrpc/request.hpp"
#include "corvane-service/jsonrpc/response.hpp"

namespace corvane::service::jsonrpc {
namespace {

// The text has to be valid JSON: the refusals tested below concern the shape of a value, not its
// syntax.
nlohmann::json parse(std::string_view text) { return core::encoding::parse_json(text).value(); }

// If the request is accepted after all, the failure is recorded and an empty string returned, so
// error() is not touched on a success.
std::string read_error(std::string_view text) {
  auto r = read_request(parse(text));
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string() : r.error().message();
}

// The first problem found decides the text: {"id":7} lacks both jsonrpc and method, and jsonrpc is
// the one named. An array of one element is too short because method is missing, and one of five
// is too long.
TEST(RequestReader, RefusesWithTheReaderTexts) {
  const struct {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {R"({"jsonrpc":"2.0"})", "missing field `method`"},
      {R"({"id":7})", "missing field `jsonrpc`"},
      {R"({"jsonrpc":2,"method":"x"})", "invalid type: integer `2`, expected a string"},
      {R"({"jsonrpc":"2.0","method":null})", "invalid type: null, expected a string"},
      {R"(["2.0"])", "invalid length 1, expected struct JsonRpcRequest with 4 elements"},
      {R"([])", "invalid length 0, expected struct JsonRpcRequest with 4 elements"},
      {R"(["2.0","m",null,1,2])", "invalid length 5, expected fewer elements in array"},
      {"5", "invalid type: integer `5`, expected struct JsonRpcRequest"},
      {"null", "invalid type: null, expected struct JsonRpcRequest"},
      {R"("x")", "invalid type: string \"x\", expected struct JsonRpcRequest"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

// Members may come in any order, unknown ones are ignored, and absent params read as null. The id
// may be any JSON value; an object id is written back with its keys sorted.
TEST(RequestReader, ReadsObjectsAndPositionalArrays) {
  auto a = read_request(parse(R"({"method":"m","jsonrpc":"2.0","extra":1,"id":{"b":1,"a":2}})"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->method, "m");
  EXPECT_TRUE(a->params.is_null());
  EXPECT_EQ(a->id.dump(), R"({"a":2,"b":1})");

  // The positions are jsonrpc, method, params, id.
  auto b = read_request(parse(R"(["2.0","braid.get",null,7])"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->id, 7);
  // The last two positions may be left out, and the id is then null.
  auto c = read_request(parse(R"(["2.0","health.check"])"));
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->id.is_null());

  // A repeated member keeps its last value (the parsed value holds it once).
  auto d = read_request(parse(R"({"jsonrpc":"2.0","method":"a","method":"b","id":1})"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->method, "b");
}

// What counts is that the id member is absent: an explicit null id still asks for an answer. The
// array form is not a notification even when it stops before the id.
TEST(RequestReader, NotificationIsAnObjectWithoutId) {
  EXPECT_TRUE(is_notification(parse(R"({"jsonrpc":"2.0","method":"m"})")));
  EXPECT_FALSE(is_notification(parse(R"({"jsonrpc":"2.0","method":"m","id":null})")));
  EXPECT_FALSE(is_notification(parse(R"(["2.0","m"])")));
  EXPECT_FALSE(is_notification(parse("5")));
}

// The text is compared because the order matters: jsonrpc, then result or error, then id, which is
// not alphabetical. Inside a result the keys are sorted, so z and a come out as a and z.
TEST(ResponseWriter, MembersInDeclaredOrder) {
  // A null result is still written, so that a success always has its result member.
  EXPECT_EQ(response_text(JsonRpcResponse::success(7, nullptr)), R"({"jsonrpc":"2.0","result":null,"id":7})");
  EXPECT_EQ(response_text(JsonRpcResponse::success("x", parse(R"({"z":1,"a":[1,2]})"))),
            R"({"jsonrpc":"2.0","result":{"a":[1,2],"z":1},"id":"x"})");
  EXPECT_EQ(response_text(JsonRpcResponse::failure(nullptr, -32700, "Parse error: \"q\"")),
            R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: \"q\""},"id":null})");

  // The third field is the source detail. When set it becomes data.source_detail, and when empty
  // the data member is left out.
  EXPECT_EQ(response_text(into_response(DispatchError{-32603, "store error", "store error"}, 1)),
            R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"store error","data":{"source_detail":"store error"}},"id":1})");
  EXPECT_EQ(response_text(into_response(DispatchError{-32004, "Braid not found: x", {}}, 1)),
            R"({"jsonrpc":"2.0","error":{"code":-32004,"message":"Braid not found: x"},"id":1})");
  EXPECT_EQ(response_text(into_response(Rejection{-32601, "Method not found: X"}, parse(R"({"b":1,"a":2})"))),
            R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: X"},"id":{"a":2,"b":1}})");
}

// Besides returning the message, this checks what all params errors share: code -32602 and no
// source detail.
template <class T>
std::string params_error(std::string_view text) {
  auto r = parse_params<T>(parse(text));
  EXPECT_FALSE(r.has_value()) << text;
  if (r) return {};
  EXPECT_EQ(r.error().code, -32602);
  EXPECT_FALSE(r.error().source_detail.has_value());
  return r.error().message;
}

TEST(ParamsReader, ExactInvalidParamsTexts) {
  EXPECT_EQ(params_error<GetBraidParams>("null"), "Invalid params: invalid type: null, expected struct GetBraidParams");
  // The count in the text follows the struct: "1 element" here, "elements" for larger ones.
  EXPECT_EQ(params_error<GetBraidParams>("[]"),
            "Invalid params: invalid length 0, expected struct GetBraidParams with 1 element");
  EXPECT_EQ(params_error<GetBraidParams>(R"(["a","b"])"),
            "Invalid params: invalid length 2, expected fewer elements in array");
  // The complaint is about the missing id alone, so a token sent among the params does not disturb
  // the reader.
  EXPECT_EQ(params_error<GetBraidParams>(R"({"_bearer_token":"t"})"), "Invalid params: missing field `id`");

  EXPECT_EQ(params_error<CreateBraidParams>(R"({"data_hash":"h"})"), "Invalid params: missing field `mime_type`");
  // -1 is an integer out of range and so an invalid value, while 1.5 and "5" are of the wrong
  // type. Neither is rounded or converted.
  EXPECT_EQ(params_error<CreateBraidParams>(R"({"data_hash":"h","mime_type":"t","size":-1})"),
            "Invalid params: invalid value: integer `-1`, expected u64");
  EXPECT_EQ(params_error<CreateBraidParams>(R"({"data_hash":"h","mime_type":"t","size":1.5})"),
            "Invalid params: invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(params_error<CreateBraidParams>(R"({"data_hash":"h","mime_type":"t","size":"5"})"),
            "Invalid params: invalid type: string \"5\", expected u64");
  // The positional form needs all 14 places, with null for what is not given, although an object
  // may omit optional members.
  EXPECT_EQ(params_error<CreateBraidParams>(R"(["h","t",1,null,null,null,null,null,null,null,null,null,null])"),
            "Invalid params: invalid length 13, expected struct CreateBraidParams with 14 elements");

  // The filter is required even when it is to be empty; a null does not stand in for {}.
  EXPECT_EQ(params_error<QueryBraidsParams>(R"({"order":"OldestFirst"})"), "Invalid params: missing field `filter`");
  EXPECT_EQ(params_error<QueryBraidsParams>(R"({"filter":null})"),
            "Invalid params: invalid type: null, expected struct QueryFilter");
  EXPECT_EQ(params_error<QueryBraidsParams>("[]"),
            "Invalid params: invalid length 0, expected struct QueryBraidsParams with 2 elements");
  EXPECT_EQ(params_error<QueryBraidsParams>(R"([{},null,1])"),
            "Invalid params: invalid length 3, expected fewer elements in array");
  EXPECT_EQ(params_error<QueryBraidsParams>(R"({"filter":{},"order":"Newest"})"),
            "Invalid params: unknown variant `Newest`, expected one of `NewestFirst`, `OldestFirst`, "
            "`LargestFirst`, `SmallestFirst`");
}

TEST(ParamsReader, CreateParamsAcceptBothFormsAndFoldMetadata) {
  // Fourteen places, with a size of 0, which is a valid size and not a missing one.
  auto a = parse_params<CreateBraidParams>(parse(
      R"(["h","text/plain",0,null,"n",null,["y"],null,null,null,null,null,null,null])"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size, 0u);

  // Values inside metadata win over the flat members: title "T" beats the name, and the custom
  // source_session stays "kept". The flat ones fill gaps, here the description, the empty tag list
  // and source_merkle_root.
  auto p = parse_params<CreateBraidParams>(parse(R"({"data_hash":"h","mime_type":"t","size":3,
      "metadata":{"title":"T","tags":[],"custom":{"source_session":"kept"}},
      "name":"ignored","description":"D","tags":["a","b"],"source_session":"dropped","source_merkle_root":"m"})"));
  ASSERT_TRUE(p);
  auto parts = into_metadata(std::move(*p));
  EXPECT_EQ(parts.metadata.title->str(), "T");
  EXPECT_EQ(parts.metadata.description->str(), "D");
  ASSERT_EQ(parts.metadata.tags.size(), 2u);
  EXPECT_EQ(parts.metadata.tags[1].str(), "b");
  EXPECT_EQ(parts.metadata.custom.at("source_session"), "kept");
  EXPECT_EQ(parts.metadata.custom.at("source_merkle_root"), "m");

  // Tag lists are not merged: ["x"] is not empty, so the flat ["y"] is dropped. The title is
  // absent, so the name supplies it.
  auto q = parse_params<CreateBraidParams>(
      parse(R"({"data_hash":"h","mime_type":"t","size":3,"metadata":{"tags":["x"]},"name":"N","tags":["y"]})"));
  ASSERT_TRUE(q);
  auto qp = into_metadata(std::move(*q));
  EXPECT_EQ(qp.metadata.title->str(), "N");
  ASSERT_EQ(qp.metadata.tags.size(), 1u);
  EXPECT_EQ(qp.metadata.tags[0].str(), "x");
}

TEST(Registry, NormalisesAndResolvesAliases) {
  EXPECT_EQ(normalize_method("Braid.Create"), "braid.create");
  // Only ASCII letters are lowered: the T changes, while the bytes of the accented letters around
  // it stay as they are.
  EXPECT_EQ(normalize_method("\xC3\x89T\xC3\xA9"), "\xC3\x89t\xC3\xA9");
  EXPECT_EQ(resolve_alias("health"), "health.check");
  // Aliases match exactly, so a name must be normalised before the lookup, and spaces are not
  // trimmed.
  EXPECT_FALSE(resolve_alias("Health"));
  EXPECT_FALSE(resolve_alias("health "));
  EXPECT_NE(find_handler("Braid.Create"), nullptr);
  // This variant expects a name already in lower case, whereas find_handler lowers it itself.
  EXPECT_EQ(find_handler_normalized("Braid.Create"), nullptr);
  EXPECT_EQ(find_handler("ATTRIBUTION.BRAID"), find_handler("braid.create"));
  // The view holds the 12 letters and a trailing zero byte. A comparison that stopped at the zero
  // would wrongly match.
  EXPECT_EQ(find_handler(std::string_view("braid.create\0", 13)), nullptr);
  EXPECT_EQ(find_handler("braid.create "), nullptr);
  for (const auto& a : kMethodAliases) EXPECT_NE(find_method(a.canonical), nullptr) << a.alias;
  // The table must list the methods in the same order as the core's list, so a new one goes at the
  // same index in both.
  for (std::size_t i = 0; i < kMethods.size(); ++i) EXPECT_EQ(kMethods[i].name, core::identity::kJsonRpcMethods[i]);
}

}  // namespace
}  // namespace corvane::service::jsonrpc
