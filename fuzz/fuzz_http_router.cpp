// Feeds arbitrary requests to the service's router, as the HTTP server hands
// them over: the first byte picks the method, the bytes up to the first
// newline are the target (path and query), the next line the content type,
// the rest the body. Every request must be answered with a status, and the
// router must never throw.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "corvane-service/app/app_state.hpp"
#include "corvane-service/server/service_router.hpp"

namespace {

using namespace corvane::service;

const http::Router& router() {
  static const http::Router r = [] {
    app::AppOptions options;
    options.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    auto state = app::AppState::new_memory(corvane::core::agents::Did("did:key:fuzz"), options);
    return server::create_router(state, http::CorsPolicy::parse("http://ok.example"));
  }();
  return r;
}

std::string_view take_line(std::string_view& rest) {
  const auto nl = rest.find('\n');
  const std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr http::Method kMethods[] = {http::Method::Get,    http::Method::Post,  http::Method::Delete,
                                              http::Method::Put,    http::Method::Options, http::Method::Head};
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  http::Request request;
  request.method = kMethods[data[0] % std::size(kMethods)];
  request.method_text = std::string(http::method_name(request.method));
  request.target = std::string(take_line(rest));
  request.split_target();
  request.content_type = std::string(take_line(rest));
  request.origin = "http://ok.example";
  request.has_origin = (data[0] & 0x80) != 0;
  request.body = std::string(rest);

  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, router().handle(request), boost::asio::use_future);
  io.run();
  const http::Response response = done.get();
  if (response.status < 200 || response.status > 599) __builtin_trap();
  return 0;
}
