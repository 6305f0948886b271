#include "corvane-service/rpc/operation_span.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "corvane-core/braid/debug_text.hpp"
#include "corvane-core/encoding/api.hpp"
#include "corvane-core/text/debug_quote.hpp"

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

// The first bytes of a text, one more than a field keeps, so that a field
// made of them is cut and says so: what a diagnostic text is made of in
// place of a long text, so that no text as long as the argument is made.
std::string head(std::string_view text) { return std::string(text.substr(0, kFieldLimit + 1)); }

// A value made of one text (an agent, a content hash), of its first bytes.
template <class T>
T head_of(const T& v) {
  return T(head(v.view()));
}
template <class T>
std::optional<T> head_of(const std::optional<T>& v) {
  if (!v) return std::nullopt;
  if constexpr (std::is_same_v<T, std::string>) {
    return head(*v);
  } else {
    return head_of(*v);
  }
}

// The previews below are the argument with each of its texts cut to its
// first bytes: their diagnostic text begins as the argument's does, and
// holds little whatever the argument holds.

core::braid::SummaryType preview(const core::braid::SummaryType& s) {
  using S = core::braid::SummaryType;
  struct Visit {
    S operator()(const S::Session& v) const { return S::Session{head(v.session_id)}; }
    S operator()(const S::Temporal& v) const { return v; }
    S operator()(const S::ActivityGroup& v) const { return S::ActivityGroup{head(v.activity_type)}; }
    S operator()(const S::AgentContributions& v) const { return S::AgentContributions{head_of(v.agent)}; }
    S operator()(const S::Custom& v) const { return S::Custom{head(v.criteria)}; }
  };
  return std::visit(Visit{}, s.value);
}

core::braid::BraidType preview(const core::braid::BraidType& t) {
  using B = core::braid::BraidType;
  return std::visit(
      [](const auto& v) -> B {
        using V = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<V, B::Collection>) {
          return B::Collection{v.member_count, preview(v.summary_type)};
        } else if constexpr (std::is_same_v<V, B::Delegation>) {
          return B::Delegation{head_of(v.delegate), head_of(v.on_behalf_of)};
        } else if constexpr (std::is_same_v<V, B::Slice>) {
          return B::Slice{head(v.slice_mode), head(v.origin_tholk)};
        } else {
          return v;
        }
      },
      t.value);
}

store::QueryFilter preview(const store::QueryFilter& f) {
  store::QueryFilter p;
  p.data_hash = head_of(f.data_hash);
  p.attributed_to = head_of(f.attributed_to);
  if (f.braid_type) p.braid_type = preview(*f.braid_type);
  p.created_after = f.created_after;
  p.created_before = f.created_before;
  p.mime_type = head_of(f.mime_type);
  p.tag = head_of(f.tag);
  p.source_ambrel = head_of(f.source_ambrel);
  p.niche = head_of(f.niche);
  p.source_gate = head_of(f.source_gate);
  p.limit = f.limit;
  p.offset = f.offset;
  return p;
}

// The diagnostic text of a typed create, CreateBraidRequest { data_hash: …,
// mime_type: …, … } with all seven fields: its texts cut, its metadata shown
// only as there, its activity only when its encoded form fits in a field,
// and as many of its derivations as fit.
std::string create_text(const CreateBraidRequest& r) {
  std::string activity = "None";
  if (r.activity) {
    activity = core::encoding::compact_size(*r.activity) <= kFieldLimit
                   ? fmt::format("Some({})", fmt::streamed(*r.activity))
                   : std::string("Some(..)");
  }
  std::string derived = "[";
  std::size_t shown = 0;
  for (const auto& source : r.derived_from) {
    if (derived.size() > kFieldLimit || core::encoding::compact_size(source) > kFieldLimit) break;
    if (shown++ != 0) derived += ", ";
    derived += fmt::format("{}", fmt::streamed(source));
  }
  if (shown < r.derived_from.size()) {
    derived += fmt::format("{}.. ({} more)", shown != 0 ? ", " : "", r.derived_from.size() - shown);
  }
  derived += "]";
  return cut(fmt::format(
      "CreateBraidRequest {{ data_hash: {}, mime_type: {}, size: {}, attributed_to: {}, activity: {}, "
      "derived_from: {}, metadata: {} }}",
      core::text::debug_quote(head(r.data_hash.view())), core::text::debug_quote(head(r.mime_type)), r.size,
      head_of(r.attributed_to).debug(), activity, derived, r.metadata ? "Some(..)" : "None"));
}

template <class T>
std::string field_text(const T& v) {
  if constexpr (std::is_arithmetic_v<T>) {
    return fmt::format("{}", v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return cut(v.substr(0, kFieldLimit + 1));
  } else if constexpr (std::is_same_v<T, core::agents::Did> || std::is_same_v<T, core::types::ContentHash>) {
    return cut(core::braid::debug_text(head_of(v)));
  } else if constexpr (std::is_same_v<T, core::braid::SummaryType>) {
    return cut(core::braid::debug_text(preview(v)));
  } else if constexpr (std::is_same_v<T, store::QueryFilter>) {
    return cut(store::debug_text(preview(v)));
  } else if constexpr (std::is_same_v<T, CreateBraidRequest>) {
    return create_text(v);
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
