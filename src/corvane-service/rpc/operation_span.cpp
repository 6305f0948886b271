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

template <class T>
std::string field_text(const T& v) {
  if constexpr (std::is_arithmetic_v<T>) {
    return fmt::format("{}", v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v;
  } else if constexpr (std::is_same_v<T, core::agents::Did> || std::is_same_v<T, core::types::ContentHash> ||
                       std::is_same_v<T, core::braid::SummaryType>) {
    return core::braid::debug_text(v);
  } else if constexpr (std::is_same_v<T, store::QueryFilter>) {
    return store::debug_text(v);
  } else if constexpr (std::is_same_v<T, CreateBraidRequest>) {
    return debug_text(v);
  } else {
    return core::encoding::to_json_text(v);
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
