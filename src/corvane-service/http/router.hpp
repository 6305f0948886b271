#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane-service/http/cors.hpp"
#include "corvane-service/http/message.hpp"

namespace corvane::service::http {

// The percent-decoded text of each `{name}` segment of the matched route,
// in path order.
using Captures = std::vector<std::string>;

using Handler = std::function<boost::asio::awaitable<Response>(Request&, Captures&)>;

// Runs before the handler of every route it was nested with; an answer
// stops the request there (for example 401 without a valid token).
using Guard = std::function<std::optional<Response>(const Request&)>;

// Routes matched exactly, segment by segment: a literal segment equals the
// request's segment byte for byte, a `{name}` segment takes any non-empty
// segment. When two routes match, the one with a literal at the first
// segment where they differ wins, so "/braids/hash/{hash}" is never taken
// for "/braids/{id}".
//
// A path no route matches is answered 404 with an empty body; a matched
// path asked with a method it has no route for, 405 with an empty body and
// "Allow" listing its methods. Every OPTIONS request is a preflight of the
// CORS layer, the outermost layer; inside it the trace layer logs each
// request. Immutable once built; handle() may run on many threads at once.
class Router {
 public:
  Router& route(Method method, std::string_view path, Handler handler);
  // Every route of `inner` under `prefix` (which starts with '/' and does
  // not end with one), each behind `guard` when one is given.
  Router& nest(std::string_view prefix, Router inner, Guard guard = {});
  Router& merge(Router other);
  Router& cors(CorsPolicy policy);

  [[nodiscard]] boost::asio::awaitable<Response> handle(Request& request) const;

  // Every route as "METHOD /path", a capture written as its "{name}", path
  // by path in the order each path was first added: what a table of the
  // routes checks itself against.
  [[nodiscard]] std::vector<std::string> routes() const;

 private:
  struct Endpoint {
    Method method;
    std::shared_ptr<const Handler> handler;
    std::shared_ptr<const Guard> guard;
  };
  struct Entry {
    std::vector<std::string> segments;  // "{…}" for a capture
    std::vector<Endpoint> endpoints;
  };

  Entry& entry_for(std::vector<std::string> segments);
  [[nodiscard]] boost::asio::awaitable<Response> route_request(Request& request) const;
  // Logs the request's start and end around route_request.
  [[nodiscard]] boost::asio::awaitable<Response> trace_layer(Request& request) const;

  std::vector<Entry> entries_;
  CorsPolicy cors_;
};

}  // namespace corvane::service::http
