#include "corvane-service/rpc/operation_span.hpp"

#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "corvane-core/braid/debug_text.hpp"
#include "corvane-core/encoding/api.hpp"

namespace corvane::service::rpc {

namespace {

// The data operations come first in the request enumeration; the probes
// (health_check, health_liveness, health_readiness, status) after them.
constexpr std::size_t kDataOperations = 17;

// The longest text a field keeps: the diagnostic text of a large argument
// (a long identifier, millions of list elements) is cut there, with what was
// left out said, so that a span holds little whatever its request holds,
// and every log line written in it stays short.
constexpr std::size_t kFieldLimit = 4096;

// `text` within the limit.
std::string cut(std::string text) {
  if (text.size() <= kFieldLimit) return text;
  const std::size_t dropped = text.size() - kFieldLimit;
  text.resize(kFieldLimit);
  return text + fmt::format("… ({} more bytes)", dropped);
}

// The diagnostic text of a value made of one text: of its first bytes when
// it is long, so that no text as long as the argument is made.
template <class T>
std::string text_field(const T& v) {
  const std::string_view text = v.view();
  if (text.size() <= kFieldLimit) return core::braid::debug_text(v);
  return cut(core::braid::debug_text(T(std::string(text.substr(0, kFieldLimit)))));
}

template <class T>
std::string field_text(const T& v) {
  if constexpr (std::is_arithmetic_v<T>) {
    return fmt::format("{}", v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return cut(v.substr(0, kFieldLimit + 1));
  } else if constexpr (std::is_same_v<T, core::agents::Did> || std::is_same_v<T, core::types::ContentHash>) {
    return text_field(v);
  } else if constexpr (std::is_same_v<T, core::braid::SummaryType>) {
    return cut(core::braid::debug_text(v));
  } else if constexpr (std::is_same_v<T, store::QueryFilter>) {
    return cut(store::debug_text(v));
  } else if constexpr (std::is_same_v<T, CreateBraidRequest>) {
    return cut(debug_text(v));
  } else {
    // Written within the limit: a writer that stops soon after it.
    std::string text;
    (void)core::encoding::append_json_text(text, v, core::encoding::TextBounds{.limit = kFieldLimit});
    return cut(std::move(text));
  }
}

}  // namespace

core::trace::Span operation_span(const CorvaneRpcRequest& request) {
  using core::trace::Level;
  if (request.index() >= kDataOperations || !core::trace::enabled(Level::info)) return {};
  return std::visit(
      [&](const auto& args) {
        using Args = std::remove_cvref_t<decltype(args)>;
        std::vector<core::trace::Field> fields;
        std::apply([&](const auto&... f) { (fields.push_back({std::string(f.key), field_text(args.*f.member)}), ...); },
                   core::encoding::Record<Args>::fields);
        return core::trace::Span::open(Level::info, kServerTarget, operation_name(request.index()), std::move(fields));
      },
      request.value);
}

}  // namespace corvane::service::rpc
