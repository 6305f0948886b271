/*
 * Builds answers, takes their value trees apart and turns them into text. Both append functions go
 * through write_envelope, so bounded and unbounded writing give the same bytes as long as no limit
 * is met. The size functions add up the same pieces separately instead of writing them: a member
 * added to or changed in write_envelope has to be changed in response_text_size too, or the sizes
 * no longer match the text.
 */
#include "corvane-service/jsonrpc/response.hpp"

#include "corvane-core/encoding/json_drop.hpp"
#include "corvane-core/encoding/json_text_size.hpp"
#include "corvane-core/encoding/json_text_writer.hpp"

namespace corvane::service::jsonrpc {

JsonRpcResponse JsonRpcResponse::success(nlohmann::json id, nlohmann::json result) {
  JsonRpcResponse out;
  out.result = std::move(result);
  out.id = std::move(id);
  return out;
}

JsonRpcResponse JsonRpcResponse::failure(nlohmann::json id, std::int64_t code, std::string message) {
  JsonRpcResponse out;
  // The empty third member keeps "data" out of the text altogether, rather than writing it as
  // null.
  out.error = JsonRpcError{code, std::move(message), std::nullopt};
  out.id = std::move(id);
  return out;
}

namespace {

// Empties the answer's value trees without the JSON library's list of
// their elements.
void drop_trees(JsonRpcResponse& response) noexcept {
  // A moved-from optional still holds a value, so an answer already moved away also passes through
  // here, with null in place of its tree.
  if (response.result) core::encoding::drop_json(*response.result);
  if (response.error && response.error->data) core::encoding::drop_json(*response.error->data);
  core::encoding::drop_json(response.id);
}

}  // namespace

JsonRpcResponse& JsonRpcResponse::operator=(const JsonRpcResponse& other) {
  if (this == &other) return *this;
  // The copy is made before anything is dropped: if copying throws, the old answer is still whole.
  JsonRpcResponse copy(other);
  return *this = std::move(copy);
}

JsonRpcResponse& JsonRpcResponse::operator=(JsonRpcResponse&& other) noexcept {
  if (this == &other) return *this;
  // The old trees go first, since assigning over them would leave their teardown to the JSON
  // library. This is also why self-assignment returns early: it would empty the very values about
  // to be moved.
  drop_trees(*this);
  result = std::move(other.result);
  error = std::move(other.error);
  id = std::move(other.id);
  return *this;
}

JsonRpcResponse::~JsonRpcResponse() { drop_trees(*this); }

namespace {

// The envelope's members in their order: "jsonrpc", "result", "error" with
// "code", "message" and "data", "id".
void write_envelope(core::encoding::JsonTextWriter& w, const JsonRpcResponse& response) {
  w.raw(R"({"jsonrpc":"2.0")");
  if (response.result) {
    w.raw(R"(,"result":)");
    w.value(*response.result);
  }
  if (response.error) {
    w.raw(R"(,"error":{"code":)");
    w.signed_int(response.error->code);
    w.raw(R"(,"message":)");
    w.string(response.error->message);
    if (response.error->data) {
      w.raw(R"(,"data":)");
      w.value(*response.error->data);
    }
    w.raw('}');
  }
  w.raw(R"(,"id":)");
  w.value(response.id);
  w.raw('}');
}

}  // namespace

void append_response(std::string& out, const JsonRpcResponse& response) {
  core::encoding::JsonTextWriter w(out);
  write_envelope(w, response);
}

bool append_response_within(std::string& out, const JsonRpcResponse& response, const TextBounds& bounds) {
  core::encoding::JsonTextWriter w(out, bounds);
  write_envelope(w, response);
  return !w.stopped();
}

std::string response_text(const JsonRpcResponse& response) {
  std::string out;
  append_response(out, response);
  return out;
}

namespace {

// {"jsonrpc":"2.0" … ,"id": … }
constexpr std::size_t kEnvelope = std::string_view(R"({"jsonrpc":"2.0")").size() + std::string_view(R"(,"id":)").size() + 1;

}  // namespace

// For id 7 and result true: 23 for the envelope (16 to open, 6 for the id's name, 1 to close), 1
// for the id, 10 for the result's name and 4 for its value make 38.
std::size_t response_text_size(const JsonRpcResponse& response) {
  using core::encoding::json_text_size;
  std::size_t n = kEnvelope + json_text_size(response.id);
  if (response.result) n += std::string_view(R"(,"result":)").size() + json_text_size(*response.result);
  if (response.error) {
    // The code is counted as decimal text, sign included, and the final 1 is the brace that closes
    // the error object.
    n += std::string_view(R"(,"error":{"code":)").size() + std::to_string(response.error->code).size() +
         std::string_view(R"(,"message":)").size() + core::encoding::json_string_text_size(response.error->message) + 1;
    if (response.error->data) n += std::string_view(R"(,"data":)").size() + json_text_size(*response.error->data);
  }
  return n;
}

// With id 7 this is 23 + 10 + 1 = 34; a result of 4 bytes then gives the same 38 as
// response_text_size.
std::size_t success_envelope_size(const nlohmann::json& id) {
  return kEnvelope + std::string_view(R"(,"result":)").size() + core::encoding::json_text_size(id);
}

}  // namespace corvane::service::jsonrpc
