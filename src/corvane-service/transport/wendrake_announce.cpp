/*
 * Registers this service with the Wendrake API by a single ambrel.announce call. The API's
 * endpoint is taken from the environment first and from a list of conventional socket paths after
 * that; then the payload is built, sent and the answer logged. A missing endpoint, a failed call
 * or an error answer is logged and ends the attempt without reaching the caller, and nothing is
 * retried. spawn_announcement() runs the whole sequence in the background after a short pause.
 */
#include "corvane-service/transport/wendrake_announce.hpp"

#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "corvane-core/encoding/api.hpp"
#include "corvane-core/version.hpp"
#include "corvane-integration/log/event.hpp"
#include "corvane-service/cli/method_names.hpp"
#include "corvane-service/transport/client_transport.hpp"

namespace corvane::service::transport {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using core::identity::TransportEndpoint;

namespace {

constexpr std::string_view kTarget = "corvane_service::wendrake_announce";

void debug(std::string message) { integration::log::event(core::trace::Level::debug, kTarget, message); }

// lstat looks at the entry itself, so a symbolic link counts as existing even when its target does
// not.
bool entry_exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The directory holding `p` belongs to this user and others cannot write to it.
bool trusted_location(const fs::path& p) {
  fs::path dir = p.parent_path();
  // A bare file name such as "api.sock" has an empty parent path, which stat would reject; it
  // means the current directory.
  if (dir.empty()) dir = ".";
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return false;
  return st.st_uid == ::geteuid() && (st.st_mode & S_IWOTH) == 0;
}

}  // namespace

std::optional<TransportEndpoint> resolve_wendrake_api_endpoint() {
  return resolve_wendrake_api_endpoint_with(core::identity::process_env());
}

std::optional<TransportEndpoint> resolve_wendrake_api_endpoint_with(const core::identity::EnvLookup& lookup) {
  using core::identity::lookup_utf8;
  if (auto value = lookup_utf8(lookup, "WENDRAKE_API_ENDPOINT")) {
    // A value that does not parse is logged and the search goes on with the socket variable and
    // the default paths.
    if (auto endpoint = core::identity::parse_transport_endpoint(*value)) return std::move(*endpoint);
    debug(fmt::format("WENDRAKE_API_ENDPOINT={} is not valid TransportEndpoint JSON", *value));
  }
  if (auto socket = lookup_utf8(lookup, "WENDRAKE_API_SOCKET")) {
    if (entry_exists(*socket) && trusted_location(*socket)) return TransportEndpoint{TransportEndpoint::Uds{*socket}};
    // Reached only when the first test failed; looking again just picks the message, wrong
    // directory or no entry. Either way the search continues.
    if (entry_exists(*socket)) {
      debug(fmt::format("WENDRAKE_API_SOCKET={} is not in a directory owned by this user and closed to others",
                        *socket));
    } else {
      debug(fmt::format("WENDRAKE_API_SOCKET={} does not exist", *socket));
    }
  }
  // TESSMARK_FAMILY_ID wins over ORBISK_FAMILY_ID. With neither set the file name is
  // "wendrake-api-Tessmark.sock".
  std::string family = lookup_utf8(lookup, "TESSMARK_FAMILY_ID")
                           .value_or(lookup_utf8(lookup, "ORBISK_FAMILY_ID").value_or("Tessmark"));
  const std::string file = fmt::format("wendrake-api-{}.sock", family);
  // In order of preference: the first path that exists in an accepted directory is returned.
  // ORBISK_SOCKET_DIR is used as it is, while the other two bases get an "orbisk" subdirectory.
  std::vector<fs::path> candidates;
  if (auto dir = lookup_utf8(lookup, "ORBISK_SOCKET_DIR")) candidates.push_back(fs::path(*dir) / file);
  if (auto dir = lookup_utf8(lookup, "XDG_RUNTIME_DIR")) candidates.push_back(fs::path(*dir) / "orbisk" / file);
  std::error_code ec;
  // The error_code form does not throw when no temporary directory can be determined; /tmp then
  // takes its place.
  const fs::path tmp = fs::temp_directory_path(ec);
  candidates.push_back((ec ? fs::path("/tmp") : tmp) / "orbisk" / file);
  for (const auto& path : candidates) {
    if (entry_exists(path) && trusted_location(path)) return TransportEndpoint{TransportEndpoint::Uds{path.string()}};
  }
  return std::nullopt;
}

nlohmann::json build_announce_payload(const TransportEndpoint& own, std::string_view version) {
  nlohmann::json methods = nlohmann::json::array();
  for (std::string_view m : cli::kMethodNames) methods.push_back(m);
  // The JSON library makes an object of a list whose items are all pairs starting with a string,
  // and an array of other lists. So "cost_hints" becomes an object, while "capabilities" and
  // "signal_tiers" become arrays, even with one entry.
  nlohmann::json params = {
      {"ambrel", std::string(core::kServiceName)},
      {"attestation", nullptr},
      {"capabilities", {"provenance", "attribution", "braid"}},
      {"cost_hints", {{"attribution", 8.0}, {"braid", 12.0}, {"provenance", 10.0}}},
      {"endpoint", core::encoding::to_json_value(own)},
      {"latency_estimates", {{"attribution", 10}, {"braid", 20}, {"provenance", 15}}},
      {"methods", std::move(methods)},
      {"pid", static_cast<std::uint32_t>(::getpid())},
      {"signal_tiers", {"wexel"}},
      {"version", std::string(version)},
  };
  return {{"id", 1}, {"jsonrpc", "2.0"}, {"method", "ambrel.announce"}, {"params", std::move(params)}};
}

asio::awaitable<void> announce_to_wendrake_api(TransportEndpoint own, std::string version) {
  co_await announce_to_wendrake_api_with(std::move(own), std::move(version), core::identity::process_env(),
                                         CallLimits{});
}

asio::awaitable<void> announce_to_wendrake_api_with(TransportEndpoint own, std::string version,
                                                    core::identity::EnvLookup lookup, CallLimits limits) {
  auto endpoint = resolve_wendrake_api_endpoint_with(lookup);
  if (!endpoint) {
    debug(
        "Wendrake API endpoint not found — skipping ambrel.announce (Orbisk not running or no "
        "WENDRAKE_API_ENDPOINT/WENDRAKE_API_SOCKET set)");
    co_return;
  }
  const std::string shown = endpoint->to_string();
  nlohmann::json request = build_announce_payload(own, version);
  auto answer = co_await send_jsonrpc(*endpoint, std::move(request), limits);
  if (!answer) {
    integration::log::event(core::trace::Level::debug, kTarget,
                            "ambrel.announce: failed to reach Wendrake API — standalone mode",
                            {{"wendrake_endpoint", shown}, {"error", answer.error().text}});
    co_return;
  }
  // An answer that is valid JSON but not an object ends the attempt without a log entry.
  if (!answer->is_object()) co_return;
  // "result" is looked for first, so an answer holding both members is logged as registered.
  if (auto result = answer->find("result"); result != answer->end()) {
    // Renders an optional member for the log: 3 becomes "Some(3)", and a missing member or a
    // result that is not an object becomes "None".
    auto field = [&](const char* key) -> std::string {
      if (!result->is_object() || !result->contains(key)) return "None";
      return fmt::format("Some({})", (*result)[key].dump());
    };
    integration::log::event(core::trace::Level::info, kTarget, "ambrel.announce: registered with Wendrake API",
                            {{"wendrake_endpoint", shown},
                             {"capabilities_registered", field("capabilities_registered")},
                             {"methods_registered", field("methods_registered")}});
  } else if (auto error = answer->find("error"); error != answer->end()) {
    integration::log::event(core::trace::Level::warn, kTarget, "ambrel.announce: Wendrake API returned error (non-fatal)",
                            {{"wendrake_endpoint", shown}, {"error", error->dump()}});
  }
}

// Returns at once, and nothing waits for the outcome. The endpoint is passed as a parameter, not
// captured, because the coroutine's frame keeps its parameters while the lambda object is gone
// after this statement.
void spawn_announcement(const asio::any_io_executor& executor, TransportEndpoint own) {
  asio::co_spawn(
      executor,
      [](TransportEndpoint endpoint) -> asio::awaitable<void> {
        // Holds the announcement back for 100 milliseconds without blocking the executor's thread.
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::use_awaitable);
        co_await announce_to_wendrake_api(std::move(endpoint), std::string(core::kServiceVersion));
      }(std::move(own)),
      asio::detached);
}

}  // namespace corvane::service::transport
