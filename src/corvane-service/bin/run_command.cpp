/*
 * Maps the parsed command to an exit code: an immediate exit writes its two texts first, the
 * server and status commands are awaited, and the other two run to their end without suspending.
 */
#include "corvane-service/bin/run_command.hpp"

#include "corvane-service/cli/command_line.hpp"
#include "corvane-service/cli/small_commands.hpp"
#include "corvane-service/cli/status_probe.hpp"
#include "corvane-service/server/run_server.hpp"

namespace corvane::service::bin {

boost::asio::awaitable<int> run_command(std::vector<std::string> args) {
  cli::Command command = cli::parse_command_line(args);
  if (auto* exit = std::get_if<cli::ExitNow>(&command)) {
    cli::write_all(stdout, exit->out);
    cli::write_all(stderr, exit->err);
    co_return exit->code;
  }
  if (auto* server_args = std::get_if<cli::ServerArgs>(&command)) {
    // The environment passed here serves only AMBREL_BIND_MODE; the options' own variables were
    // already read by the parser.
    auto config = cli::prepare_server_config(std::move(*server_args), core::identity::process_env());
    if (!config) {
      cli::write_all(stderr, config.error().err);
      co_return config.error().code;
    }
    co_return co_await server::run_server(std::move(*config));
  }
  if (auto* status = std::get_if<cli::StatusCommand>(&command)) co_return co_await cli::run_status(status->address);
  if (std::holds_alternative<cli::CapabilitiesCommand>(command)) co_return cli::run_capabilities();
  // SocketCommand is the one alternative left once the four tests above have failed.
  co_return cli::run_socket();
}

}  // namespace corvane::service::bin
