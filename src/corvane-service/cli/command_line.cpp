/*
 * Turns the arguments into a Command in two stages. First define declares a CLI11 parser that
 * writes into a Values object, and parse_command_line runs it and copies over the optional
 * settings that were given. Later prepare_server_config resolves the server's options against each
 * other into a ServerConfig. Help, version and rejected input come back from either stage as
 * ExitNow data, so nothing here prints or ends the process.
 */
#include "corvane-service/cli/command_line.hpp"

#include <algorithm>
#include <optional>
#include <sstream>
#include <string_view>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "corvane-core/version.hpp"

namespace corvane::service::cli {

namespace {

constexpr const char* kAbout = "Corvane — semantic provenance and attribution layer";

// The brief text carries no final full stop, because help_text adds one when it joins the two
// paragraphs.
struct HelpText {
  const char* brief;
  const char* more;  // the second paragraph of --help, or nullptr
};

constexpr HelpText kPortHelp{
    "TCP JSON-RPC bind address (newline-delimited framing, opt-in)",
    "Per Halden Atomic portability standard: TCP is opt-in only. UDS is the default transport. Accepts `host:port` "
    "(e.g. `0.0.0.0:9850`) or just a port number (e.g. `9850`, binds `127.0.0.1` — localhost-only). Pass `0` for "
    "OS-assigned on localhost. Omit to run UDS-only. Use `0.0.0.0:PORT` for all-interfaces binding in "
    "Docker/production."};
constexpr HelpText kHttpPortHelp{
    "HTTP port shorthand (sets HTTP bind to `127.0.0.1:<PORT>`)",
    "Convenience alternative to `--http-address`. If both are given, `--http-port` takes precedence. HTTP is the "
    "primary integration surface for health probes and JSON-RPC. Use `--http-address 0.0.0.0:PORT` for "
    "all-interfaces binding."};
constexpr HelpText kHttpAddressHelp{
    "REST/JSON-RPC bind address in `host:port` format (HTTP-wrapped)",
    "Defaults to localhost-only per Halden Atomic security posture. Use `0.0.0.0:PORT` for all-interfaces binding "
    "in Docker/production. Port `0` = OS-assigned ephemeral port. The resolved address is logged at startup."};
constexpr HelpText kSocketHelp{
    "Unix domain socket path override",
    "When omitted, the socket path is resolved via the standard 5-tier fallback: `CORVANE_SOCKET` → "
    "`ORBISK_SOCKET_DIR` → `XDG_RUNTIME_DIR/orbisk/` → `orbisk-{USER}/` → `{temp_dir}/orbisk/`."};
constexpr HelpText kEndpointHelp{
    "Launcher-injected transport endpoint (JSON)",
    "When set, overrides `--socket` and `--port`. The launcher or Halden Atomic decides the transport — the ambrel "
    "doesn't self-bind. Format: `{\"transport\":\"uds\",\"path\":\"/run/orlenn/corvane.sock\"}` or "
    "`{\"transport\":\"tcp\",\"host\":\"127.0.0.1\",\"port\":9100}`."};

// The short form, for -h, is the brief text alone; the long form appends the second paragraph
// after a blank line.
std::string help_text(const HelpText& h, bool long_help) {
  if (!long_help || h.more == nullptr) return h.brief;
  return fmt::format("{}.\n\n{}", h.brief, h.more);
}

// The parsed values, filled by CLI11.
struct Values {
  // Options with a default are written straight into this member. The strings below take those
  // that are optional in ServerArgs, so that "not given" can be told from an empty value.
  ServerArgs server;
  std::string port, http_port, storage_path, socket, transport_endpoint;
  std::string status_address;
};

// The app owns its subcommands and options; these pointers are valid only as long as this object.
struct Definition {
  CLI::App app{kAbout, std::string(core::kServiceName)};
  CLI::App* server = nullptr;
  CLI::App* status = nullptr;
  CLI::App* capabilities = nullptr;
  CLI::App* socket = nullptr;
  CLI::Option* port = nullptr;
  CLI::Option* http_port = nullptr;
  CLI::Option* storage_path = nullptr;
  CLI::Option* socket_opt = nullptr;
  CLI::Option* endpoint = nullptr;
};

// The options keep references into `v`, so it must outlive the parse. The help texts are fixed
// here, which is why `long_help` has to be known before parsing.
void define(Definition& d, Values& v, bool long_help) {
  auto& app = d.app;
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", fmt::format("{} {}", core::kServiceName, core::kServiceVersion),
                       "Print version");
  app.require_subcommand(1);
  // Subcommands copy these defaults when they are created, so this must precede every
  // add_subcommand. With it, an option given twice is an error instead of one value silently
  // winning.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);

  auto* s = app.add_subcommand("server", "Start the `Corvane` service (REST + JSON-RPC + rpc)");
  d.server = s;
  d.port = s->add_option("--port", v.port, help_text(kPortHelp, long_help))->type_name("PORT")->envname("CORVANE_PORT");
  d.http_port = s->add_option("--http-port", v.http_port, help_text(kHttpPortHelp, long_help))
                    ->type_name("HTTP_PORT")
                    ->envname("CORVANE_HTTP_PORT");
  // The default shown in the help is captured from the member's current value, so it follows the
  // initializers in ServerArgs.
  s->add_option("--http-address", v.server.http_address, help_text(kHttpAddressHelp, long_help))
      ->type_name("HTTP_ADDRESS")
      ->envname("CORVANE_HTTP_ADDRESS")
      ->capture_default_str();
  s->add_option("--rpc-address", v.server.rpc_address, "rpc bind address (localhost-only by default)")
      ->type_name("RPC_ADDRESS")
      ->envname("CORVANE_RPC_ADDRESS")
      ->capture_default_str();
  s->add_option("-s,--storage", v.server.storage, "Storage backend: memory, oskel")
      ->type_name("STORAGE")
      ->envname("STORAGE_BACKEND")
      ->capture_default_str();
  d.storage_path = s->add_option("--storage-path", v.storage_path, "Storage path (if storage=oskel)")
                       ->type_name("STORAGE_PATH")
                       ->envname("STORAGE_PATH");
  s->add_option("-l,--log-level", v.server.log_level, "Log level")
      ->type_name("LOG_LEVEL")
      ->envname("SPDLOG_LEVEL")
      ->capture_default_str();
  s->add_flag("--no-rpc", v.server.no_rpc, "Disable rpc server (REST/JSON-RPC only)")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  d.socket_opt = s->add_option("--socket", v.socket, help_text(kSocketHelp, long_help))
                     ->type_name("SOCKET")
                     ->envname("CORVANE_SOCKET");
  d.endpoint = s->add_option("--transport-endpoint", v.transport_endpoint, help_text(kEndpointHelp, long_help))
                   ->type_name("TRANSPORT_ENDPOINT")
                   ->envname("TRANSPORT_ENDPOINT");

  d.status = app.add_subcommand("status", "Check status of a running `Corvane` instance");
  // Shares its variable with the server's --http-address, so an environment set up for the server
  // also satisfies this required option.
  d.status->add_option("--address", v.status_address, "Address of the running instance (discovered from env or explicit)")
      ->type_name("ADDRESS")
      ->envname("CORVANE_HTTP_ADDRESS")
      ->required();
  d.capabilities = app.add_subcommand("capabilities", "Print all capabilities this ambrel offers (offline, no network)");
  d.socket = app.add_subcommand("socket", "Print the resolved Unix domain socket path");
  // Declared so that the root help lists it; a leading "help" is answered by parse_command_line
  // before the parser runs.
  app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
}

ExitNow cli_exit(CLI::App& app, const CLI::Error& e) {
  std::ostringstream out, err;
  // Despite its name this call does not end the process: it writes the help or the message into
  // the two streams and returns a code.
  const int code = app.exit(e, out, err);
  // Help and version are successes; every other parser error is a usage error.
  return ExitNow{code == 0 ? 0 : 2, out.str(), err.str()};
}

}  // namespace

Command parse_command_line(const std::vector<std::string>& args) {
  // Whatever follows "--" is not an option, so a "--help" after it does not select the long texts.
  const auto end_of_options = std::ranges::find(args, "--");
  const bool long_help = std::find(args.begin(), end_of_options, "--help") != end_of_options ||
                         (!args.empty() && args.front() == "help");
  Values v;
  Definition d;
  define(d, v, long_help);

  if (args.empty()) return ExitNow{2, {}, d.app.help()};
  // "help" alone gives the root help and "help server" that subcommand's; an unknown name or a
  // further word is rejected with 2.
  if (args.front() == "help") {
    if (args.size() == 1) return ExitNow{0, d.app.help(), {}};
    for (CLI::App* sub : {d.server, d.status, d.capabilities, d.socket}) {
      if (sub->get_name() == args[1] && args.size() == 2) return ExitNow{0, sub->help(), {}};
    }
    return ExitNow{2, {}, fmt::format("error: unrecognized subcommand '{}'\n\n{}", args.back(), d.app.help())};
  }

  // CLI11 takes the arguments last to first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    d.app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    return cli_exit(d.app, e);
  }

  if (d.server->parsed()) {
    ServerArgs out = v.server;
    // The count includes a value taken from the environment variable, so CORVANE_PORT=9850 without
    // --port sets the port as well.
    if (d.port->count() > 0) out.port = v.port;
    if (d.http_port->count() > 0) {
      // The port was kept as text so that parse_decimal_port decides what is valid. A refusal is
      // dressed as a CLI11 conversion error and leaves with code 2 like the parser's own.
      out.http_port = parse_decimal_port(v.http_port);
      if (!out.http_port) return cli_exit(d.app, CLI::ConversionError(d.http_port->get_name(), d.http_port->results()));
    }
    if (d.storage_path->count() > 0) out.storage_path = v.storage_path;
    if (d.socket_opt->count() > 0) out.socket = v.socket;
    if (d.endpoint->count() > 0) out.transport_endpoint = v.transport_endpoint;
    return out;
  }
  if (d.status->parsed()) return StatusCommand{v.status_address};
  if (d.capabilities->parsed()) return CapabilitiesCommand{};
  if (d.socket->parsed()) return SocketCommand{};
  // Covers a parse that succeeded without any of the four subcommands above.
  return ExitNow{2, {}, "a subcommand is required but one was not provided\n"};
}

tl::expected<ServerConfig, ExitNow> prepare_server_config(ServerArgs args, const core::identity::EnvLookup& lookup) {
  ServerConfig c;
  // Only an eight-character value can equal "tcp_only"; any other length leaves the setting at its
  // default.
  if (auto mode = core::identity::lookup_utf8(lookup, "AMBREL_BIND_MODE"); mode && mode->size() == 8) {
    std::string lower = *mode;
    // Folds ASCII letters only, independent of the locale, so "TCP_ONLY" and "Tcp_Only" both
    // match.
    std::ranges::transform(lower, lower.begin(), [](char ch) {
      return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
    });
    c.tcp_only = lower == "tcp_only";
  }
  c.http_address = args.http_port ? fmt::format("127.0.0.1:{}", *args.http_port) : args.http_address;
  if (args.port) {
    auto addr = parse_tcp_port_arg(*args.port);
    if (!addr) return tl::unexpected(ExitNow{2, {}, fmt::format("Error: --port {}\n", addr.error())});
    c.tcp_address = *addr;
  }
  if (args.transport_endpoint) {
    auto endpoint = core::identity::parse_transport_endpoint(*args.transport_endpoint);
    if (!endpoint) {
      return tl::unexpected(
          ExitNow{2, {}, fmt::format("Error: TRANSPORT_ENDPOINT invalid JSON: {}\n", endpoint.error().to_string())});
    }
    c.transport_endpoint = std::move(*endpoint);
  }
  c.socket = args.socket;
  // Has to come after the socket option is copied, so that the path of a "uds" endpoint replaces
  // it. With any other endpoint the option's value stays.
  if (c.transport_endpoint) {
    if (const auto* uds = std::get_if<core::identity::TransportEndpoint::Uds>(&c.transport_endpoint->value)) {
      c.socket = uds->path;
    }
  }
  c.rpc_address = std::move(args.rpc_address);
  c.storage = std::move(args.storage);
  c.storage_path = std::move(args.storage_path);
  c.log_level = std::move(args.log_level);
  c.no_rpc = args.no_rpc;
  return c;
}

}  // namespace corvane::service::cli
