/*
 * Builds the capabilities report or the resolved socket path as one string and passes it to
 * write_all, returning 0 whatever the outcome of the write.
 */
#include "corvane-service/cli/small_commands.hpp"

#include "corvane-core/version.hpp"
#include "corvane-service/cli/capabilities_report.hpp"
#include "corvane-service/cli/socket_path.hpp"

namespace corvane::service::cli {

void write_all(std::FILE* f, const std::string& text) {
  if (text.empty()) return;
  (void)std::fwrite(text.data(), 1, text.size(), f);
  (void)std::fflush(f);
}

int run_capabilities() {
  write_all(stdout, format_capabilities_report(capabilities_report(core::kServiceVersion)));
  return 0;
}

int run_socket() {
  write_all(stdout, resolve_socket_path(core::identity::process_env()) + "\n");
  return 0;
}

}  // namespace corvane::service::cli
