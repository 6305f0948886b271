#include "corvane-service/jsonrpc/response.hpp"

#include "corvane-core/encoding/json_text_writer.hpp"

namespace corvane::service::jsonrpc {

JsonRpcResponse JsonRpcResponse::success(nlohmann::json id, nlohmann::json result) {
  return JsonRpcResponse{std::move(result), std::nullopt, std::move(id)};
}

JsonRpcResponse JsonRpcResponse::failure(nlohmann::json id, std::int64_t code, std::string message) {
  return JsonRpcResponse{std::nullopt, JsonRpcError{code, std::move(message), std::nullopt}, std::move(id)};
}

void append_response(std::string& out, const JsonRpcResponse& response) {
  core::encoding::JsonTextWriter w(out);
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

namespace {

// Writes JSON values with the text writer's own rules, checking the length
// after every scalar and cutting long strings into pieces, so that it stops
// soon after the text passes its limit.
class CappedWriter {
 public:
  CappedWriter(std::string& out, std::size_t limit) : out_(out), w_(out), limit_(limit) {}

  [[nodiscard]] bool over() const { return out_.size() > limit_; }
  core::encoding::JsonTextWriter& text() { return w_; }

  // False once past the limit.
  bool value(const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
      case T::string: return string(v.get_ref<const std::string&>());
      case T::array: {
        w_.raw('[');
        bool first = true;
        for (const auto& e : v) {
          if (!first) w_.raw(',');
          first = false;
          if (!value(e)) return false;
        }
        w_.raw(']');
        return !over();
      }
      case T::object: {
        w_.raw('{');
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first) w_.raw(',');
          first = false;
          if (!string(it.key())) return false;
          w_.raw(':');
          if (!value(it.value())) return false;
        }
        w_.raw('}');
        return !over();
      }
      default: w_.value(v); return !over();
    }
  }

  // A string escapes each byte on its own, so its text is the texts of its
  // pieces one after another; each piece's text is at most six times its
  // length.
  bool string(std::string_view s) {
    constexpr std::size_t kPiece = 64 * 1024;
    if (s.size() <= kPiece) {
      w_.string(s);
      return !over();
    }
    w_.raw('"');
    std::string piece;
    core::encoding::JsonTextWriter pw(piece);
    for (std::size_t at = 0; at < s.size(); at += kPiece) {
      if (over()) return false;
      piece.clear();
      pw.string(s.substr(at, kPiece));
      out_.append(piece, 1, piece.size() - 2);
    }
    w_.raw('"');
    return !over();
  }

 private:
  std::string& out_;
  core::encoding::JsonTextWriter w_;
  std::size_t limit_;
};

}  // namespace

bool append_response_within(std::string& out, const JsonRpcResponse& response, std::size_t limit) {
  CappedWriter cw(out, limit);
  auto& w = cw.text();
  w.raw(R"({"jsonrpc":"2.0")");
  if (response.result) {
    w.raw(R"(,"result":)");
    if (!cw.value(*response.result)) return false;
  }
  if (response.error) {
    w.raw(R"(,"error":{"code":)");
    w.signed_int(response.error->code);
    w.raw(R"(,"message":)");
    if (!cw.string(response.error->message)) return false;
    if (response.error->data) {
      w.raw(R"(,"data":)");
      if (!cw.value(*response.error->data)) return false;
    }
    w.raw('}');
  }
  w.raw(R"(,"id":)");
  if (!cw.value(response.id)) return false;
  w.raw('}');
  return !cw.over();
}

std::string response_text(const JsonRpcResponse& response) {
  std::string out;
  append_response(out, response);
  return out;
}

}  // namespace corvane::service::jsonrpc
