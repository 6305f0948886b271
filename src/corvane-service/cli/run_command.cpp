/*
 * Turns the process's arguments into one command, runs it and yields the exit code. run_command
 * parses first, then tests the parsed variant one alternative at a time; an ExitNow result ends
 * the run with its own texts and code. The server and status commands are awaited inside this
 * coroutine, while the two printing commands run synchronously and return 0.
 */
#include "corvane-service/cli/run_command.hpp"

#include <cstdio>

#include "corvane-core/version.hpp"
#include "corvane-service/cli/capabilities_report.hpp"
#include "corvane-service/cli/command_line.hpp"
#include "corvane-service/cli/socket_path.hpp"
#include "corvane-service/cli/status_probe.hpp"
#include "corvane-service/server/run_server.hpp"

namespace corvane::service::cli {

namespace {

void write_all(std::FILE* f, const std::string& text) {
  if (text.empty()) return;
  // A failed write changes nothing: the exit code stands.
  (void)std::fwrite(text.data(), 1, text.size(), f);
  (void)std::fflush(f);
}

}  // namespace

int run_capabilities() {
  write_all(stdout, format_capabilities_report(capabilities_report(core::kServiceVersion)));
  return 0;
}

int run_socket() {
  write_all(stdout, resolve_socket_path(core::identity::process_env()) + "\n");
  return 0;
}

boost::asio::awaitable<int> run_command(std::vector<std::string> args) {
  Command command = parse_command_line(args);
  if (auto* exit = std::get_if<ExitNow>(&command)) {
    write_all(stdout, exit->out);
    write_all(stderr, exit->err);
    co_return exit->code;
  }
  if (auto* server_args = std::get_if<ServerArgs>(&command)) {
    // The server arguments are moved out of the variant here, so the later branches could not use
    // them; each path through this block returns.
    auto config = prepare_server_config(std::move(*server_args), core::identity::process_env());
    if (!config) {
      write_all(stderr, config.error().err);
      co_return config.error().code;
    }
    co_return co_await server::run_server(std::move(*config));
  }
  if (auto* status = std::get_if<StatusCommand>(&command)) co_return co_await run_status(status->address);
  if (std::holds_alternative<CapabilitiesCommand>(command)) co_return run_capabilities();
  // The socket command is the fallthrough: a new alternative of Command without its own test above
  // would end up here.
  co_return run_socket();
}

}  // namespace corvane::service::cli
