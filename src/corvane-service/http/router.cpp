/*
 * Keeps a table of paths with their endpoints and sends each request to the handler that fits. The
 * building calls find or add a path through entry_for(), so routes on the same path share one
 * entry. For a request, handle() answers a preflight itself or awaits trace_layer(), which times
 * route_request(). That picks the path, then the method, runs the guard, decodes the captures and
 * awaits the handler; the CORS headers go on last.
 */
#include "corvane-service/http/router.hpp"

// g++ 12 reports the coroutine frame's own sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive on Asio's awaitable frames after inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <chrono>
#include <optional>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "corvane-core/trace/task_executor.hpp"
#include "corvane-service/http/percent.hpp"

namespace corvane::service::http {
namespace {

bool is_capture(std::string_view segment) {
  // The size test also keeps front() and back() off the empty segment that "/" yields.
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

// "/a/b" -> {"a", "b"}; "/" -> {""}; "/a/" -> {"a", ""}.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  // No segments at all, which matches only a route that has none either.
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::vector<std::string> owned(const std::vector<std::string_view>& v) { return {v.begin(), v.end()}; }

// How a route's segments match the request's: none, or a rank where a
// literal beats a capture at the first differing segment.
std::optional<std::vector<bool>> match(const std::vector<std::string>& pattern,
                                       const std::vector<std::string_view>& segments) {
  if (pattern.size() != segments.size()) return std::nullopt;
  std::vector<bool> literal(pattern.size());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (is_capture(pattern[i])) {
      // So "/a/" does not match "/a/{x}".
      if (segments[i].empty()) return std::nullopt;
    } else {
      // The request's segment is still percent-encoded here: "/%61" does not match a literal "a".
      if (pattern[i] != segments[i]) return std::nullopt;
      literal[i] = true;
    }
  }
  return literal;
}

}  // namespace

// Segments are compared as written, so "/a/{x}" and "/a/{y}" are two entries. The reference holds
// only until the next entry is added, which may move them all.
Router::Entry& Router::entry_for(std::vector<std::string> segments) {
  for (auto& e : entries_) {
    if (e.segments == segments) return e;
  }
  entries_.push_back(Entry{std::move(segments), {}});
  return entries_.back();
}

Router& Router::route(Method method, std::string_view path, Handler handler) {
  entry_for(owned(split_path(path)))
      .endpoints.push_back(Endpoint{method, std::make_shared<const Handler>(std::move(handler)), nullptr});
  return *this;
}

Router& Router::nest(std::string_view prefix, Router inner, Guard guard) {
  const auto shared_guard = guard ? std::make_shared<const Guard>(std::move(guard)) : nullptr;
  const auto head = split_path(prefix);
  for (auto& e : inner.entries_) {
    // An inner "/" keeps its empty segment: under "/v1" it becomes "/v1/", not "/v1".
    std::vector<std::string> segments = owned(head);
    segments.insert(segments.end(), e.segments.begin(), e.segments.end());
    Entry& target = entry_for(std::move(segments));
    for (auto& ep : e.endpoints) {
      // An endpoint that already has a guard from an inner nest() keeps it, and this one is not
      // run for it.
      if (shared_guard && !ep.guard) ep.guard = shared_guard;
      target.endpoints.push_back(std::move(ep));
    }
  }
  return *this;
}

Router& Router::merge(Router other) {
  for (auto& e : other.entries_) {
    Entry& target = entry_for(std::move(e.segments));
    for (auto& ep : e.endpoints) target.endpoints.push_back(std::move(ep));
  }
  return *this;
}

std::vector<std::string> Router::routes() const {
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    std::string path;
    for (const auto& segment : e.segments) path += "/" + segment;
    for (const auto& ep : e.endpoints) out.push_back(fmt::format("{} {}", method_name(ep.method), path));
  }
  return out;
}

Router& Router::cors(CorsPolicy policy) {
  cors_ = std::move(policy);
  return *this;
}

boost::asio::awaitable<Response> Router::route_request(Request& request) const {
  const auto segments = split_path(request.path);
  const Entry* best = nullptr;
  std::vector<bool> best_rank;
  for (const auto& e : entries_) {
    auto rank = match(e.segments, segments);
    // vector<bool> compares element by element from the front. For "/a/b/c", "/a/b/{x}" ranks
    // {1,1,0} and beats "/a/{y}/c" with {1,0,1}. On equal ranks the entry added first stays.
    if (rank && (best == nullptr || *rank > best_rank)) {
      best = &e;
      best_rank = std::move(*rank);
    }
  }
  if (best == nullptr) co_return Response::empty(404);

  const Endpoint* endpoint = nullptr;
  for (const auto& ep : best->endpoints) {
    // The search runs on to the end, so of two endpoints with the same method the one added last
    // is used. HEAD needs a route of its own; it does not fall back to GET.
    if (ep.method == request.method) endpoint = &ep;
  }
  if (endpoint == nullptr) {
    std::string allow;
    for (const auto& ep : best->endpoints) {
      if (!allow.empty()) allow += ",";
      allow += method_name(ep.method);
    }
    Response r = Response::empty(405);
    r.add_header("Allow", std::move(allow));
    co_return r;
  }

  // The guard comes after the 404 and 405 answers and before any capture is decoded, so a request
  // it refuses gets its answer even when the path holds a bad escape.
  if (endpoint->guard) {
    if (auto refused = (*endpoint->guard)(request)) co_return std::move(*refused);
  }

  Captures captures;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // A true rank marks a literal, which gives the handler nothing.
    if (best_rank[i]) continue;
    // Decoding after the split keeps "%2F" inside its capture as a '/' instead of starting a new
    // segment. A '+' stays as it is.
    auto decoded = percent_decode(segments[i]);
    if (!decoded) co_return Response::text(400, "Invalid URL: path segment is not valid percent-encoded UTF-8");
    captures.push_back(std::move(*decoded));
  }
  // Awaited here rather than handed back, because the handler refers to captures, which lives in
  // this coroutine's frame.
  co_return co_await (*endpoint->handler)(request, captures);
}

boost::asio::awaitable<Response> Router::handle(Request& request) const {
  // Returns before the trace layer and decorate(), so a preflight is neither logged by it nor
  // decorated.
  if (request.method == Method::Options) co_return cors_.preflight(request);

  // The trace layer's span: the request line, never headers, bodies or
  // tokens. Made only when debug records are written.
  using core::trace::Level;
  // An Asio awaitable starts suspended: no part of the request runs until the co_await below,
  // inside the span if there is one.
  auto routed = trace_layer(request);
  std::optional<Response> response;
  if (core::trace::enabled(Level::debug)) {
    auto span = core::trace::Span::open(
        Level::debug, "corvane_service::http", "request",
        {{"method", request.method_text},
         {"uri", request.target},
         {"version", fmt::format("HTTP/{}.{}", request.version / 10, request.version % 10)}});
    auto traced = core::trace::in_span(std::move(span), std::move(routed));
    response = co_await std::move(traced);
  } else {
    response = co_await std::move(routed);
  }
  cors_.decorate(request, *response);
  co_return std::move(*response);
}

boost::asio::awaitable<Response> Router::trace_layer(Request& request) const {
  const auto started = std::chrono::steady_clock::now();
  // Read once, so that a level changed during the request cannot leave a start line without its
  // finish line.
  const bool debug = spdlog::should_log(spdlog::level::debug);
  if (debug) {
    // The uri here is the path without its query, unlike the span's, which is the whole target.
    spdlog::debug("request: started processing request method={} uri={} version=HTTP/{}.{}", request.method_text,
                  request.path, request.version / 10, request.version % 10);
  }
  Response response = co_await route_request(request);
  const auto latency_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  if (debug) {
    spdlog::debug("request: finished processing request method={} uri={} latency={:.3f} ms status={}",
                  request.method_text, request.path, latency_ms, response.status);
  }
  // Does not depend on the debug level, and takes in deliberate answers such as a busy 503. A
  // handler that throws skips both this and the finish line.
  if (response.status >= 500) {
    spdlog::error("request: response failed method={} uri={} classification=Status code: {} latency={:.3f} ms",
                  request.method_text, request.path, response.status, latency_ms);
  }
  co_return response;
}

}  // namespace corvane::service::http
